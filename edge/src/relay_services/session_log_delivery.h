#pragma once
// Ordered, durable delivery of session-log records to the Authorization Manager.
//
// Every record is first appended to the spool (session_log_spool.h) and then delivered from the
// spool's front, one at a time and in the order the records were made, by one sender thread. A
// record leaves the spool only once the Authorization Manager has answered it; a failed delivery
// (no answer, or an answer that says "try again later") keeps it at the front and the sender tries
// again after a pause that grows from 1 to 30 seconds. So records survive an unreachable server, a
// stop and a crash of the edge, and arrive at least once and in order; the only loss is the oldest
// records when the size bound is reached, and that is counted and logged.
//
// The spool is never the reason a record is lost. Without one (it cannot be opened, or another
// edge process holds it) and after a write to it failed (a full disk), records are sent directly:
// they wait in memory, under the same size bound, in order behind those already in the spool, and
// are lost only if the process ends before the server answers them. A spool that failed is tried
// again from time to time, once the records in memory are answered.
//
// A record that the server keeps answering with a server error (5xx) would hold back every record
// behind it. Once it has been refused `dead_letter_after_attempts` times over at least
// `dead_letter_after`, it is moved to the dead-letter file beside the spool (durably, before it
// leaves the spool), counted and logged, and the next record goes ahead. Both must be reached, so
// that a server that is down for a while (answering 503 to everything) moves at most one record
// per `dead_letter_after` aside, not its whole backlog.
//
// Appends and answers are made durable in batches: at most every `sync_interval`, at once when
// `sync_batch` records have been appended since the last sync, and on stop().
//
// Thread-safe. submit() never blocks on the network: it is a file append under a short lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "relay_services/session_log_spool.h"

namespace mce::services {

enum class DeliveryOutcome {
  Answered,     // the server took the record (or refused it for good): it leaves the spool
  Retry,        // no answer, or "try again later" (408, 429): it stays at the front
  ServerError,  // a server error (5xx): it stays at the front, and counts towards the dead letter
};

struct SessionLogDeliveryStats {
  std::uint64_t delivered = 0;      // records the server answered
  std::uint64_t spooled = 0;        // records that had to wait for the server
  std::uint64_t dropped = 0;        // records lost: size bound reached, or unreadable on disk
  std::uint64_t direct = 0;         // records kept in memory only, as the spool could not be used
  std::uint64_t dead_lettered = 0;  // records moved to the dead-letter file
  std::size_t pending = 0;          // records waiting now, in the spool and in memory
  std::size_t in_memory = 0;        // of those, the ones in memory (lost if the process ends)
};

class SessionLogDelivery {
 public:
  // Sends one record; blocks; returns whether it was answered. `error` receives the reason of a
  // retry, for the log.
  using Sender = std::function<DeliveryOutcome(const std::string& record, std::string& error)>;

  struct Options {
    std::chrono::milliseconds retry_min{1000};
    std::chrono::milliseconds retry_max{30'000};
    std::chrono::milliseconds sync_interval{200};
    std::size_t sync_batch = 64;
    // When a record refused with server errors moves to the dead-letter file: both must be
    // reached.
    std::uint32_t dead_letter_after_attempts = 10;
    std::chrono::milliseconds dead_letter_after{std::chrono::minutes(60)};
    // Bound of the records waiting in memory while the spool cannot be used.
    std::uint64_t memory_max_bytes = kDefaultSpoolMaxBytes;
    // How long after a failed write the spool is tried again.
    std::chrono::milliseconds spool_retry{60'000};
  };

  // Delivery through `spool`; without one (std::nullopt) records wait in memory only.
  SessionLogDelivery(std::optional<SessionLogSpool> spool, Sender sender, Options options);
  SessionLogDelivery(std::optional<SessionLogSpool> spool, Sender sender)
      : SessionLogDelivery(std::move(spool), std::move(sender), Options{}) {}
  // Stops the sender and waits for it (and so for a request in progress).
  ~SessionLogDelivery();
  SessionLogDelivery(const SessionLogDelivery&) = delete;
  SessionLogDelivery& operator=(const SessionLogDelivery&) = delete;

  // Appends the record (compact JSON, no line end) for delivery.
  void submit(std::string record);

  // Makes everything submitted so far durable and stops sending, without waiting for a request in
  // progress (its record stays in the spool and is sent again by the next run). Later submits
  // still reach the spool. For the edge's graceful stop, which must end within seconds.
  void stop();

  SessionLogDeliveryStats stats() const;

 private:
  // The record at the front: from the spool while it holds any (they are older), else from memory.
  struct Front {
    bool from_spool;
    std::uint64_t id;  // the spool's sequence number, or the memory record's number
    std::string record;
  };

  void run();
  bool has_pending() const;
  std::optional<Front> take_front();
  void pop(const Front& front);
  bool append_to_spool(const std::string& record);
  void keep_in_memory(std::string record);
  void note_pending();
  void note_dead_letter_size();
  // After a server error to `front`: moves it to the dead-letter file once it qualifies. Returns
  // whether it left the queue.
  bool dead_letter_if_due(const Front& front, const std::string& error);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<SessionLogSpool> spool_;
  bool spool_writable_ = true;  // false after a write failed: new records wait in memory
  std::chrono::steady_clock::time_point spool_retry_at_{};
  struct MemoryRecord {
    std::uint64_t id;
    std::string record;
  };
  std::deque<MemoryRecord> memory_;
  std::uint64_t memory_bytes_ = 0;
  std::uint64_t next_memory_id_ = 0;
  // The front record's run of server-error answers.
  std::optional<std::pair<bool, std::uint64_t>> refused_front_;
  std::uint32_t refusals_ = 0;
  std::chrono::steady_clock::time_point first_refusal_{};
  bool dead_letter_failure_logged_ = false;
  Sender sender_;
  Options options_;
  SessionLogDeliveryStats stats_;
  std::size_t unsynced_ = 0;
  bool stopping_ = false;
  bool failing_ = false;  // the last delivery was not answered
  std::thread thread_;
};

}  // namespace mce::services

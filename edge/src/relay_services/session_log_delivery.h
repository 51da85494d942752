#pragma once
// Ordered, durable delivery of session-log records to the Authorization Manager.
//
// Every record is first appended to the spool (session_log_spool.h) and then delivered from the
// spool's front, one at a time and in the order the records were made, by one sender thread. A
// record leaves the spool only once the Authorization Manager has answered it; a failed delivery
// (no answer, or an answer that says "try again later") keeps it at the front and the sender tries
// again after a pause that grows from 1 to 30 seconds. So records survive an unreachable server, a
// stop and a crash of the edge, and arrive at least once and in order; the only loss is the oldest
// records when the spool's size bound is reached, and that is counted and logged.
//
// Appends and answers are made durable in batches: at most every `sync_interval`, at once when
// `sync_batch` records have been appended since the last sync, and on stop().
//
// Thread-safe. submit() never blocks on the network: it is a file append under a short lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "relay_services/session_log_spool.h"

namespace mce::services {

enum class DeliveryOutcome {
  Answered,  // the server took the record (or refused it for good): it leaves the spool
  Retry,     // no answer, or "try again later": it stays at the front
};

struct SessionLogDeliveryStats {
  std::uint64_t delivered = 0;  // records the server answered
  std::uint64_t spooled = 0;    // records that had to wait in the spool for the server
  std::uint64_t dropped = 0;    // records lost: spool full, or the spool file failed
  std::size_t pending = 0;      // records in the spool now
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
  };

  SessionLogDelivery(SessionLogSpool spool, Sender sender, Options options);
  SessionLogDelivery(SessionLogSpool spool, Sender sender)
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
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  SessionLogSpool spool_;
  Sender sender_;
  Options options_;
  SessionLogDeliveryStats stats_;
  std::size_t unsynced_ = 0;
  bool stopping_ = false;
  bool failing_ = false;  // the last delivery was not answered
  std::thread thread_;
};

}  // namespace mce::services

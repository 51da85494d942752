/*
 * Queues records from any thread and sends them one at a time from a single worker thread.
 * submit() appends to the spool, or to a memory queue when the spool cannot take the record, and
 * wakes the worker in run(). The worker takes the front record, sends it with the lock released,
 * then removes it, sets it aside as a dead letter or schedules a retry. mutex_ guards the spool,
 * the memory queue, the counters and the flags, and the private helpers expect it to be held.
 * Spooled records precede those in memory, which keeps the order.
 */
#include "relay_services/session_log_delivery.h"

#include <algorithm>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"

namespace mce::services {

using log::Category;

namespace {
void count(metrics::SessionLogOutcome outcome, std::uint64_t n = 1) {
  metrics::edge().session_log_records[outcome].inc(n);
}

// Rounds down, so 119 seconds are reported as 1 minute.
long long whole_minutes(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(d).count());
}
}  // namespace

SessionLogDelivery::SessionLogDelivery(std::optional<SessionLogSpool> spool, Sender sender,
                                       Options options)
    : spool_(std::move(spool)), sender_(std::move(sender)), options_(options) {
  // The edge bounds memory as its spool; the spool's bound is the one the operator set.
  metrics::edge().session_log_backlog_max_bytes.set(
      static_cast<std::int64_t>(spool_ ? spool_->max_bytes() : options_.memory_max_bytes));
  // Sets the gauges for records left in the spool by an earlier run. No lock is needed yet, as the
  // worker does not exist.
  note_pending();
  note_dead_letter_size();
  // Must stay the last step: run() uses the other members at once, so they have to be complete
  // before the thread starts.
  thread_ = std::thread([this] { run(); });
}

SessionLogDelivery::~SessionLogDelivery() {
  // The worker leaves its loop only when stopping_ is set, so joining without this call would wait
  // forever.
  stop();
  if (thread_.joinable()) thread_.join();
}

void SessionLogDelivery::note_pending() {
  stats_.in_memory = memory_.size();
  stats_.pending = (spool_ ? spool_->size() : 0) + memory_.size();
  // The backlog an operator watches: each record is in it from its submit until its final outcome.
  auto& m = metrics::edge();
  const auto spool_records = spool_ ? spool_->size() : std::size_t{0};
  const auto spool_bytes = spool_ ? spool_->pending_bytes() : std::uint64_t{0};
  m.session_log_backlog_records[metrics::BacklogPlace::Spool].set(
      static_cast<std::int64_t>(spool_records));
  m.session_log_backlog_bytes[metrics::BacklogPlace::Spool].set(
      static_cast<std::int64_t>(spool_bytes));
  m.session_log_backlog_records[metrics::BacklogPlace::Memory].set(
      static_cast<std::int64_t>(memory_.size()));
  m.session_log_backlog_bytes[metrics::BacklogPlace::Memory].set(
      static_cast<std::int64_t>(memory_bytes_));
}

void SessionLogDelivery::note_dead_letter_size() {
  if (!spool_) return;
  std::error_code ec;
  // The error code overload does not throw. A file that is missing, as before the first dead
  // letter, is reported as size 0.
  const auto size = std::filesystem::file_size(dead_letter_path(spool_->path()), ec);
  metrics::edge().session_log_dead_letter_bytes.set(ec ? 0 : static_cast<std::int64_t>(size));
}

bool SessionLogDelivery::append_to_spool(const std::string& record) {
  std::size_t dropped = 0;
  auto appended = spool_->append(record, &dropped);
  // Handled before the result is examined, so records evicted to make room are counted even if the
  // append itself fails.
  if (dropped > 0) {
    stats_.dropped += dropped;
    count(metrics::SessionLogOutcome::Dropped, dropped);
    MCE_LOG_ERROR(Category::ChannelSession,
                  "[CHANNEL SESSION] [{}] Session-log spool full: dropped the {} oldest "
                  "undelivered record(s) ({} dropped since start)",
                  dropped, stats_.dropped);
  }
  if (appended) return true;
  if (spool_writable_) {
    // Once, when the spool stops taking records; the next line is when it takes them again.
    MCE_LOG_WARN(Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] Session-log spool {} cannot be written ({}): sending "
                 "records directly, kept in memory until answered",
                 spool_->path().string(), appended.message());
  }
  spool_writable_ = false;
  // Each failure moves the next attempt further out, so a full disk costs one failed write per
  // spool_retry period rather than one per record.
  spool_retry_at_ = std::chrono::steady_clock::now() + options_.spool_retry;
  return false;
}

void SessionLogDelivery::keep_in_memory(std::string record) {
  ++stats_.direct;
  std::size_t dropped = 0;
  // A record larger than the whole bound can never fit. It is dropped itself, instead of first
  // evicting everything that waits.
  if (record.size() > options_.memory_max_bytes) {
    dropped = 1;
  } else {
    // Evicts from the oldest end until the new record fits. With a bound of 100 bytes and records
    // of 40 and 50 waiting, a new one of 30 removes the 40 and leaves 80.
    while (!memory_.empty() && memory_bytes_ + record.size() > options_.memory_max_bytes) {
      memory_bytes_ -= memory_.front().record.size();
      memory_.pop_front();
      ++dropped;
    }
    memory_bytes_ += record.size();
    // Numbers are never reused while the object lives, which lets pop() detect that a record was
    // evicted during its send.
    memory_.push_back(MemoryRecord{next_memory_id_++, std::move(record)});
  }
  if (dropped > 0) {
    stats_.dropped += dropped;
    count(metrics::SessionLogOutcome::Dropped, dropped);
    MCE_LOG_ERROR(Category::ChannelSession,
                  "[CHANNEL SESSION] [{}] Session-log records in memory full (the spool is not "
                  "usable): dropped the {} oldest undelivered record(s) ({} dropped since start)",
                  dropped, stats_.dropped);
  }
}

void SessionLogDelivery::submit(std::string record) {
  std::lock_guard lock(mutex_);
  bool spooled = false;
  // Records in memory are newer than those in the spool: while any wait, new ones queue behind
  // them, so that the order holds.
  if (spool_ && memory_.empty()) {
    if (spool_writable_) {
      // The append takes the record by reference, so after a failure it is still intact for
      // keep_in_memory() below.
      spooled = append_to_spool(record);
    } else if (std::chrono::steady_clock::now() >= spool_retry_at_) {
      spooled = append_to_spool(record);
      if (spooled) {
        spool_writable_ = true;
        MCE_LOG_INFO(Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Session-log spool {} can be written again",
                     spool_->path().string());
      }
    }
  }
  if (!spooled) keep_in_memory(std::move(record));
  note_pending();
  // Counts records that arrive during an outage. Those already waiting when it began are added by
  // run() at the first failure.
  if (failing_) ++stats_.spooled;
  // A memory record has nothing to sync, so the worker is woken without touching the batch count.
  if (!spooled) {
    wake_.notify_one();
    return;
  }
  if (stopping_) {
    // After a stop nobody syncs for us: this record must be on disk before the process ends.
    (void)spool_->sync();
    return;
  }
  // unsynced_ is shared with run(), which also counts removals from the spool, so a batch can be a
  // mix of appends and answered records.
  if (++unsynced_ >= options_.sync_batch) {
    if (auto s = spool_->sync(); !s) {
      MCE_LOG_ERROR(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Session-log spool sync "
                    "failed: {}",
                    s.message());
    }
    unsynced_ = 0;
  }
  wake_.notify_one();
}

void SessionLogDelivery::stop() {
  std::lock_guard lock(mutex_);
  // Makes repeated calls harmless: the destructor calls stop() again after an explicit stop, and
  // the loss warning must not appear twice.
  if (stopping_) return;
  stopping_ = true;
  if (spool_) {
    if (auto s = spool_->sync(); !s) {
      MCE_LOG_ERROR(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Session-log spool sync failed: {}", s.message());
    }
  }
  if (!memory_.empty()) {
    MCE_LOG_WARN(Category::ChannelSession,
                 "[CHANNEL SESSION] [{}] {} session-log record(s) waiting in memory (the spool "
                 "is not usable) are lost with this stop",
                 memory_.size());
  }
  unsynced_ = 0;
  wake_.notify_all();
}

SessionLogDeliveryStats SessionLogDelivery::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// The caller must hold mutex_, as both queues can change under submit().
bool SessionLogDelivery::has_pending() const {
  return (spool_ && !spool_->empty()) || !memory_.empty();
}

// Requires has_pending() to be true, since the memory path reads the front of the deque without
// checking for emptiness. An empty result means that an unreadable record was discarded and the
// caller should look again.
std::optional<SessionLogDelivery::Front> SessionLogDelivery::take_front() {
  if (spool_ && !spool_->empty()) {
    std::uint64_t sequence = 0;
    auto record = spool_->front(&sequence);
    if (record) return Front{true, sequence, std::move(*record)};
    // A record that can no longer be read back (the disk failed under it) is dropped: keeping
    // it would stop every later record.
    MCE_LOG_ERROR(Category::ChannelSession,
                  "[CHANNEL SESSION] [{}] Session-log record dropped, unreadable in the spool: "
                  "{}",
                  record.message());
    ++stats_.dropped;
    count(metrics::SessionLogOutcome::Dropped);
    (void)spool_->pop_front(sequence);
    note_pending();
    return std::nullopt;
  }
  const MemoryRecord& m = memory_.front();
  // Copies the record instead of moving it. It has to remain queued until answered, and submit()
  // may evict the original while the copy is being sent.
  return Front{false, m.id, m.record};
}

// Removes exactly the record that was sent. If the memory bound evicted it during the send, the id
// no longer matches and the newer front record is left alone.
void SessionLogDelivery::pop(const Front& front) {
  if (front.from_spool) {
    if (auto p = spool_->pop_front(front.id); !p) {
      MCE_LOG_ERROR(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Session-log spool update failed: {}", p.message());
    }
  } else if (!memory_.empty() && memory_.front().id == front.id) {
    memory_bytes_ -= memory_.front().record.size();
    memory_.pop_front();
  }
  // The run of refusals belonged to the removed record; the next one starts counting from zero.
  refused_front_.reset();
  refusals_ = 0;
  note_pending();
}

bool SessionLogDelivery::dead_letter_if_due(const Front& front, const std::string& error) {
  const auto now = std::chrono::steady_clock::now();
  // The origin is part of the key because the spool and the memory queue number their records
  // independently, so the same number can occur in both.
  const std::pair<bool, std::uint64_t> key{front.from_spool, front.id};
  // A different front record begins a new run. An answer of the Retry kind in between does not
  // come through here, so it neither adds to the run nor resets it.
  if (refused_front_ != key) {
    refused_front_ = key;
    refusals_ = 0;
    first_refusal_ = now;
  }
  ++refusals_;
  // Both limits must be met. With the default pauses of 1, 2, 4, 8, 16 and then 30 seconds, the
  // tenth refusal comes about 151 seconds plus request time after the first, so the 60 minutes
  // decide.
  if (refusals_ < options_.dead_letter_after_attempts ||
      now - first_refusal_ < options_.dead_letter_after) {
    return false;
  }
  // Only a process that owns the spool writes beside it; in memory the record waits (the size
  // bound, not this rule, limits what waits there).
  if (!front.from_spool) return false;
  const std::filesystem::path path = dead_letter_path(spool_->path());
  // Written before the record leaves the spool: a crash between the two steps can leave it in both
  // places, but not in neither.
  auto moved = append_dead_letter(path, front.record, spool_->max_bytes());
  if (!moved) {
    // The move is attempted again at each further refusal, so the error is logged once and stays
    // quiet until a move succeeds.
    if (!dead_letter_failure_logged_) {
      dead_letter_failure_logged_ = true;
      MCE_LOG_ERROR(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Session-log record refused {} times cannot be moved "
                    "to the dead-letter file, it stays at the front of the spool: {}",
                    refusals_, moved.message());
    }
    return false;
  }
  dead_letter_failure_logged_ = false;
  ++stats_.dead_lettered;
  count(metrics::SessionLogOutcome::DeadLetter);
  note_dead_letter_size();
  MCE_LOG_WARN(Category::ChannelSession,
               "[CHANNEL SESSION] [{}] Session-log record refused {} times over {} minute(s) "
               "(last: {}), moved to the dead-letter file {}",
               refusals_, whole_minutes(now - first_refusal_), error, path.string());
  // Has to follow the warning above, because pop() sets refusals_ to zero.
  pop(front);
  return true;
}

// The worker loop. It holds mutex_ throughout except while waiting on wake_ and while the sender
// runs, so each pass sees a consistent queue and checks stopping_ first.
void SessionLogDelivery::run() {
  std::unique_lock lock(mutex_);
  auto backoff = options_.retry_min;
  auto retry_at = std::chrono::steady_clock::now();
  for (;;) {
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    // A submit can wake the worker early, but retry_at is checked again here, so new records do
    // not shorten a retry pause.
    if (!has_pending() || now < retry_at) {
      // The wait is capped at sync_interval even during a long pause. With a 30 second pause and
      // the default 200 ms, appended records are still synced about every 200 ms.
      const auto until = !has_pending() ? now + options_.sync_interval
                                        : std::min(retry_at, now + options_.sync_interval);
      wake_.wait_until(lock, until);
      // Skipped once stopping, since stop() has already synced the spool.
      if (spool_ && unsynced_ > 0 && !stopping_) {
        (void)spool_->sync();
        unsynced_ = 0;
      }
      // An operator may empty or move the dead-letter file at any time; its size is looked at
      // again here, on this thread, once a sync interval.
      note_dead_letter_size();
      continue;
    }

    const std::optional<Front> front = take_front();
    if (!front) continue;

    // A request can block for a long time. Releasing the lock lets submit() and stop() proceed
    // meanwhile, which is why `front` is an independent copy.
    lock.unlock();
    std::string error;
    DeliveryOutcome outcome;
    // An exception leaving the thread function would terminate the process, so a throwing sender
    // is treated as a request without an answer.
    try {
      outcome = sender_(front->record, error);
    } catch (const std::exception& e) {
      error = e.what();
      outcome = DeliveryOutcome::Retry;
    }
    lock.lock();

    if (outcome == DeliveryOutcome::Answered) {
      pop(*front);
      ++stats_.delivered;
      count(metrics::SessionLogOutcome::Delivered);
      if (failing_) {
        failing_ = false;
        MCE_LOG_INFO(Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Session-log delivery resumed; {} record(s) waiting "
                     "in the spool",
                     stats_.pending);
      }
      // Any answered record ends the outage: the pause returns to its minimum and the next record
      // goes out without waiting.
      backoff = options_.retry_min;
      retry_at = std::chrono::steady_clock::now();
      // Answers are made durable in batches too: a crash before the next sync sends a few
      // records twice, never loses one.
      if (spool_ && front->from_spool && ++unsynced_ >= options_.sync_batch) {
        (void)spool_->sync();
        unsynced_ = 0;
      }
      continue;
    }

    // Not answered: the record stays at the front; try again after a growing pause. A record the
    // server keeps refusing goes aside instead, and the next one is tried at once.
    if (!failing_) {
      failing_ = true;
      // Adds the whole backlog once, at the change to failing. With 3 records waiting and 2
      // submitted before delivery resumes, `spooled` grows by 5.
      stats_.spooled += stats_.pending;
      MCE_LOG_ERROR(Category::ChannelSession, "[CHANNEL SESSION] [{}] Log ingestion failed: {}",
                    error);
      if (stats_.in_memory == 0) {
        MCE_LOG_INFO(Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Keeping {} session-log record(s) in the spool {} "
                     "and retrying",
                     stats_.pending, spool_ ? spool_->path().string() : std::string());
      } else {
        MCE_LOG_INFO(Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Keeping {} session-log record(s) ({} in memory, as "
                     "the spool is not usable) and retrying",
                     stats_.pending, stats_.in_memory);
      }
    } else {
      MCE_LOG_DEBUG(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Log ingestion failed again: {} ({} record(s) waiting)",
                    error, stats_.pending);
    }
    if (outcome == DeliveryOutcome::ServerError && dead_letter_if_due(*front, error)) {
      // The record that blocked the queue is gone, so the next is tried immediately. The pause
      // length is not reset, as only an answered record shows that the server is working.
      retry_at = std::chrono::steady_clock::now();
      continue;
    }
    // Syncs ahead of the pause, so records kept for a retry are not left waiting for the next
    // batch.
    if (spool_) (void)spool_->sync();
    unsynced_ = 0;
    retry_at = std::chrono::steady_clock::now() + backoff;
    // Doubles up to the cap: with the defaults the pauses are 1, 2, 4, 8, 16 and then 30 seconds,
    // as 32 exceeds retry_max.
    backoff = std::min(backoff * 2, options_.retry_max);
  }
}

}  // namespace mce::services

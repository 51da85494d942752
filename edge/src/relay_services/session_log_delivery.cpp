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
}  // namespace

SessionLogDelivery::SessionLogDelivery(SessionLogSpool spool, Sender sender, Options options)
    : spool_(std::move(spool)), sender_(std::move(sender)), options_(options) {
  stats_.pending = spool_.size();
  thread_ = std::thread([this] { run(); });
}

SessionLogDelivery::~SessionLogDelivery() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void SessionLogDelivery::submit(std::string record) {
  std::lock_guard lock(mutex_);
  std::size_t dropped = 0;
  auto appended = spool_.append(record, &dropped);
  if (!appended) {
    ++stats_.dropped;
    count(metrics::SessionLogOutcome::Dropped);
    MCE_LOG_ERROR(Category::ChannelSession,
                  "[CHANNEL SESSION] [{}] Session-log spool {} cannot be written, record "
                  "dropped: {}",
                  spool_.path().string(), appended.message());
  }
  if (dropped > 0) {
    stats_.dropped += dropped;
    count(metrics::SessionLogOutcome::Dropped, dropped);
    MCE_LOG_ERROR(Category::ChannelSession,
                  "[CHANNEL SESSION] [{}] Session-log spool full: dropped the {} oldest "
                  "undelivered record(s) ({} dropped since start)",
                  dropped, stats_.dropped);
  }
  stats_.pending = spool_.size();
  if (failing_) {
    ++stats_.spooled;
    count(metrics::SessionLogOutcome::Spooled);
  }
  if (stopping_) {
    // After a stop nobody syncs for us: this record must be on disk before the process ends.
    (void)spool_.sync();
    return;
  }
  if (++unsynced_ >= options_.sync_batch) {
    if (auto s = spool_.sync(); !s) {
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
  stopping_ = true;
  if (auto s = spool_.sync(); !s) {
    MCE_LOG_ERROR(Category::ChannelSession,
                  "[CHANNEL SESSION] [{}] Session-log spool sync failed: {}", s.message());
  }
  unsynced_ = 0;
  wake_.notify_all();
}

SessionLogDeliveryStats SessionLogDelivery::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void SessionLogDelivery::run() {
  std::unique_lock lock(mutex_);
  auto backoff = options_.retry_min;
  auto retry_at = std::chrono::steady_clock::now();
  for (;;) {
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    if (spool_.empty() || now < retry_at) {
      const auto until = spool_.empty() ? now + options_.sync_interval
                                        : std::min(retry_at, now + options_.sync_interval);
      wake_.wait_until(lock, until);
      if (unsynced_ > 0 && !stopping_) {
        (void)spool_.sync();
        unsynced_ = 0;
      }
      continue;
    }

    std::uint64_t sequence = 0;
    auto record = spool_.front(&sequence);
    if (!record) {
      // A record that can no longer be read back (the disk failed under it) is dropped: keeping
      // it would stop every later record.
      MCE_LOG_ERROR(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Session-log record dropped, unreadable in the spool: "
                    "{}",
                    record.message());
      ++stats_.dropped;
      count(metrics::SessionLogOutcome::Dropped);
      (void)spool_.pop_front(sequence);
      stats_.pending = spool_.size();
      continue;
    }

    lock.unlock();
    std::string error;
    DeliveryOutcome outcome;
    try {
      outcome = sender_(*record, error);
    } catch (const std::exception& e) {
      error = e.what();
      outcome = DeliveryOutcome::Retry;
    }
    lock.lock();

    if (outcome == DeliveryOutcome::Answered) {
      if (auto p = spool_.pop_front(sequence); !p) {
        MCE_LOG_ERROR(Category::ChannelSession,
                      "[CHANNEL SESSION] [{}] Session-log spool update failed: {}", p.message());
      }
      ++stats_.delivered;
      count(metrics::SessionLogOutcome::Delivered);
      stats_.pending = spool_.size();
      if (failing_) {
        failing_ = false;
        MCE_LOG_INFO(Category::ChannelSession,
                     "[CHANNEL SESSION] [{}] Session-log delivery resumed; {} record(s) waiting "
                     "in the spool",
                     spool_.size());
      }
      backoff = options_.retry_min;
      retry_at = std::chrono::steady_clock::now();
      // Answers are made durable in batches too: a crash before the next sync sends a few
      // records twice, never loses one.
      if (++unsynced_ >= options_.sync_batch) {
        (void)spool_.sync();
        unsynced_ = 0;
      }
      continue;
    }

    // Not answered: the record stays at the front; try again after a growing pause.
    if (!failing_) {
      failing_ = true;
      stats_.spooled += spool_.size();
      count(metrics::SessionLogOutcome::Spooled, spool_.size());
      MCE_LOG_ERROR(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Log ingestion failed: {}; keeping records in the spool "
                    "{} and retrying",
                    error, spool_.path().string());
    } else {
      MCE_LOG_DEBUG(Category::ChannelSession,
                    "[CHANNEL SESSION] [{}] Log ingestion failed again: {} ({} record(s) waiting)",
                    error, spool_.size());
    }
    (void)spool_.sync();
    unsynced_ = 0;
    retry_at = std::chrono::steady_clock::now() + backoff;
    backoff = std::min(backoff * 2, options_.retry_max);
  }
}

}  // namespace mce::services

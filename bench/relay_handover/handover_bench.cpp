// The relay's own cost of handing chunks from one stream to another, with the two streams on the
// same loop (direct hand-over) and on two loops (the ring between them), side by side in one run.
// The streams do no I/O: the source hands out fresh 64 KiB blocks, the destination frees them, so
// what is measured is the relay task(s), the ring, the wake-ups and the block allocation, not QUIC.
//
//   relay_handover_bench [GiB per case, default 4]

#include <sys/resource.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "relay/channel_relay.h"
#include "relay/chunk_ring.h"
#include "relay/spawn.h"

namespace {

using namespace mce;

// A source of exactly `chunks` full blocks followed by an empty chunk, which marks the end of the
// stream. A count of 0 gives a stream that ends at its first read, which run_case uses for the
// direction it does not run.
class SourceStream : public transport::RecvStream {
 public:
  SourceStream(asio::any_io_executor loop, std::uint64_t chunks) : loop_(loop), left_(chunks) {}
  std::uint64_t id() const override { return 0; }
  asio::any_io_executor executor() const override { return loop_; }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
    // Only the hand-over of whole chunks through read_chunk is measured, so the byte-wise path
    // just reports an error.
    co_return make_error("not used");
  }
  asio::awaitable<Result<transport::Chunk>> read_chunk() override {
    if (left_ == 0) co_return transport::Chunk{};
    --left_;
    // Plain new[] leaves the bytes uninitialised. std::make_unique would zero them, and that fill
    // would be counted as relay cost.
    co_return transport::Chunk{
        std::unique_ptr<std::uint8_t[]>(new std::uint8_t[transport::kChunkCapacity]), 0,
        transport::kChunkCapacity};
  }
  void stop(std::uint32_t) override {}

 private:
  asio::any_io_executor loop_;
  std::uint64_t left_;
};

// A destination that drops what it gets: write_chunk takes the chunk by value, so its block is
// freed with the parameter. finish fulfils the promise, which is how the thread in run_case learns
// that the last chunk has passed; a promise can be set only once, so finish may run only once per
// sink.
class SinkStream : public transport::SendStream {
 public:
  SinkStream(asio::any_io_executor loop, std::promise<void> done)
      : loop_(loop), done_(std::move(done)) {}
  std::uint64_t id() const override { return 1; }
  asio::any_io_executor executor() const override { return loop_; }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> write_chunk(transport::Chunk) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> finish() override {
    done_.set_value();
    co_return Result<void>{};
  }
  void reset(std::uint32_t) override {}

 private:
  asio::any_io_executor loop_;
  std::promise<void> done_;
};

// User plus system time of the whole process, so the work of both loop threads is included: two
// threads busy for one second count as about two. Only differences between two calls are
// meaningful.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void run_case(const char* name, bool cross, std::uint64_t chunks) {
  asio::io_context loops[2];
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guards[2];
  std::thread threads[2];
  // Both threads start in either case; in the same-loop case the second one merely idles. The
  // guard has to exist before run is called, because run returns at once on a loop that has no
  // work.
  for (int k = 0; k < 2; ++k) {
    guards[k].emplace(loops[k].get_executor());
    threads[k] = std::thread([&loops, k] { loops[k].run(); });
  }
  std::promise<void> done;
  // The future must be taken now, as the promise is moved into the responder's sink below.
  auto finished = done.get_future();
  relay::ChannelSession session;
  auto source_loop = loops[0].get_executor();
  auto sink_loop = loops[cross ? 1 : 0].get_executor();
  // Only direction 0 runs: the initiator's receive half to the responder's send half.
  session.initiator_streams = relay::make_stream_pair(
      transport::BidiStream{std::make_unique<SinkStream>(source_loop, std::promise<void>()),
                            std::make_unique<SourceStream>(source_loop, chunks)});
  session.responder_streams = relay::make_stream_pair(
      transport::BidiStream{std::make_unique<SinkStream>(sink_loop, std::move(done)),
                            std::make_unique<SourceStream>(sink_loop, 0)});
  // Copied before the session is moved into the task, since the wake-up count is read through it
  // after the transfer.
  const auto stop_state = session.relay_stop;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  relay::spawn_detached(source_loop,
                        relay::transfer_task_from_initiator_to_responder(std::move(session)));
  // Blocks the main thread until the responder's sink is finished. Both clocks are read right
  // after, so stopping and joining the threads is not timed.
  finished.wait();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  for (int k = 0; k < 2; ++k) {
    guards[k].reset();
    loops[k].stop();
    threads[k].join();
  }
  // Decimal gigabytes, unlike the GiB of the argument: 4 GiB is 65536 chunks of 64 KiB and prints
  // as 4.29 GB.
  const double gb = static_cast<double>(chunks * transport::kChunkCapacity) / 1e9;
  std::uint64_t wakeups = 0;
  {
    std::lock_guard guard(stop_state->mutex);
    // Without a ring, as in a direct hand-over, the count stays 0.
    if (stop_state->rings[0]) wakeups = stop_state->rings[0]->wakeups();
  }
  std::printf(
      "%-10s %8.2f GB %8.3f s wall %8.3f s CPU %8.2f GB/s %8.4f CPU s/GB %6.3f wake-ups/chunk\n",
      name, gb, wall, cpu, gb / wall, cpu / gb,
      static_cast<double>(wakeups) / static_cast<double>(chunks));
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  // The cast drops a partial chunk; 0.5 GiB gives 8192 chunks.
  const auto chunks =
      static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024 / transport::kChunkCapacity);
  std::printf("one relay direction, %llu chunks of 64 KiB, no transport I/O; %u hardware threads\n",
              static_cast<unsigned long long>(chunks), std::thread::hardware_concurrency());
  // The interleaved second pair shows how far warm-up and noise move the figures between equal
  // runs.
  run_case("same-loop", false, chunks);
  run_case("cross-loop", true, chunks);
  run_case("same-loop", false, chunks);
  run_case("cross-loop", true, chunks);
}

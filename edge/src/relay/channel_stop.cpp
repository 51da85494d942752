#include "relay/channel_stop.h"

#include <mutex>

#include "relay/chunk_ring.h"
#include "relay/on_loop.h"

namespace mce::relay {

std::uint32_t channel_ending_code(ChannelEnding ending) {
  switch (ending) {
    case ChannelEnding::Closed:
      return kChannelClosedCode;
    case ChannelEnding::Reaped:
      return kChannelReapedCode;
    case ChannelEnding::EndGone:
      return kChannelEndGoneCode;
    case ChannelEnding::EdgeStopping:
      return kChannelEdgeStoppingCode;
  }
  return kChannelEndGoneCode;
}

void stop_channel_relay(const ChannelSession& session, ChannelEnding ending) {
  RelayStopState& state = *session.relay_stop;
  // What the transfer tasks had done when the stop came; they look at `stopped` under the same
  // lock before they take on or count another chunk, so nothing changes after this.
  ChannelEnding decided;
  bool in_hand[2];
  bool finished[2];
  std::shared_ptr<ChunkRing> rings[2];
  {
    std::lock_guard guard(state.mutex);
    if (!state.stopped.load()) {
      state.ending = ending;
      state.stopped.store(true);
    }
    decided = state.ending;
    for (int d = 0; d < 2; ++d) {
      in_hand[d] = state.in_hand[d] > 0;
      finished[d] = state.finished[d];
      rings[d] = state.rings[d];
    }
  }
  const std::uint32_t code = channel_ending_code(decided);
  // Direction 0 reads the initiator's stream and writes the responder's; direction 1 the reverse.
  const std::optional<StreamPair>* sources[2] = {&session.initiator_streams,
                                                 &session.responder_streams};
  const std::optional<StreamPair>* destinations[2] = {&session.responder_streams,
                                                      &session.initiator_streams};
  for (int d = 0; d < 2; ++d) {
    // The transfer tasks hold these halves' locks while they wait in a read or a write; stopping
    // a half is the interruption that wakes them, so it goes past the lock. A half of another
    // loop is stopped there, by an operation that holds the half until it has run: otherwise a
    // task of that loop could let go of it first, and a half let go of without a reset ends its
    // stream as if it were whole.
    if (const auto& source = *sources[d]; source && source->recv && source->recv->unguarded()) {
      call_on(source->recv->unguarded()->executor(), [recv = source->recv, code] {
        if (auto& half = recv->unguarded()) half->stop(code);
      });
    }
    if (const auto& destination = *destinations[d];
        destination && destination->send && destination->send->unguarded()) {
      // The source finished this direction before the stop: every byte was handed on, and
      // resetting would throw away those not yet delivered, which their sender counts as sent.
      if (finished[d]) continue;
      std::optional<std::uint32_t> reset;
      if (decided != ChannelEnding::Closed) {
        reset = code;
      } else if (in_hand[d]) {
        reset = kChannelClosedUndeliveredCode;
      }
      // Otherwise the FIN follows from the transfer task, which wakes from its stopped read or
      // its closed ring, or, where no task runs, from the last holder letting go of the half.
      if (!reset) continue;
      call_on(destination->send->unguarded()->executor(), [send = destination->send, reset] {
        if (auto& half = send->unguarded()) half->reset(*reset);
      });
    }
  }
  // After the resets, so that on the destination's loop the reset comes before the writing task
  // wakes to the closed ring.
  for (const auto& ring : rings) {
    if (ring) ring->close();
  }
}

}  // namespace mce::relay

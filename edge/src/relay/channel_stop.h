#pragma once
// Stopping a channel's relay when its session leaves the session list. Once a session is gone
// from the list nothing one end writes reaches the other, and the session's byte counters hold
// exactly what was handed on before: the "End" record is written after the stop and counts all of
// it.
//
// How the streams end towards the ends depends on how the session left (ChannelEnding):
//
// - Closed (a close request and its close response): both ends agreed that the channel is over,
//   so what the edge has already taken from one end is delivered to the other. Each edge-to-end
//   direction is finished (FIN) after the bytes queued on it; each end-to-edge direction is
//   stopped (STOP_SENDING, kChannelClosedCode) so its end learns that nothing more is taken. A
//   direction whose end was not reading (a chunk was still waiting for room in its stream, or
//   between the loops of its two streams) cannot be finished without a hole: it is reset with
//   kChannelClosedUndeliveredCode instead, so the end never takes a cut-short stream for a whole
//   one.
// - Reaped, EndGone, EdgeStopping: the channel ends without both ends' agreement. Both directions
//   towards each end are reset (RESET_STREAM) and stopped (STOP_SENDING) with the reason's nonzero
//   code, so the remaining end knows the channel ended abnormally and that bytes it had sent or
//   was still to receive may not have arrived.
//
// The codes are WebTransport application error codes (the transport maps them into the HTTP/3
// code space on the wire). 0 is the one normal ending; the others each name their reason so an
// end can report it.

#include <cstdint>

#include "relay/relay_state.h"

namespace mce::relay {

inline constexpr std::uint32_t kChannelClosedCode = 0;
inline constexpr std::uint32_t kChannelClosedUndeliveredCode = 1;
inline constexpr std::uint32_t kChannelReapedCode = 2;
inline constexpr std::uint32_t kChannelEndGoneCode = 3;
inline constexpr std::uint32_t kChannelEdgeStoppingCode = 4;

// The code the streams of a channel that ended this way are stopped (and, except for Closed,
// reset) with.
std::uint32_t channel_ending_code(ChannelEnding ending);

// Stops the relay of the session: marks it stopped (the first call decides the ending; later ones
// keep it) and ends the stream pairs the given copy holds as described above. Runs to completion
// without suspending, from any loop, so nothing is counted or taken on between the removal from
// the list and the stop (a write under way on another loop may still complete there before the
// reset arrives; its chunk is not counted, and the reset throws it away); call it with the list
// entry (whose stream pairs are the latest) where there is one. A transfer task that
// is not running yet never starts relaying.
void stop_channel_relay(const ChannelSession& session, ChannelEnding ending);

}  // namespace mce::relay

#pragma once
// One end's connection: identification by its client certificate, the control stream the edge
// opens to it, registration in ConnectedEnds, the control read loop, the acceptance of the
// streams the end opens for channel data, and the clean-up when the control stream ends.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "relay/relay_objects.h"
#include "transport/transport.h"

namespace mce::relay {

// The per-connection task: start one per IncomingSession the server endpoint yields, detached, on
// the network loop. Runs until the connection's control stream ends.
asio::awaitable<void> handle_incoming_session(std::shared_ptr<transport::IncomingSession> incoming,
                                              RelayObjects relay);

// The part after the session is accepted.
asio::awaitable<void> handle_connection(std::shared_ptr<transport::Session> connection,
                                        RelayObjects relay);

// Offers every stream the end opens to the rendezvous, until accepting fails; then drops the
// pairs still parked for this connection.
asio::awaitable<void> accept_bi_streams(std::shared_ptr<transport::Session> connection,
                                        RelayObjects relay);

// The end UUID: the last DNS name among the subject alternative names of the end's verified leaf
// certificate, or empty text. Logs what it examines.
std::string identify_end(const transport::PeerIdentity& identity);

}  // namespace mce::relay

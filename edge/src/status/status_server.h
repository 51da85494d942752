#pragma once
// The status socket: a local stream socket on which the edge hands every client one compact JSON
// document, {"active_sessions":N,"connected_ends":M}, and then closes the connection. The
// administrator's utility reads it for its `status` command.
//
// Everything here runs on the network loop (asio local sockets), next to the relay state it
// reads.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "relay/relay_state.h"

namespace mce::status {

inline constexpr const char* kStatusSocketPath = "/run/mossyconduit-edge/mossyconduit-edge.sock";

// Both counts read at the same instant: SessionList is locked, then ConnectedEnds.
asio::awaitable<std::string> build_ipc_status(relay::SessionList& session_list,
                                              relay::ConnectedEnds& connected_ends);

// Removes a stale socket file, binds, and serves clients until the edge stops. A failed bind is
// logged once and ends the task; the edge runs on without a status socket.
asio::awaitable<void> start_status_server(std::shared_ptr<relay::SessionList> session_list,
                                          std::shared_ptr<relay::ConnectedEnds> connected_ends,
                                          std::filesystem::path socket_path = kStatusSocketPath);

}  // namespace mce::status

#pragma once
// The transport objects handed to callers: the two halves of a stream. Each holds the connection
// and reaches its stream by id; dropping a half releases it on the connection.

#include <cstdint>
#include <memory>

#include "transport/transport.h"

namespace mce::webtransport {

class Connection;

transport::BidiStream make_stream_handles(const std::shared_ptr<Connection>& conn, std::int64_t id);

}  // namespace mce::webtransport

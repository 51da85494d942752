#pragma once
// The UDP side shared by the server and the client: a non-blocking socket on the network event
// loop, batched receive (GRO when the kernel offers it) with the packet's destination address and
// ECN bits, and batched send (GSO, falling back to one datagram per call).

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <vector>

#include "webtransport/connection.h"
#include "webtransport/receive_queue.h"

namespace mce::webtransport {

class UdpEndpoint : public Endpoint {
 public:
  UdpEndpoint(asio::io_context& io, asio::ip::udp::socket socket,
              const Clock& clock = real_clock());
  ~UdpEndpoint() override;

  SendResult send_packets(const ngtcp2_path& path, std::uint8_t ecn, const std::uint8_t* data,
                          std::size_t len, std::size_t gso_size) override;
  void wait_writable(std::shared_ptr<Connection> conn) override;
  std::uint8_t* tx_buffer() override { return txbuf_.data(); }
  ExpiryQueue& expiries() override { return expiries_; }

  std::uint16_t local_port() const;

 protected:
  // Starts the receive loop. The endpoint must be owned by a shared_ptr-free owner that calls
  // stop() before destruction.
  void start();
  void stop();
  // One datagram. The endpoint calls flush_dirty() after each batch.
  virtual void on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                           const std::uint8_t* data, std::size_t len) = 0;
  // Connections that received packets in this batch; written once per batch.
  void mark_dirty(const std::shared_ptr<Connection>& conn);
  // Handshakes that may start in one turn of the receive loop (unbounded unless set). Once that
  // many have started, the loop reads no more this turn: the rest waits in the socket's queue
  // while the other work on the loop runs.
  void set_handshakes_per_turn(std::size_t n) { handshakes_per_turn_ = n; }
  // Takes one handshake of this turn's budget; false when it is spent (a batch of datagrams read
  // at once can hold more Initials than the budget has left).
  bool take_handshake() {
    if (handshakes_in_turn_ >= handshakes_per_turn_) return false;
    ++handshakes_in_turn_;
    return true;
  }

  asio::io_context& io_;
  asio::ip::udp::socket socket_;
  sockaddr_storage local_addr_{};
  socklen_t local_addrlen_ = 0;

 private:
  void arm_read();
  void on_readable();
  void arm_write();
  void flush_dirty();
  void set_receive_queue(int bytes);

  ExpiryQueue expiries_;
  std::vector<std::uint8_t> rxbuf_;
  std::vector<std::uint8_t> txbuf_ = std::vector<std::uint8_t>(kTxBufferSize);
  std::vector<std::shared_ptr<Connection>> dirty_;
  std::vector<std::weak_ptr<Connection>> write_waiters_;
  std::size_t handshakes_per_turn_ = static_cast<std::size_t>(-1);
  std::size_t handshakes_in_turn_ = 0;
  bool write_armed_ = false;
  bool gso_ok_ = true;
  bool stopped_ = false;
  ReceiveQueuePolicy receive_queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mce::webtransport

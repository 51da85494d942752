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
  UdpEndpoint(asio::io_context& io, asio::ip::udp::socket socket);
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
  bool write_armed_ = false;
  bool gso_ok_ = true;
  bool stopped_ = false;
  ReceiveQueuePolicy receive_queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mce::webtransport

#pragma once
// The UDP socket shared by the server and the client: a non-blocking socket on the network event
// loop, batched receive (GRO when the kernel offers it) with the packet's destination address and
// ECN bits, batched send (GSO, falling back to one datagram per call), and waiting until the
// socket can take more. What the datagrams mean is not its business: it hands each one to a
// DatagramHandler (the server's dispatcher, or the client), in turns of bounded work.

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <vector>

#include "webtransport/connection.h"
#include "webtransport/receive_queue.h"

namespace mce::webtransport {

// What the socket hands its datagrams to. A turn of the receive loop is begin_turn, then the
// datagrams read in it, then end_turn; the loop reads on only while more_this_turn() holds.
class DatagramHandler {
 public:
  virtual ~DatagramHandler() = default;
  virtual void begin_turn() {}
  // False stops reading for this turn: the rest waits in the socket's queue while the other work
  // on the loop runs.
  virtual bool more_this_turn() const { return true; }
  virtual void on_datagram(const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                           const std::uint8_t* data, std::size_t len) = 0;
  // Every datagram of the turn is handed over: write what they asked for, once per turn.
  virtual void end_turn() = 0;
};

class UdpSocket {
 public:
  UdpSocket(asio::io_context& io, asio::ip::udp::socket socket);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Starts the receive loop, which hands datagrams to `handler` until stop(). The handler must
  // outlive the loop: its owner calls stop() before destroying it.
  void start(DatagramHandler& handler);
  void stop();

  using SendResult = Endpoint::SendResult;
  SendResult send_packets(const ngtcp2_path& path, std::uint8_t ecn, const std::uint8_t* data,
                          std::size_t len, std::size_t gso_size);
  // Calls conn->on_writable() once the socket can take more (unless the connection is gone).
  void wait_writable(std::shared_ptr<Connection> conn);
  // Scratch space for building outgoing packets, Endpoint::kTxBufferSize bytes, shared by the
  // connections writing through this socket (one at a time on the one event loop).
  std::uint8_t* tx_buffer() { return txbuf_.data(); }

  std::uint16_t local_port() const;
  // The address the socket is bound to, as the kernel reports it (may be a wildcard).
  const sockaddr_storage& local_addr() const { return local_addr_; }
  socklen_t local_addrlen() const { return local_addrlen_; }

 private:
  void arm_read();
  void on_readable();
  void arm_write();
  void set_receive_queue(int bytes);
  // Whether the kernel's receive queue holds at least kCongestionMarkShare of its bound.
  bool queue_backed_up();

  asio::io_context& io_;
  asio::ip::udp::socket socket_;
  sockaddr_storage local_addr_{};
  socklen_t local_addrlen_ = 0;
  DatagramHandler* handler_ = nullptr;
  std::vector<std::uint8_t> rxbuf_;
  std::vector<std::uint8_t> txbuf_ = std::vector<std::uint8_t>(Endpoint::kTxBufferSize);
  std::vector<std::weak_ptr<Connection>> write_waiters_;
  bool write_armed_ = false;
  bool gso_ok_ = true;
  bool stopped_ = false;
  // The previous turn ended on its budget with the queue backed up: the datagrams of this turn
  // that arrived ECN-capable are taken as marked "congestion experienced" (below).
  bool mark_congestion_ = false;
  ReceiveQueuePolicy receive_queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mce::webtransport

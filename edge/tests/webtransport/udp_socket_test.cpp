// The socket's congestion marks: a loop whose receive queue backs up takes the ECN-capable
// datagrams it reads as marked "congestion experienced", never a datagram its sender did not
// mark capable, and stops once it has caught up.

#include "webtransport/udp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <vector>

namespace mce::webtransport {
namespace {

struct Received {
  std::uint8_t first_byte;
  std::uint8_t ecn;
};

class Recorder final : public DatagramHandler {
 public:
  void on_datagram(const ngtcp2_path&, const ngtcp2_pkt_info& pi, const std::uint8_t* data,
                   std::size_t) override {
    got.push_back({data[0], pi.ecn});
  }
  void end_turn() override {}
  std::vector<Received> got;
};

// Sends `count` datagrams of 1,200 bytes to 127.0.0.1:port from a socket of its own; datagram i
// is marked ECN-capable (ECT(0)) unless `not_capable(i)`, and carries i % 2 in its first byte so
// the receiver can tell which kind it got.
template <typename F>
void send_datagrams(std::uint16_t port, int count, F not_capable) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> data(1200, 0);
  for (int i = 0; i < count; ++i) {
    int tos = not_capable(i) ? 0 : NGTCP2_ECN_ECT_0;
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    data[0] = not_capable(i) ? 1 : 0;
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(data.size()));
  }
  close(fd);
}

// Reads what the socket queued, then runs the loop until the socket has been drained.
std::vector<Received> receive_all(int sent_at_most, auto send) {
  asio::io_context io;
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpSocket sock(io, std::move(raw));
  Recorder rec;
  send(sock.local_port());
  sock.start(rec);
  // Every queued datagram is read within a bounded number of turns; the loop is then idle.
  for (int i = 0; i < 10 * sent_at_most && io.run_one_for(std::chrono::milliseconds(200)) > 0;
       ++i) {
  }
  sock.stop();
  return rec.got;
}

TEST(UdpSocketCongestionMarks, ABackedUpQueueMarksCapableDatagramsUntilItHasCaughtUp) {
  // Far more than half the queue's bound: the kernel keeps what fits and drops the rest.
  constexpr int kSent = 2000;
  auto got = receive_all(kSent, [](std::uint16_t port) {
    send_datagrams(port, kSent, [](int i) { return i % 5 == 4; });
  });
  ASSERT_GT(got.size(), 100u);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool capable = got[i].first_byte == 0;
    if (!capable) {
      EXPECT_EQ(got[i].ecn, NGTCP2_ECN_NOT_ECT) << "datagram " << i << " was not sent capable";
      continue;
    }
    if (got[i].ecn == NGTCP2_ECN_CE) {
      ++marked;
    } else {
      EXPECT_EQ(got[i].ecn, NGTCP2_ECN_ECT_0) << "datagram " << i;
    }
  }
  // The first turn reads before anything is known of the queue; the marks come after it, and
  // the last datagrams, read from a queue that has drained below half, are not marked.
  EXPECT_NE(got.front().ecn, NGTCP2_ECN_CE);
  EXPECT_GT(marked, 0u);
  EXPECT_NE(got.back().ecn, NGTCP2_ECN_CE);
}

TEST(UdpSocketCongestionMarks, AShallowQueueMarksNothing) {
  constexpr int kSent = 20;
  auto got = receive_all(
      kSent, [](std::uint16_t port) { send_datagrams(port, kSent, [](int) { return false; }); });
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSent));
  for (const auto& r : got) EXPECT_EQ(r.ecn, NGTCP2_ECN_ECT_0);
}

}  // namespace
}  // namespace mce::webtransport

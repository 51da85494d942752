#include "webtransport/admission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace mce::webtransport {
namespace {

using Verdict = Admission::Verdict;
using namespace std::chrono_literals;

// An address as the dual-stack server sees it: IPv4 peers as IPv4-mapped IPv6.
struct Address {
  sockaddr_in6 sa{};
  Address(const char* text, std::uint16_t port = 4000) {
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::string v6 = text;
    if (v6.find(':') == std::string::npos) v6 = "::ffff:" + v6;
    EXPECT_EQ(inet_pton(AF_INET6, v6.c_str(), &sa.sin6_addr), 1) << text;
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&sa); }
};
const Address kSomeone("192.0.2.1");

TEST(Admission, DefaultMaxEndsSizedToTheMachine) {
  const auto n = default_max_ends();
  EXPECT_GE(n, 1000u);
  EXPECT_LE(n, 100000u);
}

TEST(Admission, LimitsComeBeforeTheRate) {
  Admission a({.max_ends = 3, .max_pending_sessions = 2, .retry_above_per_second = 100});
  const auto t = Admission::Clock::now();
  EXPECT_EQ(a.decide(2, 1, 0, false, kSomeone.get(), t), Verdict::Admit);
  EXPECT_EQ(a.decide(3, 0, 0, false, kSomeone.get(), t), Verdict::RefuseFull);
  EXPECT_EQ(a.decide(3, 0, 0, true, kSomeone.get(), t), Verdict::RefuseFull);
  EXPECT_EQ(a.decide(1, 2, 0, true, kSomeone.get(), t), Verdict::RefusePending);
  EXPECT_EQ(a.refused_full(), 2u);
  EXPECT_EQ(a.refused_pending(), 1u);
}

TEST(Admission, RetryOnlyAboveTheRateAndNeverForValidatedAddresses) {
  Admission a({.max_ends = 1000, .max_pending_sessions = 1000, .retry_above_per_second = 3});
  const auto t = Admission::Clock::now();
  std::vector<Verdict> got;
  // From five sources: the edge's rate alone decides.
  const Address sources[] = {Address("192.0.2.1"), Address("192.0.2.2"), Address("192.0.2.3"),
                             Address("192.0.2.4"), Address("192.0.2.5")};
  for (int i = 0; i < 5; ++i)
    got.push_back(a.decide(0, 0, 0, false, sources[i].get(), t + 10ms * i));
  EXPECT_EQ(got, (std::vector<Verdict>{Verdict::Admit, Verdict::Admit, Verdict::Admit,
                                       Verdict::Retry, Verdict::Retry}));
  EXPECT_EQ(a.decide(0, 0, 0, true, kSomeone.get(), t + 60ms), Verdict::Admit);
  // A quiet second later the rate is measured afresh.
  EXPECT_EQ(a.decide(0, 0, 0, false, kSomeone.get(), t + 1100ms), Verdict::Admit);
  EXPECT_EQ(a.retries(), 2u);

  Admission always({.max_ends = 10, .max_pending_sessions = 10, .retry_above_per_second = 0});
  EXPECT_EQ(always.decide(0, 0, 0, false, kSomeone.get(), t), Verdict::Retry);
  EXPECT_EQ(always.decide(0, 0, 0, true, kSomeone.get(), t), Verdict::Admit);
}

// One source above its own rate must prove its address, whatever its ports, while other sources
// (an IPv4 address, an IPv6 /64) are admitted; a Retry token admits it, and the next second it
// starts afresh.
TEST(Admission, RetryPerSourceAboveItsRate) {
  // A fixed key for the source table, under which the sources below share no counter.
  Admission a({.max_ends = 1000,
               .max_pending_sessions = 1000,
               .retry_above_per_second = 1000,
               .retry_above_per_source_per_second = 2},
              0x5eed);
  const auto t = Admission::Clock::now();
  struct Step {
    const char* source;
    std::uint16_t port;
    bool validated;
    Verdict verdict;
  } steps[] = {
      {"10.0.0.1", 1000, false, Verdict::Admit},
      {"10.0.0.1", 2000, false, Verdict::Admit},
      {"10.0.0.1", 3000, false, Verdict::Retry},
      {"10.0.0.1", 4000, true, Verdict::Admit},
      {"10.0.0.2", 1000, false, Verdict::Admit},
      {"2001:db8:0:1::1", 1000, false, Verdict::Admit},
      {"2001:db8:0:1::2", 1000, false, Verdict::Admit},
      {"2001:db8:0:1:ffff::3", 1000, false, Verdict::Retry},
      {"2001:db8:0:2::1", 1000, false, Verdict::Admit},
      {"10.0.0.2", 1000, false, Verdict::Admit},
      {"10.0.0.2", 1000, false, Verdict::Retry},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.source) + " port " + std::to_string(s.port));
    EXPECT_EQ(a.decide(0, 0, 0, s.validated, Address(s.source, s.port).get(), t), s.verdict);
  }
  EXPECT_EQ(a.retries_for_source(), 3u);
  EXPECT_EQ(a.decide(0, 0, 0, false, Address("10.0.0.1").get(), t + 1100ms), Verdict::Admit);

  Admission always({.retry_above_per_source_per_second = 0});
  EXPECT_EQ(always.decide(0, 0, 0, false, kSomeone.get(), t), Verdict::Retry);
  EXPECT_EQ(always.decide(0, 0, 0, true, kSomeone.get(), t), Verdict::Admit);
}

// Connections left half open (handshakes a peer does not finish, as from forged addresses) beyond
// the threshold make every new end prove its address; one that has is still admitted.
TEST(Admission, RetryWhileManyHandshakesAreHalfOpen) {
  Admission a({.retry_above_half_open = 3});
  const auto t = Admission::Clock::now();
  const Address sources[] = {Address("192.0.2.1"), Address("192.0.2.2"), Address("192.0.2.3"),
                             Address("192.0.2.4")};
  std::vector<Verdict> got;
  for (std::size_t half_open = 0; half_open < 4; ++half_open) {
    got.push_back(a.decide(half_open, 0, half_open, false, sources[half_open].get(), t));
  }
  EXPECT_EQ(got,
            (std::vector<Verdict>{Verdict::Admit, Verdict::Admit, Verdict::Admit, Verdict::Retry}));
  EXPECT_EQ(a.decide(3, 0, 3, true, kSomeone.get(), t), Verdict::Admit);
  // Established connections do not count.
  EXPECT_EQ(a.decide(50, 0, 2, false, kSomeone.get(), t), Verdict::Admit);
  EXPECT_EQ(a.retries_for_half_open(), 1u);
}

}  // namespace
}  // namespace mce::webtransport

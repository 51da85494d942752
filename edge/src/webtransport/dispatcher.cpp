#include "webtransport/dispatcher.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "debug_logging/debug_logging.h"
#include "metrics/edge_metrics.h"

namespace mce::webtransport {
namespace {

// How long a Retry token stays good. Retry is on when many ends arrive at once, which is when the
// socket's queue overflows: an end whose Initial with the token is lost sends it again after 1, 2,
// 4, 8 ... s, so the token must outlive several such losses or the end is closed with
// INVALID_TOKEN in the middle of a storm. The token stays bound to the end's address.
constexpr ngtcp2_duration kRetryTokenLifetime = 60 * NGTCP2_SECONDS;

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &seed, sizeof(seed));
  return seed;
}

}  // namespace

Dispatcher::Dispatcher(asio::io_context& io, UdpSocket& socket, DispatcherConfig config,
                       const std::uint8_t (&static_secret)[32],
                       std::shared_ptr<DispatcherGroup> group, std::size_t loop)
    : io_(io),
      socket_(socket),
      config_(std::move(config)),
      ids_(config_.connection_ids ? config_.connection_ids
                                  : std::make_shared<RandomConnectionIds>()),
      group_(group ? std::move(group)
                   : std::make_shared<DispatcherGroup>(config_.limits, LoopSteering(1))),
      loop_(loop),
      admission_(group_->admission()),
      expiries_(io, config_.clock ? *config_.clock : real_clock()),
      by_cid_(0, CidHash(random_seed())),
      handshakes_per_turn_(config_.limits.max_handshakes_per_turn),
      incoming_ev_(io.get_executor()) {
  std::memcpy(static_secret_, static_secret, sizeof(static_secret_));
  config_.quic.handshake_timeout = config_.limits.handshake_timeout;
}

Dispatcher::~Dispatcher() {
  gnutls_memset(static_secret_, 0, sizeof(static_secret_));
  *accept_alive_ = false;
  shut_down_ = true;
  auto conns = std::move(conns_);
  conns_.clear();
  last_conn_.reset();
  dirty_.clear();
  for (auto& [ptr, c] : conns) c->detach();
  admission_.release(conns.size(), handshaking_);
  handshaking_ = 0;
  metrics::edge().quic_connections.sub(static_cast<std::int64_t>(conns.size()));
  admission_.sessions_taken(incoming_.size());
  incoming_.clear();
  incoming_ev_.notify();
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Dispatcher::accept() {
  // The dispatcher may be destroyed while we wait; the flag outlives it.
  auto alive = accept_alive_;
  for (;;) {
    if (!*alive || shut_down_) co_return make_error("server shut down");
    if (!incoming_.empty()) {
      auto c = std::move(incoming_.front());
      incoming_.pop_front();
      admission_.sessions_taken();
      co_return c;
    }
    co_await incoming_ev_.wait();
  }
}

void Dispatcher::shut_down(std::uint64_t app_error, const std::string& reason) {
  shut_down_ = true;
  incoming_ev_.notify();
  // Closing may finish a connection and take it out of conns_.
  std::vector<std::shared_ptr<Connection>> conns;
  conns.reserve(conns_.size());
  for (auto& [ptr, c] : conns_) conns.push_back(c);
  for (auto& c : conns) c->close(app_error, reason);
}

void Dispatcher::send_stateless_reset(const ngtcp2_path& path, const ngtcp2_version_cid& vc,
                                      std::size_t received_len) {
  // Only short-header packets: a long-header packet of an unknown connection is a handshake
  // that never started here, which a reset cannot help. A reset must be smaller than the packet
  // that caused it (so two endpoints can never reset each other in a loop) and big enough to look
  // like a short-header packet.
  constexpr std::size_t kMinLen = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 16;
  if (received_len <= kMinLen || vc.dcidlen != kConnectionIdLen) return;
  if (!group_->take_stateless_reset(to_steady(expiries_.clock().now()))) return;
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, static_secret_, sizeof(static_secret_),
                                                   &dcid) != 0) {
    return;
  }
  const std::size_t len = std::min<std::size_t>(received_len - 1, 64);
  std::uint8_t rand[64];
  const std::size_t randlen = len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
  std::uint8_t buf[64];
  const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, sizeof(buf), token, rand, randlen);
  if (n > 0) {
    (void)socket_.send_packets(path, 0, buf, static_cast<std::size_t>(n),
                               static_cast<std::size_t>(n));
  }
}

void Dispatcher::mark_dirty(const std::shared_ptr<Connection>& conn) {
  if (std::find(dirty_.begin(), dirty_.end(), conn) == dirty_.end()) dirty_.push_back(conn);
}

void Dispatcher::end_turn() {
  auto batch = std::move(dirty_);
  dirty_.clear();
  for (auto& c : batch) c->write();
}

void Dispatcher::associate_cid(const ngtcp2_cid& cid, Connection* conn) {
  last_conn_.reset();
  by_cid_[CidKey(cid)] = conn->weak_from_this();
}

void Dispatcher::dissociate_cid(const ngtcp2_cid& cid) {
  last_conn_.reset();
  by_cid_.erase(CidKey(cid));
}

void Dispatcher::connection_finished(Connection* conn) {
  last_conn_.reset();
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  // A connection still waiting in the incoming queue stays there: accept() hands it out and its
  // taker learns why it failed. The queue is bounded.
  const bool half_open = !conn->handshake_done() && handshaking_ > 0;
  if (half_open) --handshaking_;
  conns_.erase(it);
  admission_.release(1, half_open ? 1 : 0);
  metrics::edge().quic_connections.sub(1);
}

void Dispatcher::handshake_completed(Connection* conn) {
  if (conns_.count(conn) && handshaking_ > 0) {
    --handshaking_;
    admission_.handshake_done();
  }
}

void Dispatcher::on_handed_datagram(HandedDatagram& d) {
  const ngtcp2_path path = d.path();
  receive(path, d.pi, d.data.data(), d.data.size(), true);
  // Outside a turn of the socket's: write what it asked for now.
  end_turn();
}

void Dispatcher::send_version_negotiation(const ngtcp2_path& path, const ngtcp2_version_cid& vc) {
  std::uint8_t buf[256];
  std::uint8_t unused = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      buf, sizeof(buf), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0)
    (void)socket_.send_packets(path, 0, buf, static_cast<std::size_t>(n),
                               static_cast<std::size_t>(n));
}

void Dispatcher::send_close(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, std::uint64_t code,
                            std::string_view reason) {
  // A stateless CONNECTION_CLOSE in an Initial packet: the end learns at once why it was turned
  // away and we keep nothing. The Initial that asked was at least 1200 bytes, so the answer
  // cannot amplify.
  std::uint8_t buf[256];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf, sizeof(buf), hd.version, &hd.scid, &hd.dcid, code,
      reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0) {
    (void)socket_.send_packets(path, 0, buf, static_cast<std::size_t>(n),
                               static_cast<std::size_t>(n));
  }
}

void Dispatcher::send_retry(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd) {
  // The end must come back from the address it claims with this token before we spend a
  // handshake on it; a flood of Initials from spoofed addresses costs one small packet each.
  // The ID the end's next Initial is addressed to, and then one of the connection's: the
  // generator's like every other.
  ngtcp2_cid scid;
  if (!ids_->generate(scid, kConnectionIdLen)) return;
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token, static_secret_, sizeof(static_secret_), hd.version, path.remote.addr,
      path.remote.addrlen, &scid, &hd.dcid, expiries_.clock().now());
  if (tokenlen < 0) return;
  std::uint8_t buf[256];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof(buf), hd.version, &hd.scid, &scid,
                                             &hd.dcid, token, static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  metrics::edge().address_validations.inc();
  MCE_LOG_DEBUG(log::Category::BaseWebtransport,
                "[BASE WEBTRANSPORT] [{}] Asked a new end to validate its address (Retry)");
  (void)socket_.send_packets(path, 0, buf, static_cast<std::size_t>(n),
                             static_cast<std::size_t>(n));
}

void Dispatcher::receive(const ngtcp2_path& path, const ngtcp2_pkt_info& pi,
                         const std::uint8_t* data, std::size_t len, bool handed) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kConnectionIdLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (len >= 1200) send_version_negotiation(path, vc);
    return;
  }
  if (rv != 0) {  // not QUIC: dropped
    metrics::loop().udp_datagrams_dropped[metrics::UdpDrop::Rejected].inc();
    return;
  }
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  std::shared_ptr<Connection> known;
  if (dcid.datalen == last_cid_.datalen &&
      std::memcmp(dcid.data, last_cid_.data, dcid.datalen) == 0) {
    known = last_conn_.lock();
  }
  if (!known) {
    if (auto it = by_cid_.find(CidKey(dcid)); it != by_cid_.end()) {
      known = it->second.lock();  // gone: the packet is dropped
      if (!known) return;
      last_cid_ = dcid;
      last_conn_ = known;
    }
  }
  if (known) {
    known->on_datagram(path, pi, data, len);
    mark_dirty(known);
    return;
  }
  if (!handed && group_->loops() > 1 && dcid.datalen == kConnectionIdLen) {
    // An ID of another loop's (the kernel spread by address, or the peer's address changed
    // since): that loop's connection, or that loop's to refuse. The client's own first ID of a
    // new connection goes to the loop it names as well, so that all of its Initials meet.
    const std::size_t owner = group_->steering().loop_of(dcid);
    if (owner != loop_) {
      if (group_->hand_over(owner, path, pi, data, len)) {
        metrics::loop().udp_datagrams_handed_over.inc();
      } else {
        metrics::loop().udp_datagrams_dropped[metrics::UdpDrop::HandoverQueueFull].inc();
      }
      return;
    }
  }
  if ((data[0] & 0x80) == 0) {
    // A short-header packet of a connection this process does not know (the edge restarted, or
    // the connection is long gone): tell the peer at once rather than let it wait out its idle
    // time-out.
    send_stateless_reset(path, vc, len);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Only Initial packets start connections.
  if (ngtcp2_accept(&hd, data, len) != 0) {
    metrics::loop().udp_datagrams_dropped[metrics::UdpDrop::Rejected].inc();
    return;
  }
  if (shut_down_) return;
  // A token in an Initial is the one our Retry gave out (we issue no other kind). One that does
  // not verify (forged, expired, from another address) closes the attempt, as QUIC requires.
  std::optional<ngtcp2_cid> retried_from;
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token, hd.tokenlen, static_secret_,
                                         sizeof(static_secret_), hd.version, path.remote.addr,
                                         path.remote.addrlen, &hd.dcid, kRetryTokenLifetime,
                                         expiries_.clock().now()) != 0) {
      send_close(path, hd, NGTCP2_INVALID_TOKEN, "invalid address validation token");
      return;
    }
    retried_from = odcid;
  }
  // Admit holds the connection's place in the edge's count from here on.
  switch (admission_.decide_held(retried_from.has_value(), path.remote.addr,
                                 to_steady(expiries_.clock().now()))) {
    case Admission::Verdict::Admit:
      break;
    case Admission::Verdict::Retry:
      send_retry(path, hd);
      return;
    case Admission::Verdict::RefuseFull:
    case Admission::Verdict::RefusePending:
      send_close(path, hd, NGTCP2_CONNECTION_REFUSED, "edge at its connection limit");
      return;
  }
  // The receive loop stops reading once this turn's handshakes have started; only Initials that
  // arrived in the same batch of datagrams get here past the budget. The end sends its Initial
  // again.
  if (!take_handshake()) {
    admission_.release(1, 1);
    metrics::loop().udp_datagrams_dropped[metrics::UdpDrop::HandshakeBudget].inc();
    return;
  }
  auto conn = Connection::create_server(io_, this, ids_, config_.tls, config_.quic, path, hd,
                                        retried_from ? &*retried_from : nullptr, static_secret_,
                                        sizeof(static_secret_));
  if (!conn) {
    admission_.release(1, 1);
    MCE_LOG_ERROR(log::Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] {}", conn.message());
    return;
  }
  std::shared_ptr<Connection> c = std::move(*conn);
  conns_[c.get()] = c;
  ++handshaking_;
  metrics::edge().quic_connections.add(1);
  c->on_datagram(path, pi, data, len);
  if (c->is_closed() && conns_.find(c.get()) == conns_.end()) return;
  incoming_.push_back(c);
  admission_.session_queued();
  incoming_ev_.notify();
  mark_dirty(c);
}

}  // namespace mce::webtransport

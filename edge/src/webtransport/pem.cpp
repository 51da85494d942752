/*
 * Reads certificates and private keys from PEM text and writes DER back as PEM. Both loaders walk
 * the text with next_block, which moves a shared position past each block found, and decode the
 * body with decode_base64. They differ in strictness: a bad certificate leaves an empty entry,
 * while a bad key is an error.
 */
#include "webtransport/pem.h"

#include <array>
#include <optional>

namespace mce::webtransport {
namespace {

// Views into the caller's text, valid only as long as that text is.
struct Block {
  std::string_view label;
  std::string_view body;
  std::string_view whole;
};

// The next "-----BEGIN X-----" ... "-----END X-----" block at or after pos.
std::optional<Block> next_block(std::string_view text, std::size_t& pos) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  while (true) {
    std::size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) return std::nullopt;
    std::size_t label_start = b + kBegin.size();
    std::size_t label_end = text.find(kDashes, label_start);
    std::size_t eol = text.find('\n', label_start);
    // The label must close on its own line; otherwise the search resumes behind this BEGIN. For
    // "-----BEGIN CERTIFICATE-----" at 0 the label spans 11 to 22 and the body starts at 27.
    if (label_end == std::string_view::npos || (eol != std::string_view::npos && eol < label_end)) {
      pos = label_start;
      continue;
    }
    std::string_view label = text.substr(label_start, label_end - label_start);
    std::string end_marker = "-----END " + std::string(label) + "-----";
    std::size_t body_start = label_end + kDashes.size();
    std::size_t e = text.find(end_marker, body_start);
    // A block without its matching END line stops the whole scan, even if other blocks follow.
    if (e == std::string_view::npos) return std::nullopt;
    pos = e + end_marker.size();
    return Block{label, text.substr(body_start, e - body_start), text.substr(b, pos - b)};
  }
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; whitespace is ignored. nullopt on anything else.
std::optional<Der> decode_base64(std::string_view body) {
  Der out;
  std::uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  std::size_t chars = 0;
  for (char c : body) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      ++chars;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    ++chars;
    // Old bits shift out at the top harmlessly, since at most six are still waiting. "TQ==" gives
    // 19 and 16, so acc is 1232 with 12 bits; dropping the low 4 leaves 77, the byte "M".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (chars % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

bool is_known_item(std::string_view label) {
  static constexpr std::array<std::string_view, 8> kKnown = {
      "CERTIFICATE", "RSA PRIVATE KEY",     "PRIVATE KEY", "EC PRIVATE KEY",
      "X509 CRL",    "CERTIFICATE REQUEST", "PUBLIC KEY",  "ENCRYPTED PRIVATE KEY"};
  for (auto k : kKnown) {
    if (k == label) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<Der>> load_certificates(std::string_view pem) {
  std::vector<Der> out;
  std::size_t pos = 0;
  while (auto block = next_block(pem, pos)) {
    if (block->label != "CERTIFICATE") continue;
    auto der = decode_base64(block->body);
    // An undecodable certificate keeps its place as an empty Der, so the count and order of
    // entries match the blocks.
    out.push_back(der ? std::move(*der) : Der{});
  }
  return out;
}

// The first block of a known kind decides: a certificate ahead of the key gives "unsupported key
// type" and is not skipped. Header lines inside a key block fail too, as their colon is not
// base64.
Result<PrivateKey> load_private_key(std::string_view pem) {
  std::size_t pos = 0;
  while (auto block = next_block(pem, pos)) {
    // Sections of kinds no PEM reader knows are passed over, as PEM readers do.
    if (!is_known_item(block->label)) continue;
    PrivateKey key;
    if (block->label == "RSA PRIVATE KEY") {
      key.kind = PrivateKey::Kind::Pkcs1;
    } else if (block->label == "PRIVATE KEY") {
      key.kind = PrivateKey::Kind::Pkcs8;
    } else if (block->label == "EC PRIVATE KEY") {
      key.kind = PrivateKey::Kind::Sec1;
    } else {
      return make_error("unsupported key type");
    }
    auto der = decode_base64(block->body);
    if (!der || der->empty()) return make_error("invalid base64 in private key PEM block");
    key.der = std::move(*der);
    // Copied, so the key does not depend on the input text.
    key.pem = std::string(block->whole) + "\n";
    return key;
  }
  return make_error("no PEM block found");
}

std::string der_to_pem(const Der& der, std::string_view label) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  for (; i + 2 < der.size(); i += 3) {
    std::uint32_t v = (der[i] << 16) | (der[i + 1] << 8) | der[i + 2];
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += kAlphabet[(v >> 6) & 63];
    b64 += kAlphabet[v & 63];
  }
  // One or two bytes are left over: the single byte 77 becomes "TQ==", while two bytes give three
  // characters and one "=".
  if (i < der.size()) {
    std::uint32_t v = der[i] << 16;
    if (i + 1 < der.size()) v |= der[i + 1] << 8;
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += i + 1 < der.size() ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += '=';
  }
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Lines hold 64 characters: 100 bytes make 136 characters, in lines of 64, 64 and 8. Empty DER
  // gives just the two marker lines.
  for (std::size_t p = 0; p < b64.size(); p += 64) out += b64.substr(p, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

}  // namespace mce::webtransport

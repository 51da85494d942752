/*
 * Encodes and decodes HTTP/3 frames, settings, capsules and WebTransport error codes without doing
 * any I/O. Both readers are state machines that keep their place between feed calls: a header of
 * two varints is gathered first, then its length picks how many payload bytes are collected,
 * passed on or skipped. DATA payload that FrameReader passes to its handler is what a
 * CapsuleReader takes as input on a CONNECT stream. A completed close capsule's value can then go
 * to parse_close_session.
 */
#include "webtransport/h3_codec.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "webtransport/varint.h"

namespace mce::webtransport {

std::uint64_t wt_error_to_wire(std::uint32_t n) {
  // The extra n / 0x1e steps over one grease point after every 30 codes: n = 0x1d maps to first +
  // 0x1d, while n = 0x1e maps to first + 0x1f, leaving first + 0x1e unused.
  return kWtAppErrorFirst + n + n / 0x1e;
}

std::optional<std::uint32_t> wt_error_from_wire(std::uint64_t wire) {
  if (wire < kWtAppErrorFirst || wire > kWtAppErrorLast) return std::nullopt;
  // Every 0x1f-th point of the range (0x21 + 0x1f * k) is a grease value.
  if ((wire - 0x21) % 0x1f == 0) return std::nullopt;
  // Undoes the stepping by subtracting the grease points passed: an offset of 0x1f gives 0x1f - 1
  // = 0x1e. Offset 0x1e itself was refused above, so no two wire values share a code.
  std::uint64_t s = wire - kWtAppErrorFirst;
  return static_cast<std::uint32_t>(s - s / 0x1f);
}

void append_frame_header(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length) {
  append_varint(out, type);
  append_varint(out, length);
}

Settings local_settings() {
  return {{kSettingEnableConnectProtocol, 1},
          {kSettingH3Datagram, 1},
          {kSettingEnableWebtransport, 1},
          {kSettingWtEnabled, 1}};
}

std::vector<std::uint8_t> encode_settings_frame(const Settings& settings) {
  // Built before the header, because the frame length counts encoded bytes, which vary with the
  // size of each varint.
  std::vector<std::uint8_t> payload;
  for (const auto& [id, value] : settings) {
    append_varint(payload, id);
    append_varint(payload, value);
  }
  std::vector<std::uint8_t> out;
  append_frame_header(out, kFrameSettings, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An empty payload is valid and gives an empty list. Unknown ids are kept in arrival order,
// leaving their meaning to the caller.
std::optional<Settings> parse_settings(std::span<const std::uint8_t> payload) {
  Settings out;
  std::set<std::uint64_t> seen;
  while (!payload.empty()) {
    auto id = read_varint(payload);
    if (!id) return std::nullopt;
    payload = payload.subspan(id->length);
    auto value = read_varint(payload);
    if (!value) return std::nullopt;
    payload = payload.subspan(value->length);
    if (id->value == 0x0 || (id->value >= 0x2 && id->value <= 0x5)) return std::nullopt;
    if (!seen.insert(id->value).second) return std::nullopt;
    out.emplace_back(id->value, value->value);
  }
  return out;
}

// Decides which frames are held in memory until complete. DATA is absent because feed streams it,
// and unlisted types are skipped.
bool FrameReader::is_buffered(std::uint64_t type) {
  switch (type) {
    case kFrameHeaders:
    case kFrameSettings:
    case kFrameGoaway:
    case kFrameCancelPush:
    case kFrameMaxPushId:
    case kFramePushPromise:
      return true;
    default:
      return false;
  }
}

std::uint64_t FrameReader::feed(std::span<const std::uint8_t> data, Handler& handler) {
  while (!data.empty()) {
    switch (state_) {
      case State::Header: {
        // Copies ahead without yet consuming: header_ has room for two varints of the maximum 8
        // bytes, so an incomplete header always leaves space for more input.
        std::size_t take = std::min(data.size(), sizeof(header_) - header_len_);
        std::memcpy(header_ + header_len_, data.data(), take);
        std::span<const std::uint8_t> h(header_, header_len_ + take);
        auto type = read_varint(h);
        std::optional<VarintRead> len;
        if (type) len = read_varint(h.subspan(type->length));
        if (!type || !len) {
          // Not enough for both varints yet; everything given is kept.
          header_len_ += take;
          data = data.subspan(take);
          continue;
        }
        // Only the header bytes that came from this input are consumed; those kept from earlier
        // calls are subtracted. With 1 byte kept, a 1-byte type and a 2-byte length, used is 1 + 2
        // - 1 = 2. Payload bytes copied into header_ by the read-ahead stay in data and are read
        // again as payload.
        std::size_t used = type->length + len->length - header_len_;
        data = data.subspan(used);
        header_len_ = 0;
        type_ = type->value;
        remaining_ = len->value;
        if (auto err = handler.on_frame_start(type_, remaining_)) return err;
        if (type_ == kFrameData) {
          state_ = State::Data;
        } else if (is_buffered(type_)) {
          // Checked against the announced length, before any payload is stored.
          if (remaining_ > max_payload_) return kH3ExcessiveLoad;
          payload_.clear();
          state_ = State::Payload;
        } else {
          state_ = State::Skip;
        }
        // An empty frame must finish here: the payload states run only when more input arrives, so
        // its on_frame would be delayed or never come. An empty DATA frame makes no on_data call.
        if (remaining_ == 0) {
          state_ = State::Header;
          if (is_buffered(type_)) {
            if (auto err = handler.on_frame(type_, {})) return err;
          }
        }
        break;
      }
      case State::Payload: {
        // The minimum is taken in 64 bits before narrowing, so a huge announced length is not
        // truncated; the result never exceeds data.size().
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
        payload_.insert(payload_.end(), data.begin(), data.begin() + take);
        data = data.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) {
          state_ = State::Header;
          // The error is held until the buffer is released, so a refused frame gives back its
          // memory as well. The span passed to the handler is valid only during the call.
          auto err = handler.on_frame(type_, payload_);
          // A stream that stays open after its frame (a CONNECT stream for the session's life)
          // should not keep the frame's memory.
          std::vector<std::uint8_t>().swap(payload_);
          if (err) return err;
        }
        break;
      }
      case State::Data: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
        // The chunk points into the caller's input and is not copied, so a handler that needs it
        // later must store it.
        if (auto err = handler.on_data(data.first(take))) return err;
        data = data.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::Header;
        break;
      }
      case State::Skip: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
        data = data.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::Header;
        break;
      }
    }
  }
  return 0;
}

// Non-template body of feed: ctx carries the caller's callable and cb casts it back. Callbacks run
// synchronously and return nothing, so they cannot stop the reading; only a bad close length does.
bool CapsuleReader::feed_impl(std::span<const std::uint8_t> data, void (*cb)(void*, const Capsule&),
                              void* ctx) {
  while (!data.empty()) {
    switch (state_) {
      case State::Header: {
        std::size_t take = std::min(data.size(), sizeof(header_) - header_len_);
        std::memcpy(header_ + header_len_, data.data(), take);
        std::span<const std::uint8_t> h(header_, header_len_ + take);
        auto type = read_varint(h);
        std::optional<VarintRead> len;
        if (type) len = read_varint(h.subspan(type->length));
        if (!type || !len) {
          header_len_ += take;
          data = data.subspan(take);
          continue;
        }
        // Same accounting as in FrameReader::feed: bytes kept from earlier calls were already
        // consumed.
        data = data.subspan(type->length + len->length - header_len_);
        header_len_ = 0;
        type_ = type->value;
        remaining_ = len->value;
        bool known = type_ == kCapsuleCloseSession || type_ == kCapsuleDrainSession;
        // Checking the length at the header bounds value_ to 1028 bytes before any are collected.
        if (type_ == kCapsuleCloseSession && (remaining_ < 4 || remaining_ > 4 + 1024)) {
          return false;
        }
        value_.clear();
        if (type_ == kCapsuleDrainSession) {
          // The drain capsule says all there is by its type; a value a peer adds anyway is skipped,
          // never kept, so its length cannot make us hold any amount of memory.
          cb(ctx, Capsule{type_, {}});
          state_ = remaining_ ? State::Skip : State::Header;
        } else if (!known) {
          state_ = remaining_ ? State::Skip : State::Header;
        } else if (remaining_ == 0) {
          cb(ctx, Capsule{type_, {}});
        } else {
          state_ = State::Value;
        }
        break;
      }
      case State::Value: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
        value_.insert(value_.end(), data.begin(), data.begin() + take);
        data = data.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) {
          state_ = State::Header;
          // The value points into value_, which is cleared at the next capsule header, so a
          // callback must copy what it keeps.
          cb(ctx, Capsule{type_, value_});
        }
        break;
      }
      case State::Skip: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
        data = data.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::Header;
        break;
      }
    }
  }
  return true;
}

std::optional<CloseSession> parse_close_session(std::span<const std::uint8_t> value) {
  // Repeats the reader's bounds, so the four code bytes can be indexed for any span passed in.
  // Exactly 4 bytes means an empty message.
  if (value.size() < 4 || value.size() > 4 + 1024) return std::nullopt;
  CloseSession out;
  // The code is big-endian: bytes 00 00 01 02 give 258. Widening each byte to 32 bits first keeps
  // the shift by 24 out of signed arithmetic.
  out.code = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
             (std::uint32_t{value[2]} << 8) | value[3];
  out.message.assign(value.begin() + 4, value.end());
  return out;
}

}  // namespace mce::webtransport

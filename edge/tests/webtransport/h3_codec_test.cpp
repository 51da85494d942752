#include "webtransport/h3_codec.h"

#include <gtest/gtest.h>

#include "webtransport/qpack_codec.h"
#include "webtransport/varint.h"

namespace mce::webtransport {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Varint, EncodesSmallestFormAndReadsBack) {
  struct Case {
    std::uint64_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {0x41, {0x40, 0x41}},  // the WebTransport bidi stream signal takes two bytes
      {0x54, {0x40, 0x54}},  // and so does the WebTransport uni stream type
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
      {1u << 30, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
      {kMaxVarint, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes out;
    append_varint(out, c.value);
    EXPECT_EQ(out, c.wire) << c.value;
    auto r = read_varint(c.wire);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->length, c.wire.size());
    // Every shorter prefix is incomplete, never misread.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      EXPECT_FALSE(read_varint(std::span(c.wire.data(), n))) << c.value << " prefix " << n;
    }
  }
  // Non-minimal encodings are read as their value.
  EXPECT_EQ(read_varint(Bytes{0x40, 0x04})->value, 4u);
}

TEST(Settings, RoundTripAndRejections) {
  Settings s{{0x08, 1}, {0x33, 1}, {0x2b603742, 1}};
  Bytes frame = encode_settings_frame(s);
  auto type = read_varint(frame);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->value, kFrameSettings);
  auto len = read_varint(std::span(frame).subspan(type->length));
  std::span<const std::uint8_t> payload = std::span(frame).subspan(type->length + len->length);
  ASSERT_EQ(payload.size(), len->value);
  EXPECT_EQ(parse_settings(payload), s);

  EXPECT_EQ(parse_settings({}), Settings{});
  const Bytes bad[] = {
      {0x00, 0x01},                            // reserved id 0x0
      {0x02, 0x01},                            // HTTP/2 ids 0x2-0x5
      {0x05, 0x00}, {0x33, 0x01, 0x33, 0x01},  // duplicate
      {0x33},                                  // id without value
      {0x40},                                  // truncated varint
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_settings(b)) << int(b[0]);
  // Unknown and grease ids are fine.
  EXPECT_TRUE(parse_settings(Bytes{0x21, 0x05, 0x40, 0x52, 0x00}));
}

TEST(Settings, OursSpeakDraft02AndTheCurrentDrafts) {
  // Exact bytes: frame type 0x04, length 14, then ENABLE_CONNECT_PROTOCOL=1, H3_DATAGRAM=1,
  // draft-02's ENABLE_WEBTRANSPORT=1 and SETTINGS_WT_ENABLED=1 (both ids take four bytes).
  const Bytes expected{0x04, 0x0e, 0x08, 0x01, 0x33, 0x01, 0xab, 0x60,
                       0x37, 0x42, 0x01, 0xac, 0x7c, 0xf0, 0x00, 0x01};
  const Bytes frame = encode_settings_frame(local_settings());
  EXPECT_EQ(frame, expected);

  // What a strict peer checks: no reserved ids, no duplicates (parse_settings refuses both),
  // values 0 or 1 only, and none of the current drafts' flow-control settings, which would
  // bind both sides to a flow control this endpoint does not run.
  auto parsed = parse_settings(std::span(frame).subspan(2));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, local_settings());
  for (const auto& [id, value] : *parsed) {
    EXPECT_LE(value, 1u) << id;
    EXPECT_NE(id, 0x2b61u);
    EXPECT_NE(id, 0x2b64u);
    EXPECT_NE(id, 0x2b65u);
  }
}

struct Recorder : FrameReader::Handler {
  std::vector<std::pair<std::uint64_t, Bytes>> frames;
  Bytes data;
  std::uint64_t on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) override {
    frames.emplace_back(type, Bytes(payload.begin(), payload.end()));
    return 0;
  }
  std::uint64_t on_data(std::span<const std::uint8_t> chunk) override {
    data.insert(data.end(), chunk.begin(), chunk.end());
    return 0;
  }
};

TEST(FrameReader, SameResultWhateverTheSplit) {
  Bytes stream;
  append_frame_header(stream, kFrameHeaders, 3);
  stream.insert(stream.end(), {1, 2, 3});
  append_frame_header(stream, 0x21 + 0x1f * 7, 4);  // grease frame: skipped
  stream.insert(stream.end(), {9, 9, 9, 9});
  append_frame_header(stream, kFrameData, 5);
  stream.insert(stream.end(), {'h', 'e', 'l', 'l', 'o'});
  append_frame_header(stream, kFrameGoaway, 0);
  append_frame_header(stream, kFrameData, 70000);  // longer than the buffer bound: streamed
  stream.insert(stream.end(), 70000, 0x5a);

  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    FrameReader reader(16);
    Recorder rec;
    for (std::size_t off = 0; off < stream.size(); off += piece) {
      std::size_t n = std::min(piece, stream.size() - off);
      ASSERT_EQ(reader.feed(std::span(stream).subspan(off, n), rec), 0u) << piece;
    }
    EXPECT_TRUE(reader.at_frame_boundary());
    ASSERT_EQ(rec.frames.size(), 2u) << piece;
    EXPECT_EQ(rec.frames[0], (std::pair<std::uint64_t, Bytes>{kFrameHeaders, {1, 2, 3}}));
    EXPECT_EQ(rec.frames[1].first, kFrameGoaway);
    ASSERT_EQ(rec.data.size(), 5u + 70000u);
    EXPECT_EQ(Bytes(rec.data.begin(), rec.data.begin() + 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  }
}

TEST(FrameReader, OversizedBufferedFrameIsAnError) {
  Bytes stream;
  append_frame_header(stream, kFrameHeaders, 17);
  FrameReader reader(16);
  Recorder rec;
  EXPECT_EQ(reader.feed(stream, rec), kH3ExcessiveLoad);
}

TEST(FrameReader, TruncatedFrameIsNotAtBoundary) {
  Bytes stream;
  append_frame_header(stream, kFrameHeaders, 4);
  stream.push_back(1);
  FrameReader reader;
  Recorder rec;
  EXPECT_EQ(reader.feed(stream, rec), 0u);
  EXPECT_FALSE(reader.at_frame_boundary());
  EXPECT_TRUE(rec.frames.empty());
}

TEST(CapsuleReader, CloseCapsuleInPiecesAndUnknownSkipped) {
  Bytes stream;
  append_varint(stream, 0x1234);  // unknown capsule, skipped
  append_varint(stream, 3);
  stream.insert(stream.end(), {7, 7, 7});
  append_varint(stream, kCapsuleCloseSession);
  append_varint(stream, 4 + 3);
  stream.insert(stream.end(), {0, 0, 1, 2, 'b', 'y', 'e'});
  append_varint(stream, kCapsuleDrainSession);
  append_varint(stream, 0);

  for (std::size_t piece : {std::size_t{1}, stream.size()}) {
    CapsuleReader reader;
    std::vector<std::pair<std::uint64_t, Bytes>> got;
    for (std::size_t off = 0; off < stream.size(); off += piece) {
      std::size_t n = std::min(piece, stream.size() - off);
      ASSERT_TRUE(
          reader.feed(std::span(stream).subspan(off, n), [&](const CapsuleReader::Capsule& c) {
            got.emplace_back(c.type, Bytes(c.value.begin(), c.value.end()));
          }));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, kCapsuleCloseSession);
    auto close = parse_close_session(got[0].second);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 0x102u);
    EXPECT_EQ(std::string(close->message.begin(), close->message.end()), "bye");
    EXPECT_EQ(got[1].first, kCapsuleDrainSession);
  }
}

// A drain capsule with a value (which it should not have) is handed on at its header and its value
// skipped: a peer cannot make the reader keep a value of any length it names.
TEST(CapsuleReader, DrainCapsuleValueIsSkippedNotKept) {
  Bytes stream;
  append_varint(stream, kCapsuleDrainSession);
  append_varint(stream, 1 << 20);
  CapsuleReader reader;
  std::vector<std::pair<std::uint64_t, std::size_t>> got;
  auto take = [&](const CapsuleReader::Capsule& c) { got.emplace_back(c.type, c.value.size()); };
  ASSERT_TRUE(reader.feed(stream, take));
  const Bytes filler(64 * 1024, 'd');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(reader.feed(filler, take));
  Bytes close;
  append_varint(close, kCapsuleCloseSession);
  append_varint(close, 4);
  close.insert(close.end(), {0, 0, 0, 9});
  ASSERT_TRUE(reader.feed(close, take));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(kCapsuleDrainSession, std::size_t{0}));
  EXPECT_EQ(got[1], std::make_pair(kCapsuleCloseSession, std::size_t{4}));
}

TEST(CapsuleReader, MalformedCloseCapsule) {
  for (std::uint64_t len : {std::uint64_t{3}, std::uint64_t{4 + 1025}}) {
    Bytes stream;
    append_varint(stream, kCapsuleCloseSession);
    append_varint(stream, len);
    CapsuleReader reader;
    EXPECT_FALSE(reader.feed(stream, [](const CapsuleReader::Capsule&) {})) << len;
  }
}

TEST(WtErrorCodes, MappingRoundTripsAndSkipsGrease) {
  EXPECT_EQ(wt_error_to_wire(0), kWtAppErrorFirst);
  EXPECT_EQ(wt_error_to_wire(0xffffffff), kWtAppErrorLast);
  for (std::uint64_t n = 0; n < 100000; n += 7) {
    std::uint64_t wire = wt_error_to_wire(static_cast<std::uint32_t>(n));
    EXPECT_NE((wire - 0x21) % 0x1f, 0u) << n;
    EXPECT_EQ(wt_error_from_wire(wire), n);
  }
  EXPECT_EQ(wt_error_from_wire(0xffffffff + 0ull), std::nullopt);  // far outside the range
  EXPECT_EQ(wt_error_from_wire(kWtAppErrorFirst - 1), std::nullopt);
  EXPECT_EQ(wt_error_from_wire(kWtAppErrorLast + 1), std::nullopt);
  // The first grease point inside the range.
  std::uint64_t grease = kWtAppErrorFirst + (0x1f - (kWtAppErrorFirst - 0x21) % 0x1f) % 0x1f;
  EXPECT_EQ(wt_error_from_wire(grease), std::nullopt);
}

TEST(Qpack, RequestRoundTrip) {
  QpackEncoder enc;
  QpackDecoder dec;
  HeaderList headers{{":method", "CONNECT"}, {":protocol", "webtransport"},
                     {":scheme", "https"},   {":authority", "edge.example:4433"},
                     {":path", "/"},         {"sec-webtransport-http3-draft02", "1"}};
  auto block = enc.encode(0, headers);
  ASSERT_TRUE(block);
  EXPECT_EQ(dec.decode(0, *block), headers);
}

TEST(Qpack, RejectsBadBlocks) {
  QpackDecoder dec;
  // Required insert count 1: refers to a dynamic table we never allowed.
  EXPECT_FALSE(dec.decode(0, Bytes{0x02, 0x00, 0x80}));
  // A truncated field line.
  EXPECT_FALSE(dec.decode(0, Bytes{0x00, 0x00, 0x51}));
  EXPECT_FALSE(dec.decode(0, Bytes{}));
  // Any insert into a table of capacity 0 is refused on the encoder stream.
  EXPECT_FALSE(dec.read_encoder_stream(Bytes{0x3f, 0xe1, 0x1f}));
}

TEST(Qpack, HeaderBlockSizeIsBounded) {
  QpackEncoder enc;
  QpackDecoder dec(1024);
  HeaderList headers{{":method", "CONNECT"}, {"x-big", std::string(4000, 'a')}};
  auto block = enc.encode(0, headers);
  ASSERT_TRUE(block);
  EXPECT_FALSE(dec.decode(0, *block));
}

}  // namespace
}  // namespace mce::webtransport

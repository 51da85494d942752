#include <gtest/gtest.h>

#include <cstring>

#include "debug_logging/debug_logging.h"
#include "log_capture.h"
#include "relay/control_framing.h"
#include "relay/control_messages.h"

namespace mce::relay {
namespace {

using log::Category;

// Feeds reads through the connection's growing read buffer, each read as large as the space the
// buffer offers, as the control stream's reader does.
struct Framer {
  ControlReadBuffer buffer;
  std::vector<std::string> packets;
  std::size_t largest_capacity = 0;

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      auto space = buffer.free_space();
      std::size_t n = std::min(bytes.size(), space.size());
      std::memcpy(space.data(), bytes.data(), n);
      bytes.remove_prefix(n);
      buffer.commit(n, [&](std::span<std::uint8_t> b, std::size_t queued) {
        largest_capacity = std::max(largest_capacity, b.size());
        return frame_control_packets(b, queued,
                                     [&](std::string text) { packets.push_back(std::move(text)); });
      });
    }
  }
  std::string rest() const {
    auto q = buffer.queued_bytes();
    return std::string(q.begin(), q.end());
  }
};

TEST(ControlFraming, Cases) {
  const std::string big_body(kControlBufferSize - 4, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> packets;
    std::string rest;
    std::vector<std::string> log;  // exact lines, in order
  } cases[] = {
      {"three bytes wait", {"abc"}, {}, "abc", {}},
      {"one packet and a byte",
       {"A\r\n\r\nB"},
       {"A\r\n\r\n"},
       "B",
       {"[PACKET HANDLER] [INFO] queued_size: 6, packet_end: 5"}},
      {"delimiter split over reads", {"X\r\n", "\r\n"}, {"X\r\n\r\n"}, "", {}},
      {"two packets in one read",
       {"one\r\n\r\ntwo\r\n\r\n"},
       {"one\r\n\r\n", "two\r\n\r\n"},
       "",
       {"[PACKET HANDLER] [INFO] queued_size: 14, packet_end: 7",
        "[PACKET HANDLER] [INFO] queued_size: 7, packet_end: 7"}},
      {"bare delimiter is an empty message", {"\r\n\r\n"}, {"\r\n\r\n"}, "", {}},
      {"invalid UTF-8 dropped, next packet kept",
       {"a\xff\r\n\r\nok\r\n\r\n"},
       {"ok\r\n\r\n"},
       "",
       {"[PACKET HANDLER] [ERROR] Error converting packet to string: invalid utf-8 sequence of 1 "
        "bytes from index 1",
        "[PACKET HANDLER] [INFO] queued_size: 12, packet_end: 6",
        "[PACKET HANDLER] [INFO] queued_size: 6, packet_end: 6"}},
      {"multi-byte UTF-8 kept", {"\xc3\xa9\r\n\r\n"}, {"\xc3\xa9\r\n\r\n"}, "", {}},
      {"65535 bytes without delimiter wait",
       {std::string(kControlBufferSize - 1, 'y')},
       {},
       std::string(kControlBufferSize - 1, 'y'),
       {}},
      {"65536 bytes without delimiter discarded",
       {std::string(kControlBufferSize, 'z')},
       {},
       "",
       {"[PACKET HANDLER] [ERROR] Control packet size exceeds maximum allowed size"}},
      {"after a discard framing starts afresh",
       {std::string(kControlBufferSize, 'z'), "zz\r\n\r\n"},
       {"zz\r\n\r\n"},
       "",
       {"[PACKET HANDLER] [ERROR] Control packet size exceeds maximum allowed size",
        "[PACKET HANDLER] [INFO] queued_size: 6, packet_end: 6"}},
      {"full-size packet dispatched",
       {big_body + "\r\n\r\n"},
       {big_body + "\r\n\r\n"},
       "",
       {"[PACKET HANDLER] [INFO] queued_size: 65536, packet_end: 65536"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framer f;
    test::LogCapture capture;
    for (const auto& r : c.reads) f.feed(r);
    EXPECT_EQ(f.packets, c.packets);
    EXPECT_EQ(f.rest(), c.rest);
    if (!c.log.empty()) {
      EXPECT_EQ(capture.lines(), c.log);
    } else if (c.packets.empty()) {
      EXPECT_TRUE(capture.lines().empty());
    }
  }
}

TEST(ControlFraming, ReadBufferGrowsForLargePacketsAndShrinksWhenDrained) {
  Framer f;
  EXPECT_EQ(f.buffer.capacity(), kControlBufferInitialSize);
  const std::string packet = std::string(10'000, 'p') + "\r\n\r\n";
  f.feed(packet.substr(0, 5000));
  EXPECT_EQ(f.buffer.capacity(), 8192u);
  f.feed(packet.substr(5000));
  EXPECT_EQ(f.packets, std::vector<std::string>{packet});
  EXPECT_EQ(f.largest_capacity, 16384u);
  (void)f.buffer.free_space();
  EXPECT_EQ(f.buffer.capacity(), kControlBufferInitialSize);
  // Growth stops at the packet limit: beyond it the bytes are discarded as one oversized packet.
  test::LogCapture capture;
  f.feed(std::string(kControlBufferSize + 100, 'q') + "\r\n\r\n");
  EXPECT_EQ(f.largest_capacity, kControlBufferSize);
  EXPECT_EQ(f.packets.size(), 2u);
  EXPECT_EQ(f.packets.back(), std::string(100, 'q') + "\r\n\r\n");
}

TEST(ControlFraming, DebugLineShowsPacketText) {
  auto saved = log::threshold(Category::PacketHandler);
  log::set_threshold(Category::PacketHandler, 1);
  Framer f;
  test::LogCapture capture;
  f.feed("hi\r\n\r\n");
  log::set_threshold(Category::PacketHandler, saved);
  EXPECT_NE(
      capture.text().find("] [PACKET HANDLER] [DEBUG] Handling control packet ==\nhi\r\n\r\n"),
      std::string::npos);
}

TEST(Utf8ErrorText, Forms) {
  EXPECT_EQ(describe_utf8_error("fine \xc3\xa9"), "");
  EXPECT_EQ(describe_utf8_error("ab\x80"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(describe_utf8_error("\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(describe_utf8_error("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
}

TEST(ControlMessages, Recognition) {
  struct Case {
    std::string message;
    ControlMessageKind kind;
  } cases[] = {
      {"POST /channel/", ControlMessageKind::OpenRequest},
      {"POST /channel/abc MossyConduit/1.1\r\n\r\n", ControlMessageKind::OpenRequest},
      {"POST /channel", ControlMessageKind::NotRecognised},  // 13 bytes
      {"DELETE /channel/", ControlMessageKind::CloseRequest},
      {"DELETE /channel", ControlMessageKind::NotRecognised},  // 15 bytes
      {"MossyConduit/1.", ControlMessageKind::NotRecognised},
      {"post /channel/x", ControlMessageKind::NotRecognised},
      {"MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\n\r\n",
       ControlMessageKind::CloseResponse},
      {"MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\n\r\n", ControlMessageKind::OpenResponse},
      {"MossyConduit/1.1 200 OK\r\nRequest: openchannel\r\n\r\n",
       ControlMessageKind::UnknownResponse},
      {"MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: x\r\n\r\n",
       ControlMessageKind::UnknownResponse},
      {"MossyConduit/1.1", ControlMessageKind::UnknownResponse},
      {"\r\n\r\n", ControlMessageKind::NotRecognised},
      {"GET /channel/abc HTTP/1.1\r\n\r\n", ControlMessageKind::NotRecognised},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recognise_control_message(c.message), c.kind) << c.message;
  }
}

TEST(ControlMessages, Targets) {
  EXPECT_EQ(open_request_channel_uuid("POST /channel/"), "");
  EXPECT_EQ(open_request_channel_uuid("POST /channel/abc MossyConduit/1.1\r\n\r\n"), "abc");
  EXPECT_EQ(open_request_channel_uuid("POST /channel//channel/abc X\r\n\r\n"), "abc");
  EXPECT_EQ(open_request_channel_uuid("POST /channel/abc/def X\r\n\r\n"), "abc/def");
  EXPECT_EQ(open_request_channel_uuid("POST\t \t/channel/a\xc2\xa0rest"), "a");  // NBSP is blank
  EXPECT_EQ(open_request_channel_uuid("POST\r\n/channel/nextline"), "nextline");

  struct Case {
    std::string message, channel, instance;
  } cases[] = {
      {"DELETE /channel/", "", ""},
      {"DELETE /channel/ch MossyConduit/1.1\r\n\r\n", "ch", ""},
      {"DELETE /channel/ch/inst MossyConduit/1.1\r\n\r\n", "ch", "inst"},
      {"DELETE /channel/ch/inst/more X\r\n\r\n", "ch", "inst"},
      {"DELETE /channel//inst X\r\n\r\n", "", "inst"},
  };
  for (const auto& c : cases) {
    auto t = close_request_target(c.message);
    EXPECT_EQ(t.channel_uuid, c.channel) << c.message;
    EXPECT_EQ(t.instance_id, c.instance) << c.message;
  }
}

TEST(ControlMessages, Headers) {
  const std::string m =
      "MossyConduit/1.1 200 OK\r\nChannel-Instance-Id:   spaced \t\r\n"
      "Channel-Instance-Id: second\r\nNoSpace:x\r\nEmpty: \r\nlower: v\nBare-LF: yes\n\r\n";
  EXPECT_EQ(get_header_value(m, "Channel-Instance-Id"), "spaced");
  EXPECT_EQ(get_header_value(m, "NoSpace"), std::nullopt);
  EXPECT_EQ(get_header_value(m, "Empty"), "");
  EXPECT_EQ(get_header_value(m, "Lower"), std::nullopt);
  EXPECT_EQ(get_header_value(m, "lower"), "v");
  EXPECT_EQ(get_header_value(m, "Bare-LF"), "yes");
  EXPECT_EQ(get_header_value(m, "Missing"), std::nullopt);
  // The first line is examined too.
  EXPECT_EQ(get_header_value("Request: x\r\n\r\n", "Request"), "x");
}

TEST(ControlMessages, StatusCodes) {
  struct Case {
    std::string message;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"MossyConduit/1.1 200 OK\r\n\r\n", 200},
      {"MossyConduit/1.1 +200 OK\r\n\r\n", 200},
      {"MossyConduit/1.1 0404\r\n\r\n", 404},
      {"MossyConduit/1.1 65535\r\n\r\n", 65535},
      {"MossyConduit/1.1 65536 Big\r\n\r\n", std::nullopt},
      {"MossyConduit/1.1 2O0 OK\r\n\r\n", std::nullopt},
      {"MossyConduit/1.1 -200\r\n\r\n", std::nullopt},
      {"MossyConduit/1.1 +\r\n\r\n", std::nullopt},
      {"MossyConduit/1.1\r\n200\r\n\r\n", std::nullopt},  // the second word must be on line one
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_status_code_from_response(c.message), c.status) << c.message;
  }
}

TEST(ControlMessages, Builders) {
  EXPECT_EQ(build_open_request("ch", "ri"),
            "POST /channel/ch MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n"
            "Channel-Instance-Id: ri\r\n\r\n");
  EXPECT_EQ(build_close_request("ch", "ii"),
            "DELETE /channel/ch/ii MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n\r\n");
  EXPECT_EQ(build_open_response("ii", 5, 9),
            "MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: ii\r\n"
            "Send-Stream-Id: 5\r\nRecv-Stream-Id: 9\r\n\r\n");
  EXPECT_EQ(build_close_response("x"),
            "MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: x\r\n\r\n");
  EXPECT_EQ(build_not_found_response("y"),
            "MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: y\r\n\r\n");
  // What the edge builds, it reads back.
  auto open = build_open_response("ii", 5, 9);
  EXPECT_EQ(recognise_control_message(open), ControlMessageKind::OpenResponse);
  EXPECT_EQ(get_header_value(open, "Send-Stream-Id"), "5");
  EXPECT_EQ(get_status_code_from_response(open), 200);
  EXPECT_EQ(close_request_target(build_close_request("ch", "ii")).instance_id, "ii");
}

}  // namespace
}  // namespace mce::relay

/*
 * Checks the text and JSON forms of a channel authorization and the mapper that looks them up by
 * channel UUID. Each update replaces the mapper's whole content and reports to stdout, either
 * entry by entry or, in changes-only mode, as differences plus a summary. The tests capture stdout
 * around updates, both to compare the report and to keep it out of the test log. The last test
 * runs updates and lookups on two threads.
 */
#include "authorizations/channel_mapper.h"

#include <gtest/gtest.h>

#include <thread>

namespace mce {
namespace {

// Derives both end UUIDs from the channel name, so entries with the same name differ only in port
// or protocol.
ChannelAuthorization auth(std::string channel, std::optional<std::uint16_t> port = 443,
                          std::uint8_t protocol = 6) {
  return ChannelAuthorization{channel, "init-" + channel, "resp-" + channel, protocol, port};
}

TEST(ChannelAuthorizationText, Forms) {
  struct Case {
    ChannelAuthorization a;
    std::string text;
  } cases[] = {
      {auth("c1"), R"(ChannelAuthorization { channel_uuid: "c1", initiator_end_uuid: "init-c1", )"
                   R"(responder_end_uuid: "resp-c1", protocol: 6, destination_port: Some(443) })"},
      {auth("c2", std::nullopt, 1),
       R"(ChannelAuthorization { channel_uuid: "c2", initiator_end_uuid: "init-c2", )"
       R"(responder_end_uuid: "resp-c2", protocol: 1, destination_port: None })"},
      {ChannelAuthorization{"a\"b\\c", "x\ny", "\x01", 255, 0},
       R"(ChannelAuthorization { channel_uuid: "a\"b\\c", initiator_end_uuid: "x\ny", )"
       R"(responder_end_uuid: "\u{1}", protocol: 255, destination_port: Some(0) })"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.a), c.text);
}

TEST(ChannelAuthorizationJson, MembersInOrderAndNullPort) {
  EXPECT_EQ(to_json(auth("c", std::nullopt, 17)).dump(),
            R"({"channel_uuid":"c","initiator_end_uuid":"init-c","responder_end_uuid":"resp-c",)"
            R"("protocol":17,"destination_port":null})");
  EXPECT_EQ(to_json(auth("c", 22)).dump(),
            R"({"channel_uuid":"c","initiator_end_uuid":"init-c","responder_end_uuid":"resp-c",)"
            R"("protocol":6,"destination_port":22})");
}

// No port and port 0 must stay different values.
TEST(ChannelAuthorization, EqualityCoversEveryField) {
  EXPECT_EQ(auth("c"), auth("c"));
  EXPECT_NE(auth("c", 1), auth("c", 2));
  EXPECT_NE(auth("c", std::nullopt), auth("c", 0));
  EXPECT_NE(auth("c", 1, 6), auth("c", 1, 17));
}

// Updates go through mapper and lookups mostly through copy, which proves that the two share one
// state. Of two entries with the same UUID both are printed but only the later is kept, so three
// entries leave a size of 2.
TEST(ChannelMapper, UpdateReplacesContentAndPrintsEachEntry) {
  ChannelMapper mapper;
  ChannelMapper copy = mapper;  // copies share the map
  testing::internal::CaptureStdout();
  mapper.update_authorizations({auth("old")});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(copy.get_channel_authorization_by_uuid("old"));

  ChannelAuthorization first = auth("dup", 1);
  ChannelAuthorization second = auth("dup", 2);
  testing::internal::CaptureStdout();
  mapper.update_authorizations({first, second, auth("other", std::nullopt)});
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "Updating Channel Authorization: " + to_text(first) + "\n" +
                     "Updating Channel Authorization: " + to_text(second) + "\n" +
                     "Updating Channel Authorization: " + to_text(auth("other", std::nullopt)) +
                     "\n");
  EXPECT_FALSE(copy.get_channel_authorization_by_uuid("old"));
  EXPECT_EQ(copy.get_channel_authorization_by_uuid("dup"), second);
  EXPECT_EQ(copy.size(), 2u);

  // An empty list clears the map and prints nothing in this mode, not even a summary.
  testing::internal::CaptureStdout();
  mapper.update_authorizations({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_FALSE(copy.get_channel_authorization_by_uuid("dup"));
}

TEST(ChannelMapper, ChangesOnlyPrintsTheDifferenceAndOneSummary) {
  ChannelMapper mapper;
  // Has to be set before the first update, since the first step already expects the shorter
  // report.
  mapper.print_only_changes(true);
  const auto line = [](const char* kind, const ChannelAuthorization& a) {
    return std::string(kind) + " Channel Authorization: " + to_text(a) + "\n";
  };
  struct Step {
    std::vector<ChannelAuthorization> list;
    std::string printed;
  };
  // Each step is compared with the state the one before it left, so their order matters. In the
  // third, four entries hold three UUIDs and count as 3 loaded: a goes from port 443 to 8080 with
  // the passing 80 never reported, c is new, b is unchanged and nothing is removed.
  const std::vector<Step> steps = {
      // From nothing, every entry is new.
      {{auth("a"), auth("b")},
       line("New", auth("a")) + line("New", auth("b")) +
           "Channel authorizations: 2 loaded, 2 new, 0 changed, 0 removed, 0 unchanged\n"},
      // The same list again: the summary alone.
      {{auth("b"), auth("a")},
       "Channel authorizations: 2 loaded, 0 new, 0 changed, 0 removed, 2 unchanged\n"},
      // One changed (its later duplicate wins), one removed, one added, one untouched.
      {{auth("a", 80), auth("a", 8080), auth("c"), auth("b")},
       "Changed Channel Authorization: " + to_text(auth("a", 8080)) +
           " (was: " + to_text(auth("a")) + ")\n" + line("New", auth("c")) +
           "Channel authorizations: 3 loaded, 1 new, 1 changed, 0 removed, 1 unchanged\n"},
      // Removed ones come by channel UUID, whatever the map's order.
      {{auth("b")},
       line("Removed", auth("a", 8080)) + line("Removed", auth("c")) +
           "Channel authorizations: 1 loaded, 0 new, 0 changed, 2 removed, 1 unchanged\n"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    testing::internal::CaptureStdout();
    // The whole output is compared, so the order of the lines and the summary's place at the end
    // are checked too.
    mapper.update_authorizations(steps[i].list);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), steps[i].printed) << "step " << i;
  }
  EXPECT_EQ(mapper.get_channel_authorization_by_uuid("b"), auth("b"));
  EXPECT_EQ(mapper.size(), 1u);
}

TEST(ChannelMapper, LookupIsCaseSensitive) {
  ChannelMapper mapper;
  testing::internal::CaptureStdout();
  mapper.update_authorizations({auth("ABC-DEF")});
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(mapper.get_channel_authorization_by_uuid("ABC-DEF"));
  EXPECT_FALSE(mapper.get_channel_authorization_by_uuid("abc-def"));
}

// A lookup during an update sees the old or the new list, never a mixture.
TEST(ChannelMapper, LookupNeverSeesHalfAnUpdate) {
  ChannelMapper mapper;
  // Both lists hold the same UUIDs and differ only in port, so x is present before, during and
  // after every switch.
  std::vector<ChannelAuthorization> a{auth("x", 1), auth("y", 1)};
  std::vector<ChannelAuthorization> b{auth("x", 2), auth("y", 2)};
  testing::internal::CaptureStdout();
  // Loaded before the threads start, so that even the first lookup must find x.
  mapper.update_authorizations(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Begins with b, as a is already loaded, and alternates from there, so each pass changes the
    // content.
    for (int i = 0; i < 300; ++i) mapper.update_authorizations(i % 2 ? a : b);
    stop = true;
  });
  int mixed = 0;
  // Reads for as long as the writer runs, which lets lookups land at many points of an update. If
  // the map were emptied and refilled in place without a lock held throughout, x could be missing
  // for a moment.
  while (!stop) {
    // Both entries share the port within one list; a torn read would show a missing entry.
    auto x = mapper.get_channel_authorization_by_uuid("x");
    if (!x) ++mixed;
  }
  // The writer prints on every update, so it is joined before the capture ends.
  writer.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace mce

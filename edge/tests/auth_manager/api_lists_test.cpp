/*
 * Checks the parsing of two server lists, edges and channel authorizations, and the cache file
 * that stores both. JSON literals go through the body parsers, which must accept or reject a body
 * as a whole. A fixed sample then goes through serialize and parse, and through save and load in a
 * directory of its own per test. Numbers from the server are narrowed to their low bits, while the
 * cache reader refuses numbers that do not fit. The file tests need a file system with permission
 * bits and symbolic links.
 */
#include "auth_manager/api_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mce::auth {
namespace {

std::string edges_body(const std::string& records) {
  return R"({"edges":[)" + records + "]}";
}
std::string auths_body(const std::string& records) {
  return R"({"channel_authorizations":[)" + records + "]}";
}

// The records cover an unknown member, which is ignored, a port beyond 16 bits and an exact
// repeat. Results are compared by index, so sorting or merging in the parser would break this.
TEST(EdgeList, MapsRecordsInServerOrder) {
  // Port 70000 is stored as 70000 - 65536 = 4464. The host in the endpoint comes from uuid, not
  // from edge_address_or_hostname.
  auto edges = parse_edges_body(edges_body(
      R"({"uuid":"u-1","edge_name":"n","edge_address_or_hostname":"h1","edge_port":4433,"x":1},)"
      R"({"uuid":"u-2","edge_name":"n","edge_address_or_hostname":"h2","edge_port":70000},)"
      R"({"uuid":"u-1","edge_name":"n","edge_address_or_hostname":"h1","edge_port":4433})"));
  ASSERT_TRUE(edges) << edges.message();
  ASSERT_EQ(edges->size(), 3u);  // duplicates kept
  EXPECT_EQ((*edges)[0], (EdgeInfo{"u-1", "https://u-1:4433", "h1", 4433}));
  // The low 16 bits are stored; the endpoint shows the number as sent.
  EXPECT_EQ((*edges)[1], (EdgeInfo{"u-2", "https://u-2:70000", "h2", 4464}));
  EXPECT_EQ((*edges)[2], (*edges)[0]);

  // An empty list is a success with no edges, distinct from a failed parse.
  auto empty = parse_edges_body(R"({"edges":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Covers text that is not JSON, a wrong top-level shape, and members that are missing or of the
// wrong type. A null edge_name fails too, although nothing in the expected EdgeInfo values comes
// from that member.
TEST(EdgeList, MalformedBodiesFailWhole) {
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      R"({"edge":[]})",
      R"({"edges":{}})",
      R"({"edges":[1]})",
      R"({"edges":[{"edge_name":"n","edge_address_or_hostname":"h","edge_port":1}]})",
      R"({"edges":[{"uuid":"u","edge_name":"n","edge_address_or_hostname":"h","edge_port":-1}]})",
      R"({"edges":[{"uuid":"u","edge_name":"n","edge_address_or_hostname":"h","edge_port":1.5}]})",
      R"({"edges":[{"uuid":"u","edge_name":"n","edge_address_or_hostname":"h","edge_port":"1"}]})",
      R"({"edges":[{"uuid":"u","edge_name":null,"edge_address_or_hostname":"h","edge_port":1}]})",
      // One good record does not save a list with a bad one.
      R"({"edges":[{"uuid":"u","edge_name":"n","edge_address_or_hostname":"h","edge_port":1},)"
      R"({"uuid":5,"edge_name":"n","edge_address_or_hostname":"h","edge_port":1}]})",
  };
  for (const char* body : bodies) EXPECT_FALSE(parse_edges_body(body)) << body;
}

TEST(ChannelAuthorizations, DestinationPortAndProtocolRules) {
  struct Case {
    // Goes in just before the closing brace, so it brings its own leading comma; empty leaves the
    // member out.
    std::string port_member;  // appended to the record
    std::optional<std::uint16_t> port;
  };
  // Absent, null and 0 all mean no port. Zero is judged on the number as sent: 65536 is not 0, so
  // it remains a port whose low 16 bits are 0, while 65979 - 65536 = 443.
  const Case cases[] = {
      {"", std::nullopt},
      {R"(,"destination_port":null)", std::nullopt},
      {R"(,"destination_port":0)", std::nullopt},
      {R"(,"destination_port":443)", 443},
      {R"(,"destination_port":65535)", 65535},
      {R"(,"destination_port":65536)", 0},  // low bits: present, and zero
      {R"(,"destination_port":65979)", 443},
  };
  for (const auto& c : cases) {
    // Protocol 262 is cut to 8 bits, 262 - 256 = 6, which is the protocol expected below.
    auto list = parse_channel_authorizations_body(auths_body(
        R"({"uuid":"C","client":"i","resource":"r","protocol":262)" + c.port_member + "}"));
    ASSERT_TRUE(list) << c.port_member << ": " << list.message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], (ChannelAuthorization{"C", "i", "r", 6, c.port})) << c.port_member;
  }
}

// The first four records each lack one required member; the others hold negative, fractional or
// quoted numbers. Narrowing does not extend to negative values, so -6 and -1 fail instead of
// wrapping round.
TEST(ChannelAuthorizations, MalformedBodiesFailWhole) {
  const char* records[] = {
      R"({"client":"i","resource":"r","protocol":6})",
      R"({"uuid":"c","resource":"r","protocol":6})",
      R"({"uuid":"c","client":"i","protocol":6})",
      R"({"uuid":"c","client":"i","resource":"r"})",
      R"({"uuid":"c","client":"i","resource":"r","protocol":-6})",
      R"({"uuid":"c","client":"i","resource":"r","protocol":"6"})",
      R"({"uuid":"c","client":"i","resource":"r","protocol":6,"destination_port":-1})",
      R"({"uuid":"c","client":"i","resource":"r","protocol":6,"destination_port":"443"})",
      R"({"uuid":"c","client":"i","resource":"r","protocol":6,"destination_port":4.5})",
  };
  for (const char* record : records) {
    EXPECT_FALSE(parse_channel_authorizations_body(auths_body(record))) << record;
  }
  // A body with the other list's name is a failure, not an empty result.
  EXPECT_FALSE(parse_channel_authorizations_body(R"({"edges":[]})"));
}

// One authorization has a port and the other has none, and one initiator contains a quote, so null
// and string escaping are exercised wherever this sample is used.
ApiCache sample_cache() {
  return ApiCache{{{"u-1", "https://u-1:4433", "h", 4433}},
                  {{"c-1", "i", "r", 6, 443}, {"c-2", "i\"q", "r", 17, std::nullopt}}};
}

// Pins the cache text byte for byte: two-space indentation, member order, null for no port, and no
// newline at the end.
TEST(ApiCacheFile, ExactLayout) {
  EXPECT_EQ(serialize_cache(sample_cache()),
            "{\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"uuid\": \"u-1\",\n"
            "      \"edge_endpoint\": \"https://u-1:4433\",\n"
            "      \"edge_address_or_hostname\": \"h\",\n"
            "      \"edge_port\": 4433\n"
            "    }\n"
            "  ],\n"
            "  \"channel_authorizations\": [\n"
            "    {\n"
            "      \"channel_uuid\": \"c-1\",\n"
            "      \"initiator_end_uuid\": \"i\",\n"
            "      \"responder_end_uuid\": \"r\",\n"
            "      \"protocol\": 6,\n"
            "      \"destination_port\": 443\n"
            "    },\n"
            "    {\n"
            "      \"channel_uuid\": \"c-2\",\n"
            "      \"initiator_end_uuid\": \"i\\\"q\",\n"
            "      \"responder_end_uuid\": \"r\",\n"
            "      \"protocol\": 17,\n"
            "      \"destination_port\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(serialize_cache({}), "{\n  \"edges\": [],\n  \"channel_authorizations\": []\n}");
}

// A cache must hold both lists, unknown members are ignored at either level, and a missing
// destination_port reads as no port.
TEST(ApiCacheFile, ReadingRules) {
  auto round = parse_cache(serialize_cache(sample_cache()));
  ASSERT_TRUE(round) << round.message();
  EXPECT_EQ(*round, sample_cache());

  auto no_port = parse_cache(
      R"({"edges":[],"channel_authorizations":[{"channel_uuid":"c","initiator_end_uuid":"i",)"
      R"("responder_end_uuid":"r","protocol":6,"unknown":true}],"more":1})");
  ASSERT_TRUE(no_port) << no_port.message();
  EXPECT_EQ(no_port->channel_authorizations[0].destination_port, std::nullopt);

  // Unlike in the server bodies, an edge_port of 70000 or a protocol of 256 is refused here rather
  // than cut down. A missing protocol fails as well, although a missing port does not.
  const char* bad[] = {
      "",
      R"({"edges":[]})",
      R"({"channel_authorizations":[]})",
      R"({"edges":[{"uuid":"u","edge_endpoint":"e","edge_address_or_hostname":"h","edge_port":70000}],"channel_authorizations":[]})",
      R"({"edges":[],"channel_authorizations":[{"channel_uuid":"c","initiator_end_uuid":"i","responder_end_uuid":"r","protocol":256}]})",
      R"({"edges":[],"channel_authorizations":[{"channel_uuid":"c","initiator_end_uuid":"i","responder_end_uuid":"r"}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_cache(text)) << text;
  // A file cut short while being written.
  const std::string full = serialize_cache(sample_cache());
  // Half of the text leaves brackets open, and no partial cache may come back from it.
  EXPECT_FALSE(parse_cache(full.substr(0, full.size() / 2)));
}

// Gives each test its own path, made from the process id and the test name so that parallel runs
// do not collide. SetUp only clears the path; a test must create the directory itself or leave
// that to save_cache.
class CacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mce-cache-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(CacheFiles, SaveReplacesAtomicallyAndLoadReadsBack) {
  const auto path = dir_ / "sub" / "api_cache.json";
  EXPECT_FALSE(load_cache(path));  // missing: none
  const auto cache = sample_cache();
  save_cache(cache.edges, cache.channel_authorizations, path);  // creates the directory
  auto loaded = load_cache(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, cache);
  // Saving empty lists replaces the old content, and loading then gives an empty cache, which
  // differs from the missing value returned when there is no file.
  save_cache({}, {}, path);
  loaded = load_cache(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, ApiCache{});
  // Nothing but the cache is left in the directory.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(path.parent_path())) {
    ++files;
  }
  // A temporary file left beside the cache would make this 2.
  EXPECT_EQ(files, 1u);
}

TEST_F(CacheFiles, WriteFailureKeepsPreviousFile) {
  std::filesystem::create_directories(dir_);
  const auto path = dir_ / "api_cache.json";
  const auto cache = sample_cache();
  save_cache(cache.edges, cache.channel_authorizations, path);
  // A cache path whose parent is a regular file cannot be written; the failure is only logged.
  const auto blocked = path / "api_cache.json";
  // Here path would have to act as a directory but is a regular file, so the save fails; it must
  // still return normally and leave that file's content alone.
  save_cache({}, {}, blocked);
  auto loaded = load_cache(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, cache);
}

TEST_F(CacheFiles, TheCacheIsReadableByTheEdgeOnly) {
  std::filesystem::create_directories(dir_);
  const auto path = dir_ / "api_cache.json";
  // Masking with 0777 drops the file type bits, so the result compares directly with 0600.
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  const auto cache = sample_cache();
  // A wide umask does not widen it.
  const mode_t old_umask = ::umask(0);
  // With a umask of 0 nothing is masked off, so 0600 has to come from save_cache itself. The old
  // mask is restored before the check because it applies to the whole process.
  save_cache(cache.edges, cache.channel_authorizations, path);
  ::umask(old_umask);
  EXPECT_EQ(mode(path), 0600u);
  // Neither does an earlier cache with a wider mode, nor a temporary file a crash left behind.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  // This must match the temporary name save_cache uses: a dot, the cache's file name, then the
  // process id. With another name the leftover and link steps below would not test what they are
  // meant to.
  const auto leftover = dir_ / (".api_cache.json.tmp-" + std::to_string(::getpid()));
  std::ofstream(leftover) << "cut short";
  std::filesystem::permissions(leftover, std::filesystem::perms(0644));
  // Both the cache and the leftover have mode 0644 at this point, so keeping the mode of either
  // would show up in the next check.
  save_cache({}, {}, path);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // A link planted at the temporary name is not written through.
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_symlink(elsewhere, leftover);
  save_cache(cache.edges, cache.channel_authorizations, path);
  // The link's target did not exist beforehand, so a write through the link would have created it.
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_EQ(mode(path), 0600u);
  auto loaded = load_cache(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, cache);
}

}  // namespace
}  // namespace mce::auth

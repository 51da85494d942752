#include "registration/registration_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

using mce::EdgeRegistrationManager;
using mce::RegistrationRecord;
using mce::testing::read_file;
using mce::testing::ScratchDir;
using mce::testing::write_file;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr const char* kPem =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIGv1\n-----END PRIVATE KEY-----\n";

// A JSON string literal for texts with line feeds as their only special characters.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override { write_file(machine_id_, "3d1219c7c4c5404aaa1f6d2a48adfda4\n"); }
  EdgeRegistrationManager load(const std::filesystem::path& machine_id) {
    return EdgeRegistrationManager(record_, machine_id);
  }
  EdgeRegistrationManager load() { return load(machine_id_); }

  ScratchDir dir_;
  std::filesystem::path machine_id_ = dir_ / "machine-id";
  std::filesystem::path record_ = dir_ / "registration.json";
};

TEST_F(Registration, MissingFileGivesEmptyRecordSilently) {
  CaptureStderr();
  auto manager = load();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(manager.record(), RegistrationRecord{});
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(Registration, FileFormatByteForByte) {
  auto manager = load();
  ASSERT_TRUE(manager.set_server_cert_pem("SERVER\n\"quoted\"\t\\"));
  EXPECT_EQ(read_file(record_),
            "{\n"
            "  \"edge_uuid\": null,\n"
            "  \"edge_name\": null,\n"
            "  \"auth_manager_endpoint\": null,\n"
            "  \"edge_cert_pem\": null,\n"
            "  \"edge_key_encrypted\": null,\n"
            "  \"ca_cert_pem\": null,\n"
            "  \"server_cert_pem\": \"SERVER\\n\\\"quoted\\\"\\t\\\\\",\n"
            "  \"edge_port\": null,\n"
            "  \"listening_port\": null\n"
            "}");
  ASSERT_TRUE(manager.set_registration_data("2f1e9a3c-0000-4000-8000-00000000abcd", "edge-ü",
                                            "https://am:8443/", "CERT\n", kPem, "CA\n"));
  ASSERT_TRUE(manager.set_edge_port(4433));
  const std::string encrypted = *manager.edge_key_encrypted();
  EXPECT_EQ(read_file(record_),
            "{\n"
            "  \"edge_uuid\": \"2f1e9a3c-0000-4000-8000-00000000abcd\",\n"
            "  \"edge_name\": \"edge-ü\",\n"
            "  \"auth_manager_endpoint\": \"https://am:8443/\",\n"
            "  \"edge_cert_pem\": \"CERT\\n\",\n"
            "  \"edge_key_encrypted\": \"" +
                encrypted +
                "\",\n"
                "  \"ca_cert_pem\": \"CA\\n\",\n"
                "  \"server_cert_pem\": \"SERVER\\n\\\"quoted\\\"\\t\\\\\",\n"
                "  \"edge_port\": 4433,\n"
                "  \"listening_port\": null\n"
                "}");
  // A new file is private to root: it holds the (encrypted) key.
  struct stat st {};
  ASSERT_EQ(::stat(record_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading it back gives the same record, and the key decrypts.
  auto reloaded = load();
  EXPECT_EQ(reloaded.record(), manager.record());
  EXPECT_EQ(reloaded.get_private_key(), kPem);
}

TEST_F(Registration, StoreLeavesNoTemporaryFiles) {
  auto manager = load();
  ASSERT_TRUE(manager.set_edge_name("a"));
  ASSERT_TRUE(manager.set_edge_name("b"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"machine-id", "registration.json"}));
}

struct ParseCase {
  const char* name;
  const char* json;
  bool valid;
};

class ParseRecord : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRecord, StrictReading) {
  const auto& c = GetParam();
  EXPECT_EQ(RegistrationRecord::parse(c.json).has_value(), c.valid) << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseRecord,
    ::testing::Values(
        ParseCase{"EmptyObject", "{}", true},
        ParseCase{"AllNull",
                  R"({"edge_uuid":null,"edge_name":null,"auth_manager_endpoint":null,
                      "edge_cert_pem":null,"edge_key_encrypted":null,"edge_key_pem":null,
                      "ca_cert_pem":null,"server_cert_pem":null,"edge_port":null,
                      "listening_port":null})",
                  true},
        ParseCase{"UnknownKeysIgnored", R"({"edge_uuid":"u","extra":{"x":[1,2]},"more":1})", true},
        ParseCase{"PortBounds", R"({"edge_port":0,"listening_port":65535})", true},
        ParseCase{"PortTooLarge", R"({"edge_port":70000})", false},
        ParseCase{"PortNegative", R"({"listening_port":-1})", false},
        ParseCase{"PortFloat", R"({"edge_port":443.0})", false},
        ParseCase{"PortAsText", R"({"edge_port":"443"})", false},
        ParseCase{"TextAsNumber", R"({"edge_uuid":5})", false},
        ParseCase{"TextAsObject", R"({"ca_cert_pem":{}})", false},
        ParseCase{"LegacyKeyWrongType", R"({"edge_key_pem":true})", false},
        ParseCase{"DuplicateKnownKey", R"({"edge_uuid":"a","edge_uuid":"b"})", false},
        ParseCase{"DuplicateUnknownKey", R"({"x":1,"x":2})", false},
        ParseCase{"KeysCaseSensitive", R"({"Edge_Port":"not checked"})", true},
        ParseCase{"NotAnObject", "[]", false}, ParseCase{"NotJson", "edge_uuid: u", false},
        ParseCase{"TrailingGarbage", R"({"edge_uuid":"u"} x)", false},
        ParseCase{"Empty", "", false}, ParseCase{"InvalidUtf8", "{\"edge_name\":\"\xff\"}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, InvalidFileGivesEmptyRecord) {
  write_file(record_, R"({"edge_uuid":"u","edge_port":70000})");
  CaptureStderr();
  auto manager = load();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(manager.record(), RegistrationRecord{});
}

TEST_F(Registration, UnknownMemberDropsAndListeningPortStays) {
  write_file(record_, R"({"edge_uuid":"u","listening_port":5443,"operator_note":"hi"})");
  auto manager = load();
  EXPECT_EQ(manager.listening_port(), 5443);
  ASSERT_TRUE(manager.set_edge_port(4433));
  const std::string text = read_file(record_);
  EXPECT_EQ(text.find("operator_note"), std::string::npos);
  EXPECT_NE(text.find("\"listening_port\": 5443\n}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"edge_port\": 4433,"), std::string::npos) << text;
}

TEST_F(Registration, LegacyKeyIsMigrated) {
  write_file(record_, std::string(R"({"edge_uuid":"u","edge_key_pem":)") + json_string(kPem) + "}");
  CaptureStderr();
  auto manager = load();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(manager.edge_key_pem());
  ASSERT_TRUE(manager.edge_key_encrypted());
  EXPECT_EQ(manager.get_private_key(), kPem);
  const std::string text = read_file(record_);
  EXPECT_EQ(text.find("edge_key_pem"), std::string::npos) << text;
  EXPECT_NE(text.find("\"edge_key_encrypted\": \"" + *manager.edge_key_encrypted() + "\""),
            std::string::npos);
  EXPECT_EQ(load().get_private_key(), kPem);
}

TEST_F(Registration, LegacyKeyWithoutMachineIdStaysUsable) {
  const std::string original =
      std::string(R"({"edge_uuid":"u","edge_key_pem":)") + json_string(kPem) + "}";
  write_file(record_, original);
  CaptureStderr();
  auto manager = load(dir_ / "no-machine-id");
  EXPECT_EQ(GetCapturedStderr(),
            "Warning: Could not encrypt legacy key: Failed to read /etc/machine-id: No such file "
            "or directory\n");
  EXPECT_EQ(manager.get_private_key(), kPem);
  EXPECT_EQ(read_file(record_), original);
}

TEST_F(Registration, MigrationStoreFailureKeepsEncryptedKeyInMemory) {
  // A file name so long that the temporary file beside it cannot be created, even for root.
  record_ = dir_ / std::string(240, 'r');
  write_file(record_, std::string(R"({"edge_uuid":"u","edge_key_pem":)") + json_string(kPem) + "}");
  CaptureStderr();
  auto manager = load();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Failed to migrate key to encrypted format: ", 0), 0u) << err;
  EXPECT_TRUE(manager.edge_key_encrypted());
  EXPECT_FALSE(manager.edge_key_pem());
  EXPECT_EQ(manager.get_private_key(), kPem);
}

// Each setter reports its own failure and keeps the value in memory.
TEST_F(Registration, SetterFailuresAreReported) {
  write_file(dir_ / "not-a-dir", "");
  record_ = dir_ / "not-a-dir" / "registration.json";
  auto manager = load();
  const struct {
    std::function<bool()> call;
    std::string prefix;
  } cases[] = {
      {[&] { return manager.set_edge_name("n"); }, "Failed to store edge name: "},
      {[&] { return manager.set_edge_port(7); }, "Failed to store edge port: "},
      {[&] { return manager.set_ca_certificate("CA"); }, "Failed to store CA certificates: "},
      {[&] { return manager.set_server_cert_pem("S"); }, "Failed to store server cert: "},
      {[&] { return manager.set_registration_data("u", "n", "e", "c", kPem, "CA2"); },
       "Failed to store registration data: "},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    EXPECT_FALSE(c.call());
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
  }
  EXPECT_EQ(manager.edge_name(), "n");
  EXPECT_EQ(manager.edge_port(), 7);
  EXPECT_EQ(manager.ca_cert_pem(), "CA2");
  EXPECT_EQ(manager.server_cert_pem(), "S");
  EXPECT_EQ(manager.edge_uuid(), "u");
}

TEST_F(Registration, SettersCreateMissingDirectory) {
  record_ = dir_ / "a" / "b" / "registration.json";
  auto manager = load();
  ASSERT_TRUE(manager.set_edge_port(4433));
  EXPECT_EQ(load().edge_port(), 4433);
}

TEST_F(Registration, RegistrationDataNotStoredWhenKeyCannotBeEncrypted) {
  auto manager = load(dir_ / "no-machine-id");
  ASSERT_TRUE(manager.set_edge_name("before"));
  const std::string before = read_file(record_);
  CaptureStderr();
  EXPECT_FALSE(manager.set_registration_data("u", "n", "e", "c", kPem, "CA"));
  EXPECT_EQ(GetCapturedStderr(),
            "Failed to store registration data: Failed to read /etc/machine-id: No such file or "
            "directory\n");
  EXPECT_FALSE(manager.edge_uuid());
  EXPECT_EQ(manager.edge_name(), "before");
  EXPECT_EQ(read_file(record_), before);
}

TEST_F(Registration, KeyFromAnotherMachine) {
  auto manager = load();
  ASSERT_TRUE(manager.set_registration_data("u", "n", "e", "c", kPem, "CA"));
  write_file(machine_id_, "ffffffffffffffffffffffffffffffff\n");
  CaptureStderr();
  EXPECT_EQ(load().get_private_key(), std::nullopt);
  EXPECT_EQ(GetCapturedStderr(),
            "Failed to decrypt private key: AES-256-GCM decryption failed (wrong machine or "
            "corrupted data)\n");
}

TEST_F(Registration, UndecryptableKeyDoesNotFallBackToLegacyKey) {
  write_file(record_,
             std::string(R"({"edge_key_encrypted":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",)") +
                 R"("edge_key_pem":)" + json_string(kPem) + "}");
  auto manager = load();
  EXPECT_TRUE(manager.edge_key_pem());
  CaptureStderr();
  EXPECT_EQ(manager.get_private_key(), std::nullopt);
  EXPECT_EQ(GetCapturedStderr().rfind("Failed to decrypt private key: ", 0), 0u);
  // The legacy member is never written back.
  ASSERT_TRUE(manager.set_edge_port(1));
  EXPECT_EQ(read_file(record_).find("edge_key_pem"), std::string::npos);
}

TEST_F(Registration, NoKeyAtAll) {
  CaptureStderr();
  EXPECT_EQ(load().get_private_key(), std::nullopt);
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace

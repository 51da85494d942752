/*
 * Turns the registration JSON into a typed record and back, and keeps the file in step with the
 * record in memory. Construction runs load(), which parses the file and converts a plain key to
 * its encrypted form. A setter changes record_ and then goes through store_reporting() to
 * store_in_file(), which serializes the complete record with to_json() and swaps the result into
 * place. Encryption and get_private_key() both use machine_id_path_, so a key stored under one
 * machine id cannot be opened under another. Nothing here locks, so concurrent calls on one object
 * must be ordered by the caller.
 */
#include "registration/registration_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "common/utf8.h"

namespace mce {
namespace {

using nlohmann::json;

// Reads a text member: missing or null is absent, anything but a string makes the file invalid.
bool read_text(const json& object, const char* key, std::optional<std::string>& field) {
  const auto it = object.find(key);
  // True with the field untouched means absent; false makes parse() reject the whole text.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = it->get<std::string>();
  return true;
}

// Reads a port member: missing or null is absent; it must be an integer from 0 to 65535.
bool read_port(const json& object, const char* key, std::optional<std::uint16_t>& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // The JSON library gives only non-negative integer literals the unsigned type, so -1 and 80.0
  // stop here instead of being converted by get().
  if (!it->is_number_unsigned()) return false;
  const auto value = it->get<std::uint64_t>();
  // Compared at 64 bits before narrowing: 65536 would otherwise become port 0 in the cast.
  if (value > 65535) return false;
  field = static_cast<std::uint16_t>(value);
  return true;
}

// The error number is passed in because cleanup calls such as close() and unlink() may overwrite
// errno before the message is built.
std::string os_error(const std::string& what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

// write() may take fewer bytes than offered, so the loop offers the rest again: if 600 of 1000
// bytes are taken, the next call gets the last 400. On false, errno still holds the cause for the
// caller.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was taken, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<RegistrationRecord> RegistrationRecord::parse(std::string_view json_text) {
  if (!is_valid_utf8(json_text)) return std::nullopt;
  // The JSON library keeps the last of two equal keys; the record treats a repeated key as a
  // broken file instead of guessing which value was meant.
  bool duplicate = false;
  std::set<std::string> top_level_keys;
  const json::parser_callback_t check_keys = [&](int depth, json::parse_event_t event,
                                                 json& parsed) {
    // Depth 1 is a key of the outermost object. Equal names inside nested objects do not count as
    // repeats.
    if (event == json::parse_event_t::key && depth == 1 &&
        !top_level_keys.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    // Returning false would make the parser drop the element; this callback only observes.
    return true;
  };
  json root;
  try {
    root = json::parse(json_text.begin(), json_text.end(), check_keys);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // Valid JSON such as [] or 42 parses without an exception but cannot hold the members, so it is
  // refused here.
  if (duplicate || !root.is_object()) return std::nullopt;
  // A legacy plain key is copied into the record below; the parsed copy is wiped when this
  // function ends.
  struct WipeLegacyKey {
    json& root;
    // Runs on the early returns below as well as on success. The text is reached by reference so
    // that the wipe hits the parsed string itself and not a copy.
    ~WipeLegacyKey() {
      const auto it = root.find("edge_key_pem");
      if (it != root.end() && it->is_string()) wipe_string(it->get_ref<std::string&>());
    }
  } wipe_legacy_key{root};

  RegistrationRecord r;
  if (!read_text(root, "edge_uuid", r.edge_uuid) || !read_text(root, "edge_name", r.edge_name) ||
      !read_text(root, "auth_manager_endpoint", r.auth_manager_endpoint) ||
      !read_text(root, "edge_cert_pem", r.edge_cert_pem) ||
      !read_text(root, "edge_key_encrypted", r.edge_key_encrypted) ||
      !read_text(root, "edge_key_pem", r.edge_key_pem) ||
      !read_text(root, "ca_cert_pem", r.ca_cert_pem) ||
      !read_text(root, "server_cert_pem", r.server_cert_pem) ||
      !read_port(root, "edge_port", r.edge_port) ||
      !read_port(root, "listening_port", r.listening_port)) {
    return std::nullopt;
  }
  return r;
}

// The object is assembled by hand because the library's default object type sorts its keys, which
// would lose the field order. Each value still goes through dump(), which escapes the line feeds
// in PEM text.
Result<std::string> RegistrationRecord::to_json() const {
  std::string out = "{\n";
  bool first = true;
  try {
    auto member = [&](const char* key, const json& value) {
      // The separator goes before every member but the first, so no comma is left ahead of the
      // closing brace.
      if (!first) out += ",\n";
      first = false;
      out += "  \"";
      out += key;
      out += "\": ";
      out += value.dump();
    };
    auto text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    auto port = [](const std::optional<std::uint16_t>& v) {
      return v ? json(static_cast<std::uint64_t>(*v)) : json(nullptr);
    };
    member("edge_uuid", text(edge_uuid));
    member("edge_name", text(edge_name));
    member("auth_manager_endpoint", text(auth_manager_endpoint));
    member("edge_cert_pem", text(edge_cert_pem));
    member("edge_key_encrypted", text(edge_key_encrypted));
    member("ca_cert_pem", text(ca_cert_pem));
    member("server_cert_pem", text(server_cert_pem));
    member("edge_port", port(edge_port));
    member("listening_port", port(listening_port));
  } catch (const json::exception& e) {
    // Only a text that is not valid UTF-8 gets here.
    return make_error(e.what());
  }
  out += "\n}";
  return out;
}

std::filesystem::path EdgeRegistrationManager::default_path() {
  return std::filesystem::path(kInstallDirectory) / "registration.json";
}

EdgeRegistrationManager::EdgeRegistrationManager()
    : EdgeRegistrationManager(default_path(), key_crypto::kMachineIdPath) {}

EdgeRegistrationManager::EdgeRegistrationManager(std::filesystem::path record_path,
                                                 std::filesystem::path machine_id_path)
    : path_(std::move(record_path)), machine_id_path_(std::move(machine_id_path)) {
  // Both paths must be set by now: load() may encrypt with the machine id and write the file back.
  load();
}

void EdgeRegistrationManager::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  auto parsed = RegistrationRecord::parse(text);
  // An old record holds its key in plain text.
  wipe_string(text);
  if (!parsed) return;
  record_ = std::move(*parsed);

  // An encrypted key takes precedence, so a plain one beside it is not converted.
  if (record_.edge_key_encrypted || !record_.edge_key_pem) return;
  auto encrypted = key_crypto::encrypt(*record_.edge_key_pem, machine_id_path_);
  if (!encrypted) {
    fmt::print(stderr, "Warning: Could not encrypt legacy key: {}\n", encrypted.message());
    // The plain key stays in record_, where get_private_key() can still use it, and the file is
    // left as it was.
    return;
  }
  record_.edge_key_encrypted = std::move(*encrypted);
  wipe_string(*record_.edge_key_pem);
  record_.edge_key_pem.reset();
  // If this store fails, memory already holds the encrypted form while the file keeps the plain
  // key, so the next load tries the conversion again.
  if (auto stored = store_in_file(path_); !stored) {
    fmt::print(stderr, "Failed to migrate key to encrypted format: {}\n", stored.message());
  }
}

bool EdgeRegistrationManager::store_reporting(const char* failure_prefix) {
  // A missing directory is created here; if that fails, the store below says why.
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  if (auto stored = store_in_file(path_); !stored) {
    fmt::print(stderr, "{}: {}\n", failure_prefix, stored.message());
    return false;
  }
  return true;
}

bool EdgeRegistrationManager::set_edge_name(std::string name) {
  record_.edge_name = std::move(name);
  return store_reporting("Failed to store edge name");
}

bool EdgeRegistrationManager::set_edge_port(std::uint16_t port) {
  record_.edge_port = port;
  return store_reporting("Failed to store edge port");
}

bool EdgeRegistrationManager::set_ca_certificate(std::string ca_pem) {
  record_.ca_cert_pem = std::move(ca_pem);
  return store_reporting("Failed to store CA certificates");
}

bool EdgeRegistrationManager::set_server_cert_pem(std::string server_pem) {
  record_.server_cert_pem = std::move(server_pem);
  return store_reporting("Failed to store server cert");
}

bool EdgeRegistrationManager::set_registration_data(std::string edge_uuid, std::string edge_name,
                                                    std::string auth_manager_endpoint,
                                                    std::string edge_cert_pem,
                                                    std::string_view edge_key_pem,
                                                    std::string ca_cert_pem) {
  // Encryption comes first because it can fail; no field has been touched at that point.
  auto encrypted = key_crypto::encrypt(edge_key_pem, machine_id_path_);
  if (!encrypted) {
    fmt::print(stderr, "Failed to store registration data: {}\n", encrypted.message());
    return false;
  }
  record_.edge_uuid = std::move(edge_uuid);
  record_.edge_name = std::move(edge_name);
  record_.auth_manager_endpoint = std::move(auth_manager_endpoint);
  record_.edge_cert_pem = std::move(edge_cert_pem);
  record_.edge_key_encrypted = std::move(*encrypted);
  // Wiped before reset(), which would only release the string without clearing its characters.
  if (record_.edge_key_pem) wipe_string(*record_.edge_key_pem);
  record_.edge_key_pem.reset();
  record_.ca_cert_pem = std::move(ca_cert_pem);
  // The server certificate and both ports are not among the parameters; they are written back with
  // their present values.
  return store_reporting("Failed to store registration data");
}

// A failed decryption ends in nullopt and does not fall back to a plain key that may also be
// present.
std::optional<SecureString> EdgeRegistrationManager::get_private_key() const {
  if (record_.edge_key_encrypted) {
    auto plain = key_crypto::decrypt(*record_.edge_key_encrypted, machine_id_path_);
    if (!plain) {
      fmt::print(stderr, "Failed to decrypt private key: {}\n", plain.message());
      return std::nullopt;
    }
    return std::move(*plain);
  }
  if (!record_.edge_key_pem) return std::nullopt;
  return SecureString(*record_.edge_key_pem);
}

Result<void> EdgeRegistrationManager::store_in_file(const std::filesystem::path& path) const {
  // Serialized before any file is created, so a text that is not valid UTF-8 leaves the directory
  // untouched.
  auto text = record_.to_json();
  if (!text) return text.error();

  // The record is the edge's identity: it is replaced in one step so that a failure half-way
  // leaves the previous file intact, never a truncated one.
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path; the temporary file and the directory sync then use the
  // current directory.
  if (dir.empty()) dir = ".";
  std::random_device random;
  // The temporary file shares the target's directory because rename() cannot cross file systems.
  // Process id and random number keep concurrent writers apart.
  const std::filesystem::path temp =
      dir / fmt::format(".{}.tmp-{}-{:08x}", path.filename().string(), ::getpid(), random());

  // O_EXCL makes an existing name an error instead of writing into that file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(os_error("Failed to create", temp, errno));
  // The data is synced before the rename; otherwise a crash could leave the new name pointing at
  // incomplete contents.
  if (!write_all(fd, *text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return make_error(os_error("Failed to write", temp, err));
  }
  // close() can still report a write error, so the old file is not replaced until it has
  // succeeded.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return make_error(os_error("Failed to write", temp, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return make_error(os_error("Failed to replace", path, err));
  }
  // Make the rename itself durable.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Also reached when the directory could not be opened or synced, since the new file is already
  // in place.
  return {};
}

}  // namespace mce

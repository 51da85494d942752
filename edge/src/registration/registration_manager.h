#pragma once
// The registration record: everything the edge learns when it registers (its UUID and name, the
// Authorization Manager endpoint, its certificate and encrypted private key, the CA certificates
// for ends, the pinned server certificate, its ports), kept in
// /opt/mossyconduit-edge/registration.json.
//
// EdgeRegistrationManager is the in-memory form of that file and the only code that reads or
// writes it. There is no shared instance and no lock: each user loads its own copy, and a change
// written by one process is seen by another only when it loads the file again.
//
// Messages about the record go to standard error, never to the diagnostic log.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "registration/key_crypto.h"

namespace mce {

inline constexpr const char* kInstallDirectory = "/opt/mossyconduit-edge";

// The fields of the record, in file order. Every field is optional (absent = not set).
struct RegistrationRecord {
  std::optional<std::string> edge_uuid;
  std::optional<std::string> edge_name;
  std::optional<std::string> auth_manager_endpoint;
  std::optional<std::string> edge_cert_pem;
  std::optional<std::string> edge_key_encrypted;
  // Legacy plain-text key: read from old files, converted on load, never written.
  std::optional<std::string> edge_key_pem;
  std::optional<std::string> ca_cert_pem;
  std::optional<std::string> server_cert_pem;
  std::optional<std::uint16_t> edge_port;
  // Set by the operator in the file when the edge listens on another port than edge_port; the edge
  // never sets it, only keeps it.
  std::optional<std::uint16_t> listening_port;

  bool operator==(const RegistrationRecord&) const = default;

  // Strict reading: not JSON, a wrong type for a known key, a port outside 0-65535 or a key given
  // twice gives nullopt. Unknown keys are ignored; missing and null mean absent.
  static std::optional<RegistrationRecord> parse(std::string_view json_text);
  // The file text: two-space indentation, one member per line in field order, absent values as
  // null, never edge_key_pem, no line feed after the closing brace.
  Result<std::string> to_json() const;
};

class EdgeRegistrationManager {
 public:
  // /opt/mossyconduit-edge/registration.json
  static std::filesystem::path default_path();

  // Loads the record from its fixed place; a missing or invalid file gives an empty record,
  // silently. A legacy plain-text key is encrypted and the file rewritten without it.
  EdgeRegistrationManager();

  // For unit tests only: the record at another path, keys derived from another machine-id file.
  explicit EdgeRegistrationManager(
      std::filesystem::path record_path,
      std::filesystem::path machine_id_path = key_crypto::kMachineIdPath);

  // The record's file and the loaded values.
  const std::filesystem::path& path() const { return path_; }
  const RegistrationRecord& record() const { return record_; }

  const std::optional<std::string>& edge_uuid() const { return record_.edge_uuid; }
  const std::optional<std::string>& edge_name() const { return record_.edge_name; }
  const std::optional<std::string>& auth_manager_endpoint() const {
    return record_.auth_manager_endpoint;
  }
  const std::optional<std::string>& edge_cert_pem() const { return record_.edge_cert_pem; }
  const std::optional<std::string>& edge_key_encrypted() const {
    return record_.edge_key_encrypted;
  }
  const std::optional<std::string>& edge_key_pem() const { return record_.edge_key_pem; }
  const std::optional<std::string>& ca_cert_pem() const { return record_.ca_cert_pem; }
  const std::optional<std::string>& server_cert_pem() const { return record_.server_cert_pem; }
  std::optional<std::uint16_t> edge_port() const { return record_.edge_port; }
  std::optional<std::uint16_t> listening_port() const { return record_.listening_port; }

  // Setters replace one field and store the whole record. A failed store is reported on standard
  // error with the setter's message; the new value stays in memory either way. They return
  // whether the record reached the file.
  bool set_edge_name(std::string name);
  bool set_edge_port(std::uint16_t port);
  bool set_ca_certificate(std::string ca_pem);
  bool set_server_cert_pem(std::string server_pem);

  // Encrypts the key and sets UUID, name, endpoint, certificate, encrypted key and CA
  // certificates, then stores. When the key cannot be encrypted nothing changes and nothing is
  // written. Returns whether the record reached the file.
  bool set_registration_data(std::string edge_uuid, std::string edge_name,
                             std::string auth_manager_endpoint, std::string edge_cert_pem,
                             std::string_view edge_key_pem, std::string ca_cert_pem);

  // The plain private key (PEM), decrypted anew on every call, wiped when the caller lets it go.
  // None when there is no key or the stored one cannot be decrypted (reported on standard error);
  // a legacy plain key is used only when there is no encrypted one.
  std::optional<SecureString> get_private_key() const;

  // Writes the record to `path`, replacing any previous file atomically (temporary file in the
  // same directory, fsync, rename); a new file gets mode 0600.
  Result<void> store_in_file(const std::filesystem::path& path) const;

 private:
  void load();
  bool store_reporting(const char* failure_prefix);

  std::filesystem::path path_;
  std::filesystem::path machine_id_path_;
  RegistrationRecord record_;
};

}  // namespace mce

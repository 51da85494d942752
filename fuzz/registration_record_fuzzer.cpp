// The registration record file: strict parsing, the file text written back (which must parse to
// the same record), and the load that migrates a legacy plain-text key to the encrypted form.

#include "fuzz_files.h"
#include "fuzz_support.h"
#include "registration/registration_manager.h"

using namespace mce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto record = RegistrationRecord::parse(text);
  if (record) {
    auto written = record->to_json();
    FUZZ_CHECK(written.ok());
    auto back = RegistrationRecord::parse(written.value());
    FUZZ_CHECK(back.has_value());
    RegistrationRecord expected = *record;
    expected.edge_key_pem.reset();  // never written
    FUZZ_CHECK(*back == expected);
  }

  // Loading from the file, as the edge and the utility do.
  const auto& scratch = fuzz::scratch();
  const auto path = scratch.write("registration.json", text);
  EdgeRegistrationManager manager(path, scratch.machine_id());
  if (!record) {
    FUZZ_CHECK(manager.record() == RegistrationRecord{});
    return 0;
  }
  const bool legacy = !record->edge_key_encrypted && record->edge_key_pem;
  if (legacy) {
    // Migrated: the key is kept encrypted, decrypts to the legacy text, and the file on disk no
    // longer holds the plain key.
    FUZZ_CHECK(manager.edge_key_encrypted().has_value());
    FUZZ_CHECK(!manager.edge_key_pem().has_value());
    FUZZ_CHECK(manager.get_private_key() == record->edge_key_pem);
    const auto stored = RegistrationRecord::parse(scratch.read("registration.json"));
    FUZZ_CHECK(stored.has_value());
    FUZZ_CHECK(!stored->edge_key_pem.has_value());
    FUZZ_CHECK(stored->edge_key_encrypted == manager.edge_key_encrypted());
  } else {
    FUZZ_CHECK(manager.record() == *record);
    (void)manager.get_private_key();  // whatever the encrypted text holds
  }
  return 0;
}

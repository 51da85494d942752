#pragma once
// Reading a file that holds a secret (a private key, the machine identity the key encryption is
// derived from) without leaving copies behind: straight into a SecureString, through one chunk
// buffer that is wiped, rather than through a stream's buffers, which are freed as they are.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "common/secret.h"

namespace mce {

// Files that hold secrets are small; anything larger is not one of them.
inline constexpr std::uint64_t kMaxSecretFileBytes = 1024 * 1024;

// The whole file. The error is the system's error text alone (or says the file is too large), for
// the caller to put into its own message.
inline Result<SecureString> read_secret_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  SecureString text;
  char chunk[4096];
  Result<SecureString> outcome = make_error("");
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = make_error(std::strerror(errno));
      break;
    }
    if (n == 0) {
      outcome = std::move(text);
      break;
    }
    if (text.size() + static_cast<std::size_t>(n) > kMaxSecretFileBytes) {
      outcome = make_error(std::string("file larger than 1 MiB"));
      break;
    }
    text.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  wipe_bytes(chunk, sizeof chunk);
  ::close(fd);
  return outcome;
}

}  // namespace mce

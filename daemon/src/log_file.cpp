#include "log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace mcd {

Result<int> open_log_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) return fd;
  const int err = errno;
  // O_NOFOLLOW refuses a link with ELOOP, whose text ("Too many levels of symbolic links") would
  // not tell the operator what is wrong.
  struct stat st {};
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error{fmt::format("{} is a symbolic link, which is not followed", path.string())};
  }
  return Error{std::strerror(err)};
}

}  // namespace mcd

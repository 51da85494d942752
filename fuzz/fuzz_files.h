#pragma once
// A private scratch directory for fuzz targets that go through files, made once per process and
// removed at exit, with a fixed machine id. It lives in memory (/dev/shm) where the machine has
// it: on a disk, every rewrite of a file that the code under test replaces or truncates makes the
// file system write it out and wait, and the fuzzer spent most of its time in the block layer.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace mce::fuzz {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (base() / "mc-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    std::ofstream(machine_id()) << "0123456789abcdef0123456789abcdef\n";
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path machine_id() const { return dir_ / "machine-id"; }
  std::filesystem::path write(const char* name, std::string_view text) const {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(),
                                                                   static_cast<long>(text.size()));
    return path;
  }
  std::string read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static std::filesystem::path base() {
    const std::filesystem::path shm = "/dev/shm";
    if (::access(shm.c_str(), W_OK | X_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
  }

  std::filesystem::path dir_;
};

inline const ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

}  // namespace mce::fuzz

/*
 * Turns the command line and the YAML file into the DaemonConfig the daemon runs with. load_config
 * reads the file up to a size limit, checks that it is UTF-8, passes the text to parse_raw_config
 * and gives the result to build_config, which fills in defaults and derives paths. Inside the
 * parser a problem travels as a thrown ConfigError, which parse_raw_config turns into an Error
 * value. The argument scanners work on their own and touch no file.
 */
#include "config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "yaml_document.h"

namespace mcd {
namespace fs = std::filesystem;

std::optional<std::string> scan_config_arg(const std::vector<std::string>& args) {
  std::optional<std::string> path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A trailing "--config" without a value is skipped and leaves an earlier path in place. For
    // "--config --config x" the path is "--config" and x is ignored.
    if (args[i] == "--config" && i + 1 < args.size()) {
      path = args[i + 1];  // taken unchanged, even when it starts with "--"
      ++i;
    }
  }
  return path;
}

bool asks_for_version(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Values must be skipped exactly as in scan_config_arg, or the two would disagree on which
    // argument is a file name.
    if (args[i] == "--config" && i + 1 < args.size()) {
      ++i;  // "--config --version" names a file called --version
    } else if (args[i] == "--version") {
      return true;
    }
  }
  return false;
}

namespace {

// Thrown inside the parser only; parse_raw_config turns it into an Error value.
struct ConfigError {
  std::string text;
};

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return fmt::format("the value \"{}\"", node.Scalar());
    default:
      return "nothing";
  }
}

// yaml-cpp keeps every pair of a mapping, so keys given twice have to be caught here.
void reject_duplicate_keys(const YAML::Node& map, const std::string& where) {
  // Checks one level only, so each mapping that is read needs its own call. Keys compare by their
  // text, so a quoted and a plain spelling of the same key collide; keys that are not scalars are
  // passed over.
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    if (!seen.insert(it->first.Scalar()).second) {
      throw ConfigError{fmt::format("duplicate key `{}`{}{}", it->first.Scalar(), where,
                                    position(it->first.Mark()))};
    }
  }
}

// The value of `key` in `map`, or an undefined node when the key is not there.
YAML::Node member(const YAML::Node& map, const char* key) {
  // Returns the first match, which is the only one once reject_duplicate_keys has accepted the
  // mapping.
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// A key written without a value counts as not given, so optional settings fall back to their
// defaults. The required keys test IsDefined instead and report null as a wrong type.
bool is_absent(const YAML::Node& node) {
  return !node.IsDefined() || node.IsNull();
}

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters because isxdigit is undefined for negative values, which bytes above 0x7F
    // become where char is signed.
    const bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                    : base == 2 ? (c == '0' || c == '1')
                                : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// An unsigned 64-bit integer written as a plain YAML integer (decimal, 0x, 0o or 0b).
std::uint64_t parse_unsigned(const YAML::Node& node, const std::string& where) {
  if (!node.IsScalar()) {
    throw ConfigError{
        fmt::format("invalid type for {}: expected an unsigned 64-bit integer, found {}{}", where,
                    describe(node), position(node.Mark()))};
  }
  const std::string& text = node.Scalar();
  std::string_view digits = text;
  bool negative = false;
  // yaml-cpp tags a plain scalar "?", while a quoted one gets another tag, so 5 is accepted but
  // "5" is refused below as a wrong type.
  if (node.Tag() == "?" && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so -0x10 is recognised as hexadecimal and then refused as negative.
  // A bare "0x" is too short for a prefix and fails as decimal, as does an upper-case "0X1F". A
  // leading zero alone changes nothing: 010 is ten.
  if (digits.size() > 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
    base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
    digits.remove_prefix(2);
  }
  if (node.Tag() != "?" || !all_digits(digits, base)) {
    throw ConfigError{
        fmt::format("invalid type for {}: expected an unsigned 64-bit integer, found {}{}", where,
                    describe(node), position(node.Mark()))};
  }
  if (negative) {
    // "-0" is zero; any other negative number has no place in a count.
    if (digits.find_first_not_of('0') == std::string_view::npos) return 0;
    throw ConfigError{
        fmt::format("invalid value for {}: {} is negative, expected an unsigned 64-bit integer{}",
                    where, text, position(node.Mark()))};
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const unsigned d =
        std::isdigit(static_cast<unsigned char>(c))
            ? static_cast<unsigned>(c - '0')
            : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 has the limit 1844674407370955161 and
    // passes, giving the largest 64-bit value; a 6 lowers the limit by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / static_cast<unsigned>(base)) {
      throw ConfigError{
          fmt::format("invalid value for {}: {} is out of range for an unsigned 64-bit integer{}",
                      where, text, position(node.Mark()))};
    }
    value = value * static_cast<unsigned>(base) + d;
  }
  return value;
}

// Decodes each sequence to its code point, because the bit patterns alone would let bad forms
// through: C3 A9 gives 0xE9 and passes, while C0 80 gives 0 in two bytes and is refused as
// overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Stray continuation bytes (80 to BF) and lead bytes from F8 up end here.
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

Result<RawConfig> parse_raw_config(std::string_view text) {
  try {
    auto document = load_single_yaml_document(text);
    if (!document) throw ConfigError{document.error()};
    const YAML::Node root = document.value();
    // An empty document has no useful position, so this message goes without one.
    if (is_absent(root)) throw ConfigError{"missing key `Directory`"};
    if (!root.IsMap()) {
      throw ConfigError{fmt::format("invalid type for the document: expected a mapping, found {}{}",
                                    describe(root), position(root.Mark()))};
    }
    reject_duplicate_keys(root, "");

    RawConfig raw;
    const YAML::Node directory = member(root, "Directory");
    if (!directory.IsDefined()) {
      throw ConfigError{fmt::format("missing key `Directory`{}", position(root.Mark()))};
    }
    if (!directory.IsMap()) {
      throw ConfigError{fmt::format("invalid type for `Directory`: expected a mapping, found {}{}",
                                    describe(directory), position(directory.Mark()))};
    }
    reject_duplicate_keys(directory, " in `Directory`");
    const YAML::Node home = member(directory, "HomeDirectory");
    if (!home.IsDefined()) {
      throw ConfigError{
          fmt::format("missing key `HomeDirectory` in `Directory`{}", position(directory.Mark()))};
    }
    // Any scalar is taken as its text, so 123 becomes the path "123".
    if (!home.IsScalar()) {
      throw ConfigError{
          fmt::format("invalid type for `Directory.HomeDirectory`: expected a string, found {}{}",
                      describe(home), position(home.Mark()))};
    }
    raw.Directory.HomeDirectory = home.Scalar();

    const YAML::Node rotation = member(root, "LogRotation");
    if (!is_absent(rotation)) {
      if (!rotation.IsMap()) {
        throw ConfigError{
            fmt::format("invalid type for `LogRotation`: expected a mapping, found {}{}",
                        describe(rotation), position(rotation.Mark()))};
      }
      reject_duplicate_keys(rotation, " in `LogRotation`");
      RawConfig::LogRotationSection section;
      const YAML::Node generations = member(rotation, "Generations");
      // No range applies here, so an explicit 0 is kept and is distinct from an absent value.
      if (!is_absent(generations)) {
        section.Generations = parse_unsigned(generations, "`LogRotation.Generations`");
      }
      const YAML::Node max_file = member(rotation, "MaxFileMiB");
      if (!is_absent(max_file)) {
        const std::uint64_t mib = parse_unsigned(max_file, "`LogRotation.MaxFileMiB`");
        // The upper bound also protects the conversion to bytes in build_config: at most 2^20 MiB
        // times 2^20 is 2^40, far below the 64-bit limit.
        if (mib < 1 || mib > kMaxMaxFileMiB) {
          throw ConfigError{
              fmt::format("invalid value for `LogRotation.MaxFileMiB`: {} is outside 1 to {}{}",
                          max_file.Scalar(), kMaxMaxFileMiB, position(max_file.Mark()))};
        }
        section.MaxFileMiB = mib;
      }
      raw.LogRotation = section;
    }
    return raw;
  } catch (const ConfigError& e) {
    return Error{e.text};
  } catch (const YAML::Exception& e) {
    return Error{fmt::format("malformed YAML: {}{}", e.msg, position(e.mark))};
  }
}

// Works on values alone and does not check that a path exists. With home /srv/edge and executable
// /opt/mc/bin/daemon, programs are looked for in /opt/mc/bin and logs go to /srv/edge/logs.
DaemonConfig build_config(RawConfig raw, fs::path config_path,
                          const std::optional<fs::path>& executable) {
  DaemonConfig config;
  config.home_dir = fs::path(raw.Directory.HomeDirectory);
  // A bare file name has no parent path and is treated like an unknown executable.
  if (executable && executable->has_parent_path()) {
    config.bin_dir = executable->parent_path();
  } else {
    config.bin_dir = config.home_dir / "bin";
  }
  config.log_dir = config.home_dir / "logs";
  config.config_path = std::move(config_path);
  config.edge_executable = config.bin_dir / "mossyconduit-edge";
  // Must stay equal to the default in DaemonConfig, which repeats the 4.
  config.log_generations =
      raw.LogRotation && raw.LogRotation->Generations ? *raw.LogRotation->Generations : 4;
  // The parentheses make the factor apply to the default too: 64 MiB gives 67108864 bytes.
  config.log_max_file_bytes =
      (raw.LogRotation && raw.LogRotation->MaxFileMiB ? *raw.LogRotation->MaxFileMiB
                                                      : kDefaultMaxFileMiB) *
      1024 * 1024;
  return config;
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  // If the running file was deleted or replaced, Linux appends " (deleted)" to the link's target;
  // the parent directory that build_config takes from it is still right.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

Result<DaemonConfig> load_config(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message may itself change errno.
    const int err = errno;
    return Error{fmt::format("cannot read {}: {}", path.string(), std::strerror(err))};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A directory opens without error for reading and is only caught here.
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error{fmt::format("cannot read {}: {}", path.string(), std::strerror(err))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so an oversized or endless input is given up at most one buffer
    // past the limit.
    if (text.size() > kMaxYamlBytes) {
      ::close(fd);
      return Error{
          fmt::format("cannot read {}: the file is larger than {} bytes, the most a "
                      "configuration file may have",
                      path.string(), kMaxYamlBytes)};
    }
  }
  ::close(fd);
  if (!valid_utf8(text)) {
    return Error{fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string())};
  }
  auto raw = parse_raw_config(text);
  if (!raw) return Error{raw.error()};
  // The path is stored as given, so a relative one still depends on the working directory.
  return build_config(std::move(raw.value()), path, own_executable());
}

}  // namespace mcd

/*
 * Holds the configuration's sections and keys in two compile-time arrays and answers lookups in
 * them, by exact name or by nearest spelling. The exact lookups scan an array from the front and
 * hand out pointers, references or spans into it, which stay valid for the whole run because the
 * arrays have static storage. A key row is tied to its section by equal spelling alone, so
 * renaming a section means changing its key rows too. The nearest-spelling search takes its
 * candidates from the caller, not from the arrays. Nothing here changes at run time, so concurrent
 * calls need no lock.
 */
#include "common/setting_table.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace mce::settings {
namespace {

// 2^32 - 1, the upper bound of the rows whose range is that of an unsigned 32-bit integer.
constexpr std::uint64_t kU32 = 4'294'967'295ull;
// All 64 bits set, so a row with this maximum sets no upper bound beyond that of the type itself.
constexpr std::uint64_t kU64 = ~0ull;

// The Word row below keeps a span over this array rather than a copy, so the array needs static
// storage and has to come before the key table.
constexpr std::array<std::string_view, 2> kAuthorizationUpdateWords = {"all", "changes"};

// The two optional flags are positional: refusing unknown keys comes first, then taking an empty
// value as unset. A section that wants only the second must therefore write false before true, as
// Metrics does. The array's length is deduced, so a new row needs no count.
constexpr std::array kSections = {
    SectionInfo{"Directory", Reader::Daemon, "the daemon does not start"},
    SectionInfo{"LogRotation", Reader::Daemon, "the daemon does not start"},
    SectionInfo{"DebugLogging", Reader::Edge, "all three thresholds keep their defaults"},
    SectionInfo{"ConnectionLimits", Reader::Edge, "every key of the section keeps its default",
                true},
    SectionInfo{"Metrics", Reader::Edge, "metrics are off", false, true},
    SectionInfo{"Qlog", Reader::Edge, "qlog is off", false, true},
    SectionInfo{"SessionLogSpool", Reader::Edge, "that key keeps its default"},
    SectionInfo{"EndLimits", Reader::Edge, "that key keeps its default"},
    SectionInfo{"Health", Reader::Edge, "the default margin is used", false, true},
    SectionInfo{"Network", Reader::Edge, "that key keeps its default"},
};

// Columns follow the field order of KeyInfo; the two numbers are the inclusive range, and the
// kinds without a range carry 0, 0. The default is text to show, not a number to compute with.
// parse_count refuses more than 12 digits, so a maximum of a Count row beyond 999,999,999,999
// could never be reached.
constexpr std::array kKeys = {
    KeyInfo{"Directory", "HomeDirectory", Kind::Text, 0, 0, "required", "path",
            "installation home: logs/ lies here, and the edge runs with it as working directory"},
    KeyInfo{"LogRotation", "Generations", Kind::Unsigned64, 0, kU64, "4", "integer",
            "log generations kept per log file, the live file included"},
    KeyInfo{"LogRotation", "MaxFileMiB", Kind::Unsigned64, 1, 1'048'576, "64", "integer",
            "the most daemon.log and edge.log each hold; past it their generations shift while the "
            "programs run"},
    KeyInfo{"DebugLogging", "BaseWebTransport", Kind::Level, 0, 255, "2", "integer",
            "diagnostic threshold of the WebTransport lines: 1 DEBUG and up, 2 INFO, 3 WARN, 4 "
            "ERROR only, 5 or more none"},
    KeyInfo{"DebugLogging", "ChannelSession", Kind::Level, 0, 255, "2", "integer",
            "diagnostic threshold of the channel lines"},
    KeyInfo{"DebugLogging", "PacketHandler", Kind::Level, 0, 255, "2", "integer",
            "diagnostic threshold of the control-message lines"},
    KeyInfo{"DebugLogging", "AuthorizationUpdates", Kind::Word, 0, 0, "all", "text",
            "all: every authorization at each change of the list; changes: only the new, changed "
            "and removed ones and a summary line",
            kAuthorizationUpdateWords, "the default, all, is used"},
    KeyInfo{"ConnectionLimits", "MaxEnds", Kind::Whole, 1, 10'000'000,
            "one per 128 KiB of memory, 1000 to 100000", "integer",
            "connections held at most, handshaking ones included; beyond, CONNECTION_REFUSED"},
    KeyInfo{"ConnectionLimits", "MaxPendingSessions", Kind::Whole, 1, 1'000'000, "1024", "integer",
            "sessions set up but not yet taken by the relay; beyond, new ends refused"},
    KeyInfo{"ConnectionLimits", "RetryAboveNewPerSecond", Kind::Whole, 0, kU32, "1000", "integer",
            "new connections per second above which a new end proves its address (Retry); 0: "
            "always"},
    KeyInfo{"ConnectionLimits", "RetryAboveNewPerSecondPerSource", Kind::Whole, 0, kU32, "20",
            "integer", "the same per source (an IPv4 address or an IPv6 /64); 0: always"},
    KeyInfo{"ConnectionLimits", "RetryAboveHalfOpen", Kind::Whole, 0, kU32, "256", "integer",
            "connections in their handshake above which every new end proves its address"},
    KeyInfo{"ConnectionLimits", "MaxHandshakesPerTurn", Kind::Whole, 1, 100'000, "16", "integer",
            "handshakes started in one turn of the receive loop"},
    KeyInfo{"ConnectionLimits", "HandshakeTimeoutSeconds", Kind::Whole, 1, 30, "10", "integer",
            "a connection whose handshake has not completed by then is dropped"},
    KeyInfo{"ConnectionLimits", "MaxHandedOverKiB", Kind::Whole, 64, 1'048'576, "4096", "integer",
            "datagrams one network loop passed on to another and that one has not yet taken"},
    KeyInfo{"Metrics", "Listen", Kind::ListenAddress, 0, 0, "none (off)", "HOST:PORT",
            "serve /metrics over HTTP here; a numeric address, IPv6 in brackets"},
    KeyInfo{"Qlog", "Directory", Kind::AbsolutePath, 0, 0, "none (off)", "path",
            "one qlog trace per connection in this directory"},
    KeyInfo{"Qlog", "MaxTotalMegabytes", Kind::Megabytes, 1, 1'048'576, "256", "integer",
            "the traces' total size; the oldest are removed beyond it"},
    KeyInfo{"SessionLogSpool", "MaxSizeMiB", Kind::Count, 1, 65'536, "64", "integer",
            "session-log records waiting for the Authorization Manager, on disk or in memory"},
    KeyInfo{"SessionLogSpool", "DeadLetterAfterAttempts", Kind::Count, 1, 1'000'000, "10",
            "integer", "server errors after which a record moves to the dead-letter file"},
    KeyInfo{"SessionLogSpool", "DeadLetterAfterMinutes", Kind::Count, 0, 10'080, "60", "integer",
            "and the least time over which those errors came"},
    KeyInfo{"EndLimits", "PendingSessionsPerEnd", Kind::Count, 1, 1'000'000, "256", "integer",
            "open requests an initiator end may have waiting for their responder"},
    KeyInfo{"EndLimits", "OpenRequestsPerSecond", Kind::Count, 1, 1'000'000, "1000", "integer",
            "open requests per second of one end, bursts of one second's worth"},
    KeyInfo{"EndLimits", "ControlQueueMessages", Kind::Count, 1, 1'000'000, "64", "integer",
            "control messages waiting to be written to one end; beyond, the end is closed"},
    KeyInfo{"EndLimits", "ControlQueueKiB", Kind::Count, 1, 1'048'576, "256", "integer",
            "their KiB; beyond, the end is closed"},
    KeyInfo{"EndLimits", "ControlWriteDeadlineSeconds", Kind::Count, 1, 3600, "10", "integer",
            "a control message not written by then closes the end"},
    KeyInfo{"EndLimits", "OpenResponseWaitsPerEnd", Kind::Count, 1, 1'000'000, "256", "integer",
            "open responses of one end waiting for the stream they name"},
    KeyInfo{"EndLimits", "ConnectionsPerEnd", Kind::Count, 1, 100'000, "16", "integer",
            "connections with one end's certificate; a newer one beyond closes the oldest"},
    KeyInfo{"EndLimits", "ControlLogLinesPerSecond", Kind::Count, 1, 1'000'000, "50", "integer",
            "lines one connection's control messages may add to edge.log per second"},
    KeyInfo{"EndLimits", "HandshakeLogLinesPerSecond", Kind::Count, 1, 1'000'000, "50", "integer",
            "lines all connections may add per second before their session is set up"},
    KeyInfo{"EndLimits", "RequestHeaderKiB", Kind::Count, 1, 16'384, "64", "integer",
            "KiB of unfinished HTTP/3 request headers per connection; beyond, it is closed"},
    KeyInfo{"Health", "CertificateMarginDays", Kind::Count, 0, 365, "7", "integer",
            "the edge is not ready when its certificate expires within this many days"},
    KeyInfo{"Network", "NetworkLoops", Kind::Count, 1, 64,
            "the cores the edge may run on, at most 64", "integer",
            "network loops, one thread each, that share the ends' connections"},
};

// Edit distance in which a change of case alone costs half a letter, so that "maxends" is still
// taken for "MaxEnds". Counted in halves to stay in integers.
std::size_t distance_halves(std::string_view a, std::string_view b) {
  // One row of the edit-distance table is enough: before step i, row[j] is the cost of turning the
  // first i - 1 letters of a into the first j letters of b.
  std::vector<std::size_t> row(b.size() + 1);
  // From an empty a, reaching j letters takes j insertions of two halves each.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = 2 * j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the inner loop has already overwritten by the
    // time a substitution needs it.
    std::size_t diagonal = row[0];
    row[0] = 2 * i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const char x = a[i - 1];
      const char y = b[j - 1];
      // Costs 0 for the same letter, 1 for a change of case, 2 for a different letter. The casts
      // matter because std::tolower is undefined for negative values, which a plain char outside
      // ASCII can have.
      const std::size_t change = x == y ? 0
                                 : std::tolower(static_cast<unsigned char>(x)) ==
                                         std::tolower(static_cast<unsigned char>(y))
                                     ? 1
                                     : 2;
      // The three ways here, in order: drop a letter of a, insert a letter of b, or match the two
      // letters. row[j] is still the previous row's value, row[j - 1] already this row's.
      const std::size_t best = std::min({row[j] + 2, row[j - 1] + 2, diagonal + change});
      diagonal = row[j];
      row[j] = best;
    }
  }
  // For "maxends" and "MaxEnds" this is 2: two changes of case at one half each, as much as one
  // wrong letter.
  return row[b.size()];
}

}  // namespace

std::span<const SectionInfo> sections() {
  return kSections;
}

std::span<const KeyInfo> keys() {
  return kKeys;
}

// Exact and case-sensitive; null when no section has the name.
const SectionInfo* find_section(std::string_view section) {
  for (const auto& s : kSections) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

// Both names must match: "Directory" is found under Qlog but gives null under Metrics.
const KeyInfo* find_key(std::string_view section, std::string_view key) {
  for (const auto& k : kKeys) {
    if (k.section == section && k.key == key) return &k;
  }
  return nullptr;
}

// Returns a reference, so a missing row cannot be reported as null and throws instead. For names
// that come from user input, find_key is the one to call.
const KeyInfo& key_info(std::string_view section, std::string_view key) {
  if (const KeyInfo* info = find_key(section, key)) return *info;
  throw std::logic_error("setting not in the table: " + std::string(section) + "." +
                         std::string(key));
}

std::optional<std::string_view> nearest(std::string_view word,
                                        std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  // Means nothing until best is set, which is why the loop tests best first.
  std::size_t best_distance = 0;
  for (std::string_view candidate : candidates) {
    const std::size_t d = distance_halves(word, candidate);
    // The strict comparison keeps the earlier candidate on a tie, so the caller's order decides
    // between equally close names.
    if (!best || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  // Reached only with an empty candidate list; best must not be dereferenced then.
  if (!best) return std::nullopt;
  // The limit grows with the longer name. For "MaxEnd" against "MaxEnds" it is 2 * 7 / 3 = 4
  // halves, and the one missing letter costs 2, so the name is suggested. For four letters it is
  // 2, so two wrong letters (4) are too many.
  const std::size_t longer = std::max(word.size(), best->size());
  // In halves: a third of the letters, at least one letter's worth.
  if (best_distance > std::max<std::size_t>(2, 2 * longer / 3)) return std::nullopt;
  // A view of the caller's characters, valid only as long as the candidate's text lives.
  return best;
}

}  // namespace mce::settings

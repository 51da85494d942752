/*
 * Loads a text as one YAML document in two passes. The first sends the parser's events to a
 * counter, which builds no nodes and shows how many documents there are and whether the parser
 * still advances. Only a text with exactly one document is parsed again into nodes. Oversized
 * text, extra documents and syntax errors come back as an Error.
 */
#include "common/yaml_document.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace mce {
namespace {

// yaml-cpp counts lines and columns from 0, people from 1. Without a known place the result is
// empty, so callers can append it unconditionally.
std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// Counts documents without building nodes and notes where each one begins. yaml-cpp starts a
// document at the next token it has not consumed, so two documents that begin at the same place
// mean the parser made no progress and would go on doing so.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    // Must run before last_start_ and documents_ are updated, as it compares with the document
    // before.
    stalled_ = documents_ > 0 && mark.pos == last_start_.pos;
    last_start_ = mark;
    ++documents_;
    first_node_seen_ = false;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    node(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnMapEnd() override {}

  std::uint64_t documents() const { return documents_; }
  bool stalled() const { return stalled_; }
  const YAML::Mark& last_start() const { return last_start_; }
  // Where the second document's top node is: what an operator looks for.
  const YAML::Mark& second_node() const { return second_node_; }

 private:
  void node(const YAML::Mark& mark) {
    // Only the first node event of document two is kept; nodes nested in it come later and are
    // ignored.
    if (documents_ == 2 && !first_node_seen_) second_node_ = mark;
    first_node_seen_ = true;
  }

  std::uint64_t documents_ = 0;
  bool stalled_ = false;
  bool first_node_seen_ = false;
  YAML::Mark last_start_ = YAML::Mark::null_mark();
  YAML::Mark second_node_ = YAML::Mark::null_mark();
};

}  // namespace

Result<YAML::Node> load_single_yaml_document(std::string_view text) {
  if (text.size() > kMaxYamlBytes) {
    return Error{fmt::format("the text is {} bytes long; a configuration file may have at most {}",
                             text.size(), kMaxYamlBytes)};
  }
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentCounter counter;
    while (parser.HandleNextDocument(counter)) {
      // Tested after each document, since a stalled parser would keep this loop running forever.
      if (counter.stalled()) {
        const YAML::Mark& at = counter.last_start();
        const auto index = static_cast<std::size_t>(at.pos);
        // The mark can lie at the end of the text, where there is no character to show.
        const char c = index < text.size() ? text[index] : '\0';
        // Only visible ASCII is quoted; a control character or part of a multi-byte sequence would
        // garble the message.
        const std::string what = c > ' ' && c < 0x7f ? fmt::format("'{}'", c) : "token";
        return Error{fmt::format("malformed YAML: unexpected {}{}", what, position(at))};
      }
    }
    if (counter.documents() > 1) {
      return Error{fmt::format("the file holds {} YAML documents; expected one{}",
                               counter.documents(), position(counter.second_node()))};
    }
    // A text that is empty or holds only comments is a null node, not an error.
    if (counter.documents() == 0) return YAML::Node();
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error{fmt::format("malformed YAML: {}{}", e.msg, position(e.mark))};
  }
}

}  // namespace mce

#include "metrics/text_format.h"

#include <fmt/format.h>

#include <cmath>

namespace mce::metrics {

namespace {

// HELP text escapes backslash and line feed; label values also escape the double quote.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string TextWriter::format_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void TextWriter::family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TextWriter::labels(const LabelPairs& pairs) {
  if (pairs.empty()) return;
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    append_escaped(out_, value, true);
    out_ += '"';
  }
  out_ += '}';
}

void TextWriter::sample(std::string_view name, const LabelPairs& pairs, double value) {
  out_ += name;
  labels(pairs);
  out_ += ' ';
  out_ += format_number(value);
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, const LabelPairs& pairs, std::uint64_t value) {
  out_ += name;
  labels(pairs);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::sample(std::string_view name, const LabelPairs& pairs, std::int64_t value) {
  out_ += name;
  labels(pairs);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::histogram_bucket(std::string_view name, const LabelPairs& pairs,
                                  const std::string& le, std::uint64_t cumulative) {
  LabelPairs with_le = pairs;
  with_le.emplace_back("le", le);
  sample(fmt::format("{}_bucket", name), with_le, cumulative);
}

void TextWriter::histogram_totals(std::string_view name, const LabelPairs& pairs, double sum,
                                  std::uint64_t count) {
  sample(fmt::format("{}_sum", name), pairs, sum);
  sample(fmt::format("{}_count", name), pairs, count);
}

}  // namespace mce::metrics

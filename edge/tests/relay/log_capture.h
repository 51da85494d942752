#pragma once
// Captures the diagnostic log (standard output) of a block and strips the timestamps.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace mce::test {

class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  // The lines written so far (capturing ends), each without its "[time] " prefix.
  std::vector<std::string> lines() {
    if (!taken_) {
      text_ = testing::internal::GetCapturedStdout();
      taken_ = true;
    }
    std::vector<std::string> out;
    std::istringstream in(text_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("[20") || line.starts_with("[19")) {
        auto close = line.find("] ");
        if (close != std::string::npos) line = line.substr(close + 2);
      }
      out.push_back(line);
    }
    return out;
  }
  std::string text() {
    lines();
    return text_;
  }
  // How many captured lines contain the fragment.
  int count(const std::string& fragment) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(fragment) != std::string::npos;
    return n;
  }

 private:
  bool taken_ = false;
  std::string text_;
};

}  // namespace mce::test

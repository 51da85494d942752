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
  ~LogCapture() { testing::internal::GetCapturedStdout(); }
  // The lines written so far, each without its "[time] " prefix; capturing goes on.
  std::vector<std::string> lines() {
    text_ += testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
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
  std::string text_;
};

}  // namespace mce::test

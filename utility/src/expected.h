#pragma once

#include <string>
#include <utility>
#include <variant>

namespace mcu {

// A value or the human-readable text of what went wrong. GCC 12 has no std::expected.
template <typename T>
class Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}
  static Expected failure(std::string text) { return Expected(Failure{std::move(text)}); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  struct Failure {
    std::string text;
  };
  explicit Expected(Failure f) : state_(std::move(f)) {}
  std::variant<T, Failure> state_;
};

}  // namespace mcu

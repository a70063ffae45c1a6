#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tessaline {

// The failure of a fallible step: a fixed lead-in naming what failed, followed by the
// operating system's own text or an exit code ("Could not write .env: Permission denied").
struct Error {
  std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

// A value or an error text. Construct from a T for success and from an Error for failure;
// check with ok() (or the bool conversion) before touching value().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error text; only valid when !ok().
  const std::string& error() const { return std::get<1>(v_).text; }
  // The error itself, for passing it on (TRY and TRY_ASSIGN below); moved out of an rvalue.
  Error take_error() const& { return std::get<1>(v_); }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e.text)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error take_error() const& { return Error{error_}; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace tessaline

// The one way an error is passed on. In a function that returns a Result or a Status:
//
//   TRY(write_file(path, text));                    // a Status or Result: on failure, return its error
//   TRY_ASSIGN(std::string text, read_file(path));  // on success, its value goes to the left side
//
// The expression is evaluated once. TRY_ASSIGN declares (or assigns) its left side in the
// enclosing scope, so it is a statement of its own, never the body of an unbraced if.
#define TESSALINE_TRY_CONCAT_INNER(a, b) a##b
#define TESSALINE_TRY_CONCAT(a, b) TESSALINE_TRY_CONCAT_INNER(a, b)
#define TESSALINE_TRY_TEMP TESSALINE_TRY_CONCAT(tessaline_try_, __LINE__)

#define TRY(expression)                                      \
  do {                                                       \
    auto&& tessaline_try_result = (expression);              \
    if (!tessaline_try_result) {                             \
      return std::move(tessaline_try_result).take_error();   \
    }                                                        \
  } while (false)

#define TRY_ASSIGN(left, expression)                                     \
  auto TESSALINE_TRY_TEMP = (expression);                                \
  if (!TESSALINE_TRY_TEMP) return std::move(TESSALINE_TRY_TEMP).take_error(); \
  left = std::move(TESSALINE_TRY_TEMP).value()

// The libraries' one error style: a function that can fail returns a
// Result<T>, the value or the Error that prevented it, or a Status (the
// same without a value). The Error says what went wrong and, for text
// input, where.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace util {

// What went wrong, and where: line and column (1-based) for text, or the
// index of a duration or byte (0-based). Zero means "not applicable".
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "line 3, column 7: message", or the message alone.
  std::string text() const {
    std::string s;
    if (line) {
      s = "line " + std::to_string(line);
      if (column) s += ", column " + std::to_string(column);
      s += ": ";
    }
    return s + message;
  }
};

inline Error error(std::string message, std::size_t line = 0, std::size_t column = 0) {
  return Error{std::move(message), line, column};
}

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or the error that prevented it.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : e_(std::move(e)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return e_; }

 private:
  Error e_;
  bool ok_ = true;
};

}  // namespace util

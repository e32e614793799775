// Errors are values: every operation that can fail returns Result<T>.
//
// An Error keeps its own message and, when it wraps another error, that cause;
// message() reads outermost first: "notifying dispatcher: connection refused".
//
// Result<T> is a small expected-like type of our own rather than std::expected:
// the fuzz targets are built with clang, and clang 14 cannot compile the
// <expected> header of libstdc++ 12.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvo {

// What a caller may need to tell apart without reading the text. Most errors
// are `other`; add a kind only where some caller acts on it.
enum class ErrorKind {
  other,
  rename_failed,  // write_file_atomic: the new file could not replace the old
  // A long-running service cannot work as configured: it exits with
  // exit_status_configuration instead of 1, so that its unit is not restarted
  // in vain. One-shot commands never return it.
  configuration,
};

// sysexits' EX_CONFIG.
inline constexpr int exit_status_configuration = 78;

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // The full text, context first: "context: cause".
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr for a root cause.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  // The kind of the innermost error: wrapping adds context, not a kind.
  ErrorKind kind() const { return root().kind_; }

  friend Error wrap(std::string_view context, Error cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_ = ErrorKind::other;
};

// "context: cause", keeping the cause attached.
inline Error wrap(std::string_view context, Error cause) {
  Error outer(std::string(context) + ": " + cause.message());
  outer.cause_ = std::make_shared<const Error>(std::move(cause));
  return outer;
}

// The failing side of a Result; converts to any Result<T>.
struct [[nodiscard]] Failure {
  Error error;
};

inline Failure fail(Error error) { return Failure{std::move(error)}; }
inline Failure fail(std::string message) { return Failure{Error(std::move(message))}; }
inline Failure fail(const char* message) { return Failure{Error(message)}; }
inline Failure fail_wrap(std::string_view context, Error cause) {
  return Failure{wrap(context, std::move(cause))};
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Failure>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Failure failure) : error_(std::make_shared<Error>(std::move(failure.error))) {}

  bool has_value() const { return error_ == nullptr; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  // The error; on a success, an empty one (no text, kind `other`).
  const Error& error() const { return error_ ? *error_ : no_error(); }

 private:
  static const Error& no_error() {
    static const Error none("");
    return none;
  }

  std::shared_ptr<Error> error_;
};

// A success of Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace tolvo

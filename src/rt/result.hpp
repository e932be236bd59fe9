#pragma once
// A value or an error: the one way a fallible step answers in this service.
//
// The error is an rt::Error by default: a kind and a text. The text is kept exactly as the
// failing layer wrote it, since it is what the service prints and sends on; the kind is what a
// caller decides by. A caller never compares the text: a failure that some caller must tell apart
// (a device that did not answer, a busy wait that gave up) gets a kind of its own where it is
// made, and every other failure is ErrorKind::Other. Layers with errors of their own shape (a
// decode error, a PulseAudio error, a gRPC status) name it: Result<T, proto::DecodeError>.
// Result<void> is a step that gives nothing back.
//
// A failure is made with Err: `return rt::Err("text");` (an Other error),
// `return rt::Err(rt::ErrorKind::BusyTimeOut, kBusyTimeoutText);`,
// `return rt::Err(DecodeError{...});`. A typed error (anything but a bare text, which could be
// mistaken for a value) also converts on its own. A caller that fails with the same error passes
// it along, kind and text, with DRIVER_TRY / DRIVER_CO_TRY below; one that reports
// `r.error().text()` with words of its own makes a new (Other) error.
#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt {

// What a caller may tell a failure by. Only kinds that some caller branches on are named; the
// rest is Other.
enum class ErrorKind {
  Other,
  NoAnswer,     // the device sent nothing back in time (a BLE keyboard that sleeps)
  BusyTimeOut,  // the busy wait gave up on a busy mark: the device is there, ask again later
  DeviceBusy,   // nothing sent because the device is marked busy: skipped, not failed
};

// A failure: its kind, to decide by, and its text, to print and send on.
class Error {
 public:
  template <class Text>
  requires std::is_constructible_v<std::string, Text&&>
  explicit Error(Text&& text) : text_(std::forward<Text>(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string text_;
};

// A failure on its way into a Result.
template <class E = Error>
struct Err {
  E error;
  template <class... U>
  requires std::is_constructible_v<E, U&&...>
  explicit Err(U&&... e) : error(std::forward<U>(e)...) {}
};
template <class E>
Err(E) -> Err<E>;
Err(const char*)->Err<Error>;
Err(std::string)->Err<Error>;
Err(std::string_view)->Err<Error>;
template <class Text>
Err(ErrorKind, Text) -> Err<Error>;

namespace detail {
[[noreturn]] inline void bad_access(const char* what) { throw std::logic_error(what); }
// An error's text for the exception of a misused Result.
template <class E>
std::string describe(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string>)
    return e;
  else if constexpr (requires {
                       { e.text() } -> std::convertible_to<std::string>;
                     })
    return e.text();
  else
    return "an error";
}
}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  Result(E e)  // NOLINT: an error of its own type says failure by itself
      requires(!std::is_same_v<E, std::string> && !std::is_same_v<E, T>)
      : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

  const E& error() const {
    if (ok()) detail::bad_access("Result::error() on a value");
    return std::get<1>(v_);
  }
  // The error, to fail a Result of another value type with (see DRIVER_TRY).
  Err<E> failure() const& { return Err<E>(error()); }
  Err<E> failure() && {
    if (ok()) detail::bad_access("Result::failure() on a value");
    return Err<E>(std::get<1>(std::move(v_)));
  }

 private:
  void check() const {
    if (!ok())
      throw std::logic_error("Result::value() on an error: " + detail::describe(std::get<1>(v_)));
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(Err<E> e) : err_(std::move(e.error)) {}  // NOLINT
  Result(E e)                                     // NOLINT: as above
      requires(!std::is_same_v<E, std::string>)
      : err_(std::move(e)) {}

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const E& error() const {
    if (ok()) detail::bad_access("Result::error() on a value");
    return *err_;
  }
  Err<E> failure() const& { return Err<E>(error()); }
  Err<E> failure() && {
    if (ok()) detail::bad_access("Result::failure() on a value");
    return Err<E>(std::move(*err_));
  }

 private:
  std::optional<E> err_;
};

inline Result<void> ok() { return {}; }

}  // namespace rt

// Passes a failure along: evaluates `expr` (a Result) once and, when it failed, returns its error
// from the enclosing function, whose Result has the same error type and any value type.
// DRIVER_CO_TRY is the same for a coroutine (co_return).
#define DRIVER_TRY(...)                                                 \
  do {                                                                  \
    if (auto&& driver_try_result_ = (__VA_ARGS__); !driver_try_result_) \
      return std::move(driver_try_result_).failure();                   \
  } while (0)
#define DRIVER_CO_TRY(...)                                              \
  do {                                                                  \
    if (auto&& driver_try_result_ = (__VA_ARGS__); !driver_try_result_) \
      co_return std::move(driver_try_result_).failure();                \
  } while (0)

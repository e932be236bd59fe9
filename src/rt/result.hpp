#pragma once
// A value or an error: the one way a fallible step answers in this service.
//
// The error is a text by default, kept exactly as the failing layer wrote it, since errors travel
// as text through the whole service. Layers with errors of their own shape (a decode error, a
// PulseAudio error, a gRPC status) name it: Result<T, proto::DecodeError>. Result<void> is a step
// that gives nothing back.
//
// A failure is made with Err: `return rt::Err("text");`, `return rt::Err(DecodeError{...});`.
// Errors of their own type (anything but a text, which could be mistaken for a value) also
// convert on their own. A caller that fails with the same error passes it along with
// DRIVER_TRY / DRIVER_CO_TRY below.
#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt {

// A failure on its way into a Result.
template <class E = std::string>
struct Err {
  E error;
  template <class U>
  requires std::is_constructible_v<E, U&&>
  explicit Err(U&& e) : error(std::forward<U>(e)) {}
};
template <class E>
Err(E) -> Err<E>;
Err(const char*)->Err<std::string>;
Err(std::string_view)->Err<std::string>;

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

template <class T, class E = std::string>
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

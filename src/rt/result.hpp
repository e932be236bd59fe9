#pragma once
// A value or an error text. Errors travel as text through the whole service, so the text is
// kept exactly as the failing layer wrote it.
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt {

struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}        // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    if (ok()) throw std::logic_error("Result::error() on a value");
    return std::get<1>(v_).text;
  }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

 private:
  void check() const {
    if (!ok()) throw std::logic_error("Result::value() on an error: " + std::get<1>(v_).text);
  }
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : err_(std::move(e.text)), failed_(true) {}  // NOLINT
  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const {
    if (ok()) throw std::logic_error("Result::error() on a value");
    return err_;
  }

 private:
  std::string err_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace rt

#pragma once
// A read-only record built on first access. Concurrent first callers wait for the one build;
// afterwards a read is a plain load. A build that fails is a defect of the program: the access
// throws, this time and every later time, without building again.
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "rt/result.hpp"

namespace zq_usb_detect {

template <class T>
class BuiltOnce {
 public:
  explicit BuiltOnce(std::function<rt::Result<T>()> build) : build_(std::move(build)) {}

  const T& get() {
    std::call_once(once_, [this] { built_.emplace(build_()); });
    if (!built_->ok())
      throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " +
                               built_->error().text());
    return built_->value();
  }

 private:
  std::function<rt::Result<T>()> build_;
  std::once_flag once_;
  std::optional<rt::Result<T>> built_;
};

}  // namespace zq_usb_detect

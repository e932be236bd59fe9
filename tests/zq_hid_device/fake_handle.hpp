#pragma once
// A scripted HID handle for the transport and device-object tests: records what goes out,
// answers feature reads with a set answer and a set count, queues input reports, fails on demand.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zq_hid_device/hid_backend.hpp"

struct FakeWire {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> features_sent, writes;
  std::vector<std::size_t> feature_gets;     // the length of each feature report asked for
  std::vector<std::uint8_t> feature_answer;  // copied after the report id byte
  int feature_count = -1;  // what get_feature_report returns (-1: the buffer size)
  std::deque<std::vector<std::uint8_t>> inputs;
  std::vector<int> read_timeouts;
  bool fail = false;
  std::optional<std::string> error = "Success";
  int calls = 0;
  bool closed = false;
};

class FakeHandle final : public zq_hid_device::HidHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeWire> w) : w_(std::move(w)) {}
  ~FakeHandle() override {
    std::lock_guard l(w_->mu);
    w_->closed = true;
  }
  int write(std::span<const std::uint8_t> d) override {
    std::lock_guard l(w_->mu);
    ++w_->calls;
    if (w_->fail) return -1;
    w_->writes.emplace_back(d.begin(), d.end());
    return static_cast<int>(d.size());
  }
  int read(std::span<std::uint8_t> b) override { return read_timeout(b, -1); }
  int read_timeout(std::span<std::uint8_t> b, int ms) override {
    std::lock_guard l(w_->mu);
    ++w_->calls;
    w_->read_timeouts.push_back(ms);
    if (w_->fail) return -1;
    if (w_->inputs.empty()) return 0;
    auto r = std::move(w_->inputs.front());
    w_->inputs.pop_front();
    std::size_t n = std::min(r.size(), b.size());
    std::copy_n(r.begin(), n, b.begin());
    return static_cast<int>(n);
  }
  int send_feature_report(std::span<const std::uint8_t> d) override {
    std::lock_guard l(w_->mu);
    ++w_->calls;
    if (w_->fail) return -1;
    w_->features_sent.emplace_back(d.begin(), d.end());
    return static_cast<int>(d.size());
  }
  int get_feature_report(std::span<std::uint8_t> b) override {
    std::lock_guard l(w_->mu);
    ++w_->calls;
    if (w_->fail) return -1;
    w_->feature_gets.push_back(b.size());
    for (std::size_t i = 0; i < w_->feature_answer.size() && i + 1 < b.size(); ++i)
      b[i + 1] = w_->feature_answer[i];
    return w_->feature_count < 0 ? static_cast<int>(b.size()) : w_->feature_count;
  }
  std::optional<std::string> error() override {
    std::lock_guard l(w_->mu);
    return w_->error;
  }

 private:
  std::shared_ptr<FakeWire> w_;
};

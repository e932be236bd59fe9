#pragma once
// Running coroutines from a test thread, running an upgrade and draining its progress stream,
// and test images.
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ble_upgrade/ble_upgrade.hpp"
#include "rt/runtime.hpp"

namespace ble_upgrade::testing {

template <class T>
T run(rt::Task<T> task) {
  auto f =
      boost::asio::co_spawn(rt::runtime().executor(), std::move(task), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("task hung");
  return f.get();
}

// Every item until the stream ends; `on_item` sees each as it arrives.
inline rt::Task<std::vector<OtaProgress>> drain(ProgressReceiver rx,
                                                std::function<void(const OtaProgress&)> on_item) {
  std::vector<OtaProgress> out;
  for (;;) {
    auto op = rx.recv();
    std::optional<OtaProgress> item = co_await std::move(op);
    if (!item) co_return out;
    if (on_item) on_item(*item);
    out.push_back(std::move(*item));
  }
}

inline std::vector<OtaProgress> drain_sync(ProgressReceiver rx,
                                           std::function<void(const OtaProgress&)> on_item = {}) {
  return run(drain(std::move(rx), std::move(on_item)));
}

// Runs an upgrade of `file` to its end; every progress item it sent, in order.
inline std::vector<OtaProgress> upgrade(const Bytes& file, const OtaConfig& config,
                                        std::function<void(const OtaProgress&)> on_item = {}) {
  auto [tx, rx] = rt::bounded_channel<OtaProgress>(OTA_PROGRESS_CAPACITY);
  rt::spawn("test upgrade", run_ota_upgrade(file, std::move(tx), config));
  return drain_sync(std::move(rx), std::move(on_item));
}

// A firmware file whose payload (after the unsent head) has `payload_len` varied bytes.
inline Bytes image(std::size_t payload_len) {
  Bytes f(OTA_PAYLOAD_OFFSET + payload_len, 0xEE);
  for (std::size_t i = 0; i < payload_len; ++i)
    f[OTA_PAYLOAD_OFFSET + i] = static_cast<std::uint8_t>(i * 7 + 3);
  return f;
}

inline OtaTimings fast_timings() {
  OtaTimings t;
  t.search_pass = std::chrono::milliseconds(5);
  t.answer_poll = std::chrono::milliseconds(1);
  t.search_limit = std::chrono::milliseconds(10000);
  t.answer_limit = std::chrono::milliseconds(10000);
  return t;
}

inline std::string prefixed(const std::string& text) {
  return std::string(OTA_ERROR_PREFIX) + text;
}

}  // namespace ble_upgrade::testing

#pragma once
// The Bluetooth LE central the upgrade runs on: adapters, scanning, peripherals with their
// advertised names, connect, service discovery, subscribe, a notification stream per
// peripheral, write without response. The calls block (a D-Bus round trip, or a connect that
// waits for the link), so the upgrade task runs them on the blocking pool; one object serves
// one upgrade run and is used by one caller at a time.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "rt/runtime.hpp"
#include "rt/wait_queue.hpp"

namespace ble_upgrade {

struct BleCharacteristic {
  std::string id;    // handle of the interface (a D-Bus object path for BlueZ)
  std::string uuid;  // 36-character lower-case text
};

struct BleService {
  std::string id;
  std::string uuid;
  std::vector<BleCharacteristic> characteristics;
};

struct PeripheralProperties {
  std::optional<std::string> local_name;
};

struct BlePeripheral {
  std::string id;
  std::optional<PeripheralProperties> properties;  // absent when the interface has no record
};

struct BleNotification {
  std::string uuid;  // the characteristic it came from
  std::vector<std::uint8_t> value;
};

std::string debug(const BleCharacteristic& c);
std::string debug(const BleService& s);

// The notifications of one peripheral, in arrival order. The interface pushes from its own
// thread and never waits; the stream ends once the interface closes it (the run's connection
// is released) and everything queued was read.
class NotificationStream {
 public:
  NotificationStream() : st_(std::make_shared<State>()) {}

  void push(BleNotification n) const {
    std::lock_guard l(st_->wq->mutex());
    if (st_->closed) return;
    st_->q.push_back(std::move(n));
    st_->wq->notify_all();
  }
  void close() const {
    std::lock_guard l(st_->wq->mutex());
    st_->closed = true;
    st_->wq->notify_all();
  }
  // The next notification; nullopt once closed and drained.
  rt::Task<std::optional<BleNotification>> next() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard l(st->wq->mutex());
        if (!st->q.empty()) {
          BleNotification n = std::move(st->q.front());
          st->q.pop_front();
          co_return std::optional<BleNotification>(std::move(n));
        }
        if (st->closed) co_return std::nullopt;
      }
      co_await st->wq->wait([s = st.get()] { return !s->q.empty() || s->closed; });
    }
  }

 private:
  struct State {
    std::shared_ptr<rt::detail::WaitQueue> wq = std::make_shared<rt::detail::WaitQueue>();
    std::deque<BleNotification> q;
    bool closed = false;
  };
  std::shared_ptr<State> st_;
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;
  // Possibly empty; an interface that is not there at all (no Bluetooth service) is an empty list.
  virtual rt::Result<std::vector<std::string>> adapters() = 0;
  // With a filter that admits every peripheral; discovery goes on in the background.
  virtual rt::Result<void> start_scan(const std::string& adapter) = 0;
  virtual rt::Result<void> stop_scan(const std::string& adapter) = 0;
  // Every peripheral discovered since the scan started, with its properties.
  virtual rt::Result<std::vector<BlePeripheral>> peripherals(const std::string& adapter) = 0;
  // Returns once connected; a peripheral that is connected already is fine.
  virtual rt::Result<void> connect(const std::string& peripheral) = 0;
  virtual rt::Result<void> discover_services(const std::string& peripheral) = 0;
  // What the last discovery found, in the interface's order.
  virtual std::vector<BleService> services(const std::string& peripheral) = 0;
  virtual rt::Result<void> subscribe(const std::string& peripheral, const BleCharacteristic& c) = 0;
  virtual rt::Result<NotificationStream> notifications(const std::string& peripheral) = 0;
  virtual rt::Result<void> write_without_response(const std::string& peripheral,
                                                  const BleCharacteristic& c,
                                                  std::vector<std::uint8_t> bytes) = 0;
};

}  // namespace ble_upgrade

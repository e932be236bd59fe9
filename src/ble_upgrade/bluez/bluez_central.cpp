/*
 * Carries out each BleCentral call as blocking D-Bus calls to BlueZ and hands out BlueZ object
 * paths as the ids that later calls take. Scanning and connecting come first; discover_services
 * then fills the list that services returns, and its characteristics are what subscribe and
 * write_without_response work on. Values travel the other way on a second thread, which runs the
 * connection's event loop and pushes them into the peripheral's NotificationStream. D-Bus errors
 * are caught in the methods and returned as results. One mutex guards the service lists and
 * streams; the proxy containers have no lock and depend on there being one caller at a time.
 */
#include "ble_upgrade/bluez/bluez_central.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <mutex>
#include <thread>

#include "rt/println.hpp"

namespace ble_upgrade {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter1 = "org.bluez.Adapter1";
constexpr const char* kDevice1 = "org.bluez.Device1";
constexpr const char* kService1 = "org.bluez.GattService1";
constexpr const char* kChar1 = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

using Dict = std::map<std::string, sdbus::Variant>;
using Managed = std::map<sdbus::ObjectPath, std::map<std::string, Dict>>;

std::string error_text(const sdbus::Error& e) {
  std::string msg = e.getMessage();
  if (msg.empty()) return e.getName();
  return msg + " (" + e.getName() + ")";
}

// A missing key and a value of another D-Bus type both give nullopt, so callers handle an unusable
// property like an absent one.
template <class T>
std::optional<T> prop(const Dict& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  try {
    return it->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The bus gives these errors when nobody owns the BlueZ name. Only adapters() turns them into an
// empty list; the other calls report them as errors.
bool is_absent_service(const sdbus::Error& e) {
  const auto& n = e.getName();
  return n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         n == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// 20000 ms becomes "20 s", while 1500 ms stays "1500 ms" because it is not a whole number of
// seconds.
std::string secs(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(BluezOptions o) : o_(std::move(o)) {
    try {
      conn_ = o_.bus_address.empty() ? sdbus::createSystemBusConnection()
                                     : sdbus::createSessionBusConnectionWithAddress(o_.bus_address);
    } catch (const sdbus::Error& e) {
      // A failed connection does not throw out of the constructor: the text is kept, no thread
      // starts, and later calls test conn_ and report the text.
      conn_error_ = error_text(e);
      conn_.reset();
      return;
    }
    // Our own thread for the connection's event loop (it delivers the notifications): the
    // library's own would end the process when the bus goes away. Here a lost bus only ends the
    // loop; calls then fail with the bus error and answer waits run into their limit.
    loop_ = std::thread([c = conn_.get()] {
      try {
        c->enterEventLoop();
      } catch (const sdbus::Error& e) {
        rt::println("bluetooth: bus connection lost: " + error_text(e));
      }
    });
  }

  // The order matters. The loop is joined first, so no handler runs while its proxy is destroyed
  // and the thread's raw connection pointer stays valid. The proxies go before the connection they
  // use. Closing the streams wakes their readers, who can still drain what was queued.
  ~BluezCentral() override {
    if (conn_) conn_->leaveEventLoop();
    if (loop_.joinable()) loop_.join();
    notify_proxies_.clear();
    write_proxies_.clear();
    for (auto& [_, s] : streams_) s.close();
    conn_.reset();
  }

  rt::Result<std::vector<std::string>> adapters() override {
    if (!conn_) {
      rt::println("bluetooth: no system bus: " + conn_error_);
      return std::vector<std::string>{};
    }
    Managed objs;
    try {
      objs = managed();
    } catch (const sdbus::Error& e) {
      if (is_absent_service(e)) {
        rt::println("bluetooth: no Bluetooth service on the system bus: " + error_text(e));
        return std::vector<std::string>{};
      }
      // Any other bus error is a real failure, unlike the two cases above that count as having no
      // adapter.
      return rt::Err(error_text(e));
    }
    std::vector<std::string> out;
    for (const auto& [path, ifaces] : objs) {
      if (ifaces.count(kAdapter1)) out.push_back(path);
    }
    return out;
  }

  rt::Result<void> start_scan(const std::string& adapter) override {
    return guarded([&] {
      auto p = proxy(adapter);
      // Low energy only, and nothing else filtered: every advertising peripheral is seen.
      Dict filter{{"Transport", sdbus::Variant(std::string("le"))}};
      // The filter is set before discovery starts. BlueZ ties both to the bus connection, not to
      // the proxy, so the scan outlives this temporary proxy.
      p->callMethod("SetDiscoveryFilter").onInterface(kAdapter1).withArguments(filter);
      p->callMethod("StartDiscovery").onInterface(kAdapter1);
    });
  }

  rt::Result<void> stop_scan(const std::string& adapter) override {
    return guarded([&] { proxy(adapter)->callMethod("StopDiscovery").onInterface(kAdapter1); });
  }

  rt::Result<std::vector<BlePeripheral>> peripherals(const std::string& adapter) override {
    std::vector<BlePeripheral> out;
    auto r = guarded([&] {
      for (const auto& [path, ifaces] : managed()) {
        auto dev = ifaces.find(kDevice1);
        if (dev == ifaces.end()) continue;
        const Dict& d = dev->second;
        auto owner = prop<sdbus::ObjectPath>(d, "Adapter");
        // The tree holds the devices of all adapters, so each one is matched by its Adapter
        // property.
        if (!owner || std::string(*owner) != adapter) continue;
        // A device BlueZ only remembers from earlier (no signal strength seen in this scan, not
        // connected) is not a discovered peripheral.
        if (!d.count("RSSI") && !prop<bool>(d, "Connected").value_or(false)) continue;
        PeripheralProperties props;
        // The advertised name only: Alias falls back to it but may be anything a user set.
        props.local_name = prop<std::string>(d, "Name");
        // A device without a Name is still listed, with local_name empty.
        out.push_back(BlePeripheral{path, props});
      }
    });
    DRIVER_TRY(r);
    return out;
  }

  // Handles errors itself instead of using guarded, because it must tell AlreadyConnected, which
  // counts as success, from the rest. A missing bus also ends up in this catch, since proxy()
  // throws.
  rt::Result<void> connect(const std::string& peripheral) override {
    try {
      proxy(peripheral)
          ->callMethod("Connect")
          .onInterface(kDevice1)
          .withTimeout(o_.connect_timeout);
    } catch (const sdbus::Error& e) {
      if (e.getName() != "org.bluez.Error.AlreadyConnected") return rt::Err(error_text(e));
    }
    return rt::ok();
  }

  rt::Result<void> discover_services(const std::string& peripheral) override {
    const auto deadline = std::chrono::steady_clock::now() + o_.resolve_timeout;
    try {
      auto p = proxy(peripheral);
      for (;;) {
        // The property is read before the deadline is tested, so even a zero timeout gets one
        // look, and services resolved during the last sleep still count.
        bool resolved = p->getProperty("ServicesResolved").onInterface(kDevice1).get<bool>();
        if (resolved) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          return rt::Err("the services of " + peripheral + " were not resolved within " +
                         secs(o_.resolve_timeout));
        }
        std::this_thread::sleep_for(o_.resolve_poll);
      }
      std::vector<BleService> found;
      // Services and characteristics come from this one snapshot, so both loops see the same state
      // of the tree.
      Managed objs = managed();
      for (const auto& [path, ifaces] : objs) {
        auto svc = ifaces.find(kService1);
        if (svc == ifaces.end()) continue;
        auto dev = prop<sdbus::ObjectPath>(svc->second, "Device");
        if (!dev || std::string(*dev) != peripheral) continue;
        BleService s{path, lower(prop<std::string>(svc->second, "UUID").value_or("")), {}};
        for (const auto& [cpath, cifaces] : objs) {
          auto chr = cifaces.find(kChar1);
          if (chr == cifaces.end()) continue;
          auto owner = prop<sdbus::ObjectPath>(chr->second, "Service");
          if (!owner || std::string(*owner) != std::string(path)) continue;
          s.characteristics.push_back(
              BleCharacteristic{cpath, lower(prop<std::string>(chr->second, "UUID").value_or(""))});
        }
        found.push_back(std::move(s));
      }
      // Locked only after the D-Bus work, so the event loop is not held up. A failed discovery
      // leaves the previous list in place.
      std::lock_guard l(m_);
      services_[peripheral] = std::move(found);
    } catch (const sdbus::Error& e) {
      return rt::Err(error_text(e));
    }
    return rt::ok();
  }

  std::vector<BleService> services(const std::string& peripheral) override {
    std::lock_guard l(m_);
    auto it = services_.find(peripheral);
    return it == services_.end() ? std::vector<BleService>{} : it->second;
  }

  rt::Result<void> subscribe(const std::string& peripheral, const BleCharacteristic& c) override {
    return guarded([&] {
      // The handler below captures a copy of the stream that shares its queue, so it needs no
      // access to this object.
      NotificationStream stream = stream_of(peripheral);
      auto p = sdbus::createProxy(*conn_, kBluez, c.id);
      std::string uuid = c.uuid;
      // Registered before StartNotify, so the first value cannot slip past.
      p->uponSignal("PropertiesChanged")
          .onInterface(kProperties)
          .call([stream, uuid](const std::string& iface, const Dict& changed,
                               const std::vector<std::string>&) {
            // The signal also reports other interfaces and properties, such as Notifying; only a
            // changed Value is a notification.
            if (iface != kChar1) return;
            auto v = prop<std::vector<std::uint8_t>>(changed, "Value");
            if (v) stream.push(BleNotification{uuid, std::move(*v)});
          });
      p->finishRegistration();
      p->callMethod("StartNotify").onInterface(kChar1);
      // Kept until destruction, because the signal registration ends with its proxy. If
      // StartNotify throws, the proxy and its handler are dropped here.
      notify_proxies_.push_back(std::move(p));
    });
  }

  rt::Result<NotificationStream> notifications(const std::string& peripheral) override {
    if (!conn_) return rt::Err("no bus connection: " + conn_error_);
    return stream_of(peripheral);
  }

  rt::Result<void> write_without_response(const std::string&, const BleCharacteristic& c,
                                          std::vector<std::uint8_t> bytes) override {
    return guarded([&] {
      // One proxy per characteristic is reused, as a transfer writes many packets. If creating it
      // throws, the entry stays null and the next write tries again.
      auto& p = write_proxies_[c.id];
      if (!p) p = sdbus::createProxy(*conn_, kBluez, c.id);
      // "command" selects the GATT write without response, so success means that BlueZ accepted
      // the bytes, not that the peripheral confirmed them.
      Dict opts{{"type", sdbus::Variant(std::string("command"))}};
      p->callMethod("WriteValue").onInterface(kChar1).withArguments(bytes, opts);
    });
  }

 private:
  // Turns only sdbus errors into results; other exceptions pass through.
  template <class F>
  rt::Result<void> guarded(F&& f) {
    if (!conn_) return rt::Err("no bus connection: " + conn_error_);
    try {
      f();
    } catch (const sdbus::Error& e) {
      return rt::Err(error_text(e));
    }
    return rt::ok();
  }

  // Throws when there is no connection, so callers must be inside guarded or their own try block.
  std::unique_ptr<sdbus::IProxy> proxy(const std::string& path) {
    if (!conn_)
      throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected",
                         "no bus connection: " + conn_error_);
    return sdbus::createProxy(*conn_, kBluez, path);
  }

  // Fetches the whole object tree in one round trip; the result is a snapshot that does not follow
  // later changes.
  Managed managed() {
    Managed objs;
    proxy("/")->callMethod("GetManagedObjects").onInterface(kObjectManager).storeResultsTo(objs);
    return objs;
  }

  NotificationStream stream_of(const std::string& peripheral) {
    std::lock_guard l(m_);
    // Creates the stream on first request, so notifications() and subscribe() may come in either
    // order and still share one queue.
    return streams_[peripheral];
  }

  BluezOptions o_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::thread loop_;
  std::string conn_error_;
  std::mutex m_;  // services_ and streams_
  std::map<std::string, std::vector<BleService>> services_;
  std::map<std::string, NotificationStream> streams_;
  std::vector<std::unique_ptr<sdbus::IProxy>> notify_proxies_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> write_proxies_;
};

}  // namespace

// Returns an object even when the bus cannot be reached; the failure shows in the calls made on
// it.
std::unique_ptr<BleCentral> make_bluez_central(BluezOptions options) {
  return std::make_unique<BluezCentral>(std::move(options));
}

}  // namespace ble_upgrade

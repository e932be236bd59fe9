/*
 * Starts a throwaway dbus-daemon and answers org.bluez calls on it from a single loop thread. The
 * client's calls drive everything: StartDiscovery queues the creation of the device objects,
 * Connect queues that of the GATT objects, and WriteValue feeds the keyboard model and turns its
 * answers into Value change signals. Delayed steps wait in a timer list that the loop runs between
 * batches of bus messages. D-Bus state belongs to the loop thread while it runs, so it needs no
 * lock; the log and the keyboards are also read by the test's thread and sit behind one mutex.
 */
#include "fake_bluez/fake_bluez.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace fake_bluez {

namespace {

constexpr const char* kAdapter1 = "org.bluez.Adapter1";
constexpr const char* kDevice1 = "org.bluez.Device1";
constexpr const char* kService1 = "org.bluez.GattService1";
constexpr const char* kChar1 = "org.bluez.GattCharacteristic1";
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kServiceUuid =
    "49535343-FE7D-4AE5-8FA9-9FAFD205E455";  // BlueZ may report upper case
constexpr const char* kWriteUuid = "49535343-8841-43f4-a8d4-ecbe34729bb3";
constexpr const char* kNotifyUuid = "49535343-1e4d-4bd9-ba61-23c647249616";
constexpr const char* kBatteryUuid = "0000180f-0000-1000-8000-00805f9b34fb";

using Dict = std::map<std::string, sdbus::Variant>;

// Gives the form that log entries carry and that tests must match exactly: the bytes BA 10 become
// "[ba, 10]", and an empty vector becomes "[]".
std::string hex(const Bytes& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += d[b[i] >> 4];
    out += d[b[i] & 0xF];
  }
  return out + "]";
}

}  // namespace

// ---- PrivateBus

PrivateBus::PrivateBus() {
  // Each early return below leaves pid_ at -1 and address_ empty, which ok() reports as failure.
  // dir_ is set as soon as the directory exists, so the destructor removes it even when the daemon
  // never came up.
  char tmpl[] = "/tmp/fbz.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  const std::string sock = dir_ + "/bus";
  {
    // The inner scope closes the stream, so the configuration is fully on disk before the daemon
    // reads it.
    std::ofstream conf(dir_ + "/bus.conf");
    conf
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << sock
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
  }
  // --fork returns once the socket listens.
  const std::string cmd = "dbus-daemon --config-file=" + dir_ +
                          "/bus.conf --fork --nopidfile --print-pid=1 > " + dir_ + "/pid 2> " +
                          dir_ + "/log";
  if (std::system(cmd.c_str()) != 0) return;
  std::ifstream pidf(dir_ + "/pid");
  long pid = -1;
  pidf >> pid;
  // Covers an empty or unreadable pid file too: a failed extraction leaves pid at 0 or -1, and
  // neither may reach kill(), where such values address groups of processes.
  if (pid <= 0) return;
  pid_ = static_cast<pid_t>(pid);
  address_ = "unix:path=" + sock;
}

void PrivateBus::stop() {
  // Only sends the signal and does not wait for the daemon to exit. Resetting pid_ afterwards
  // makes a second call, such as the destructor's, do nothing rather than signal a process that
  // has since taken the same id.
  if (pid_ > 0) kill(pid_, SIGTERM);
  pid_ = -1;
}

PrivateBus::~PrivateBus() {
  stop();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// ---- FakeBluez

struct FakeBluez::Impl {
  // State of one scripted peripheral. The object pointers double as presence flags: a null nt
  // means the notify characteristic is not on the bus. connects, writes and the keyboard's state
  // outlive a disconnect, while the link flags do not.
  struct Dev {
    FakePeripheral setup;
    OtaKeyboard kb;
    std::string path, svc_path, wr_path, nt_path;
    std::unique_ptr<sdbus::IObject> obj, svc, wr, nt;
    bool connected = false, resolved = false, notifying = false;
    int connects = 0;
    std::size_t writes = 0;
    Bytes value;
    std::string label() const { return setup.name.value_or(setup.address); }
  };
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };

  FakeBluezOptions o;
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IObject> root, adapter;
  // Handlers and timers capture Dev by reference, so each one is held by pointer and keeps its
  // address when the vector grows. The list is filled before the loop thread starts and does not
  // change after that.
  std::vector<std::unique_ptr<Dev>> devs;
  std::vector<Timer> timers;
  bool discovering = false, devices_made = false;
  std::atomic<bool> stop{false};
  mutable std::mutex m;  // log_ and every keyboard
  std::vector<std::string> log_;

  void log(std::string s) {
    // The mutex is not recursive, so log() must not be called while m is held.
    std::lock_guard l(m);
    log_.push_back(std::move(s));
  }
  void after(int ms, std::function<void()> fn) {
    timers.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn)});
  }
  // Runs the timers that are due and returns the milliseconds until the next one, or -1 when none
  // is left.
  int run_due() {
    auto now = std::chrono::steady_clock::now();
    int next = -1;
    for (std::size_t i = 0; i < timers.size();) {
      if (timers[i].at <= now) {
        // The callback is moved out and its entry erased before the call, because the callback may
        // add timers and so reallocate the vector. For the same reason the scan starts again from
        // the first entry afterwards.
        auto fn = std::move(timers[i].fn);
        timers.erase(timers.begin() + static_cast<long>(i));
        fn();
        now = std::chrono::steady_clock::now();
        i = 0;
        continue;
      }
      // The cast cuts off fractions, so one is added to avoid waking too early: 4.6 ms left gives
      // 5, not 4.
      int ms =
          static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(timers[i].at - now).count()) +
          1;
      next = next < 0 ? ms : std::min(next, ms);
      ++i;
    }
    return next;
  }

  void make_adapter() {
    adapter = sdbus::createObject(*conn, kAdapterPath);
    auto& a = *adapter;
    a.registerMethod("StartDiscovery").onInterface(kAdapter1).implementedAs([this] {
      log("StartDiscovery");
      // Set before the signal goes out, because the signal takes the new value from the property's
      // getter.
      discovering = true;
      adapter->emitPropertiesChangedSignal(kAdapter1, {"Discovering"});
      // Devices are created once, on the first discovery. They stay on the bus after
      // StopDiscovery, and a later StartDiscovery finds them there.
      if (!devices_made) {
        devices_made = true;
        // Even a delay of 0 goes through the timer list, so the method returns before the first
        // device appears.
        after(o.discover_delay_ms, [this] {
          for (auto& d : devs) make_device(*d);
        });
      }
    });
    a.registerMethod("StopDiscovery").onInterface(kAdapter1).implementedAs([this] {
      log("StopDiscovery");
      // Thrown before the state changes, so Discovering stays true, as a client would see after a
      // real failure.
      if (o.stop_discovery_fails)
        throw sdbus::Error("org.bluez.Error.Failed", "Discovery could not be stopped");
      if (!discovering) throw sdbus::Error("org.bluez.Error.Failed", "No discovery started");
      discovering = false;
      adapter->emitPropertiesChangedSignal(kAdapter1, {"Discovering"});
    });
    a.registerMethod("SetDiscoveryFilter")
        .onInterface(kAdapter1)
        .implementedAs([this](const Dict&) { log("SetDiscoveryFilter"); });
    a.registerProperty("Address").onInterface(kAdapter1).withGetter(
        [] { return std::string("00:AA:01:00:00:23"); });
    a.registerProperty("Powered").onInterface(kAdapter1).withGetter([] { return true; });
    a.registerProperty("Discovering").onInterface(kAdapter1).withGetter([this] {
      return discovering;
    });
    a.finishRegistration();
  }

  void make_device(Dev& d) {
    d.obj = sdbus::createObject(*conn, d.path);
    auto& o = *d.obj;
    o.registerMethod("Connect").onInterface(kDevice1).implementedAs([this, &d] {
      ++d.connects;
      log("Connect " + d.label());
      if (d.connected) {
        // A repeated Connect can reveal the notify characteristic and still fails with
        // AlreadyConnected. With notify_missing_connects at 1, the first call has connects = 1 and
        // 1 > 1 is false, so it is missing; the second call has 2 > 1 and creates it.
        if (!d.nt && d.setup.with_service && d.connects > d.setup.notify_missing_connects)
          make_notify(d);
        throw sdbus::Error("org.bluez.Error.AlreadyConnected", "Already Connected");
      }
      d.connected = true;
      d.obj->emitPropertiesChangedSignal(kDevice1, {"Connected"});
      // Connect returns with Connected already true but no GATT objects yet. They are created when
      // the timer fires, and only then does ServicesResolved turn true, so a client that waits for
      // it finds them in place.
      after(o_resolve(), [this, &d] {
        if (!d.connected) return;
        make_gatt(d);
        d.resolved = true;
        d.obj->emitPropertiesChangedSignal(kDevice1, {"ServicesResolved"});
      });
    });
    o.registerProperty("Address").onInterface(kDevice1).withGetter(
        [&d] { return d.setup.address; });
    if (d.setup.name)
      o.registerProperty("Name").onInterface(kDevice1).withGetter([&d] { return *d.setup.name; });
    // With neither an alias nor a name the property is not registered at all, so a client sees it
    // as absent rather than empty.
    if (auto alias = d.setup.alias ? d.setup.alias : d.setup.name) {
      o.registerProperty("Alias").onInterface(kDevice1).withGetter([a = *alias] { return a; });
    }
    o.registerProperty("Adapter").onInterface(kDevice1).withGetter(
        [] { return sdbus::ObjectPath(kAdapterPath); });
    o.registerProperty("Connected").onInterface(kDevice1).withGetter([&d] { return d.connected; });
    o.registerProperty("ServicesResolved").onInterface(kDevice1).withGetter([&d] {
      return d.resolved;
    });
    o.registerProperty("RSSI").onInterface(kDevice1).withGetter([] { return std::int16_t(-48); });
    o.finishRegistration();
    o.emitInterfacesAddedSignal({kDevice1});
  }
  // Needed because make_device has a local o, the device object, which hides the options member of
  // the same name.
  int o_resolve() const { return o.resolve_delay_ms; }

  void make_gatt(Dev& d) {
    d.svc = sdbus::createObject(*conn, d.svc_path);
    const std::string svc_uuid = d.setup.with_service ? kServiceUuid : kBatteryUuid;
    d.svc->registerProperty("UUID").onInterface(kService1).withGetter(
        [svc_uuid] { return svc_uuid; });
    d.svc->registerProperty("Primary").onInterface(kService1).withGetter([] { return true; });
    d.svc->registerProperty("Device").onInterface(kService1).withGetter(
        [&d] { return sdbus::ObjectPath(d.path); });
    d.svc->finishRegistration();
    d.svc->emitInterfacesAddedSignal({kService1});
    // Without the upgrade service the device still resolves, but offers one service with a
    // different UUID and no characteristics.
    if (!d.setup.with_service) return;

    d.wr = sdbus::createObject(*conn, d.wr_path);
    d.wr->registerMethod("WriteValue")
        .onInterface(kChar1)
        .implementedAs([this, &d](const Bytes& v, const Dict& opt) {
          // A missing type option counts as "request" and is refused. Only "command" passes, in
          // line with the write-without-response flag this characteristic reports.
          std::string type = "request";
          if (auto it = opt.find("type"); it != opt.end()) type = it->second.get<std::string>();
          if (type != "command")
            throw sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
          // Refused writes end here or above, before the log, the keyboard and the write count, so
          // none of those includes them.
          if (!d.connected) throw sdbus::Error("org.bluez.Error.NotConnected", "Not Connected");
          log("WriteValue " + hex(v));
          std::vector<Bytes> answers;
          {
            std::lock_guard l(m);
            answers = d.kb.on_write(v);
          }
          ++d.writes;
          for (auto& a : answers) {
            // The keyboard has already processed the write at this point; without StartNotify only
            // its answers are lost.
            if (!d.notifying) break;
            // The signal reads Value through its getter, so each answer is stored and sent before
            // the next one replaces it.
            d.value = a;
            d.nt->emitPropertiesChangedSignal(kChar1, {"Value"});
          }
          // writes is never reset, so the equality holds at most once, even across reconnects. A
          // setting of 0 never matches, because the count is already at least 1 here.
          if (d.setup.disconnect_after_writes && d.writes == *d.setup.disconnect_after_writes) {
            d.connected =
                false;  // later writes fail at once; the objects go once this method is done
            after(0, [this, &d] { disconnect(d); });
          }
        });
    d.wr->registerProperty("UUID").onInterface(kChar1).withGetter(
        [] { return std::string(kWriteUuid); });
    d.wr->registerProperty("Service").onInterface(kChar1).withGetter(
        [&d] { return sdbus::ObjectPath(d.svc_path); });
    d.wr->registerProperty("Flags").onInterface(kChar1).withGetter(
        [] { return std::vector<std::string>{"write-without-response"}; });
    d.wr->finishRegistration();
    d.wr->emitInterfacesAddedSignal({kChar1});
    // Uses the same threshold as Connect: with the default of 0 the characteristic is there from
    // the first connection.
    if (d.connects > d.setup.notify_missing_connects) make_notify(d);
  }

  void make_notify(Dev& d) {
    d.nt = sdbus::createObject(*conn, d.nt_path);
    d.nt->registerMethod("StartNotify").onInterface(kChar1).implementedAs([this, &d] {
      log("StartNotify");
      d.notifying = true;
    });
    d.nt->registerProperty("UUID").onInterface(kChar1).withGetter(
        [] { return std::string(kNotifyUuid); });
    d.nt->registerProperty("Service").onInterface(kChar1).withGetter(
        [&d] { return sdbus::ObjectPath(d.svc_path); });
    d.nt->registerProperty("Value").onInterface(kChar1).withGetter([&d] { return d.value; });
    d.nt->registerProperty("Flags").onInterface(kChar1).withGetter(
        [] { return std::vector<std::string>{"notify"}; });
    d.nt->finishRegistration();
    d.nt->emitInterfacesAddedSignal({kChar1});
  }

  void disconnect(Dev& d) {
    log("Disconnected " + d.label());
    // Characteristics go before the service that contains them. Each removal signal is sent
    // through the object itself, so it must come before the reset. nt may be null if it never
    // appeared.
    for (auto* c : {&d.nt, &d.wr}) {
      if (*c) {
        (*c)->emitInterfacesRemovedSignal({kChar1});
        c->reset();
      }
    }
    if (d.svc) {
      d.svc->emitInterfacesRemovedSignal({kService1});
      d.svc.reset();
    }
    // Cleared before the signal, which reads both properties. Clearing notifying means a client
    // must call StartNotify again after reconnecting.
    d.connected = d.resolved = d.notifying = false;
    d.obj->emitPropertiesChangedSignal(kDevice1, {"ServicesResolved", "Connected"});
  }
};

FakeBluez::FakeBluez(const std::string& bus_address, FakeBluezOptions options)
    : impl_(std::make_shared<Impl>()) {
  auto& im = *impl_;
  im.o = std::move(options);
  im.conn = sdbus::createSessionBusConnectionWithAddress(bus_address);
  im.conn->requestName("org.bluez");
  im.root = sdbus::createObject(*im.conn, "/");
  im.root->addObjectManager();
  im.root->finishRegistration();
  if (im.o.with_adapter) im.make_adapter();
  for (std::size_t i = 0; i < im.o.peripherals.size(); ++i) {
    auto d = std::make_unique<Impl::Dev>();
    d->setup = im.o.peripherals[i];
    d->kb = OtaKeyboard(d->setup.keyboard);
    std::string a = d->setup.address;
    // Object path elements allow only letters, digits and underscores, so the colons of the
    // address are replaced.
    for (auto& ch : a) {
      if (ch == ':') ch = '_';
    }
    d->path = std::string(kAdapterPath) + "/dev_" + a;
    d->svc_path = d->path + "/service000a";
    d->wr_path = d->svc_path + "/char000b";
    d->nt_path = d->svc_path + "/char000d";
    im.devs.push_back(std::move(d));
  }
  // Started last, when the name, the adapter and the device list are complete. The thread holds
  // its own reference to Impl.
  loop_ = std::thread([impl = impl_] {
    auto& im = *impl;
    while (!im.stop) {
      try {
        // Empties the queue of pending messages before the timers run, so a timer set by a handler
        // can fire in the same round.
        while (im.conn->processPendingRequest()) {}
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake bluez: %s\n",
                     e.what());  // the bus has gone: nothing more to serve
        return;
      }
      int tmo = im.run_due();
      auto pd = im.conn->getEventLoopPollData();
      int sd = pd.getPollTimeout();
      // A negative value means no deadline, so the smaller of the two counts only when both are
      // set: a timer in 6 ms and a bus timeout of -1 give 6.
      int wait = tmo < 0 ? sd : (sd < 0 ? tmo : std::min(sd, tmo));
      if (wait < 0 || wait > 10) wait = 10;  // look at the stop flag often
      pollfd p{pd.fd, static_cast<short>(pd.events), 0};
      poll(&p, 1, wait);
    }
  });
}

FakeBluez::~FakeBluez() {
  // The thread must have ended before anything is destroyed, since it uses these objects without a
  // lock. The objects then go before the connection they were created on.
  impl_->stop = true;
  loop_.join();
  auto& im = *impl_;
  for (auto& d : im.devs) {
    d->nt.reset();
    d->wr.reset();
    d->svc.reset();
    d->obj.reset();
  }
  im.adapter.reset();
  im.root.reset();
  im.conn.reset();
}

std::vector<std::string> FakeBluez::log() const {
  std::lock_guard l(impl_->m);
  return impl_->log_;
}

bool FakeBluez::logged(const std::string& entry) const {
  std::lock_guard l(impl_->m);
  for (const auto& e : impl_->log_) {
    if (e == entry) return true;
  }
  return false;
}

std::size_t FakeBluez::count(const std::string& prefix) const {
  std::lock_guard l(impl_->m);
  std::size_t n = 0;
  // rfind from position 0 matches only at the start of an entry, so "WriteValue" counts writes
  // whatever their bytes. An empty prefix counts the whole log.
  for (const auto& e : impl_->log_) n += e.rfind(prefix, 0) == 0;
  return n;
}

Bytes FakeBluez::received(std::size_t i) const {
  std::lock_guard l(impl_->m);
  // Copied while the lock is held, so the caller's bytes do not change under later writes. An
  // index past the last peripheral throws std::out_of_range.
  return impl_->devs.at(i)->kb.received();
}

std::vector<std::string> FakeBluez::problems(std::size_t i) const {
  std::lock_guard l(impl_->m);
  return impl_->devs.at(i)->kb.problems();
}

}  // namespace fake_bluez

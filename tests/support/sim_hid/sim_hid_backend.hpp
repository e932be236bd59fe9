#pragma once
// An in-process stand-in for the HID library: simulated hidraw nodes, each listed once per
// collection like hidraw does, with per-handle input queues, a firmware model behind feature and
// output reports, plug and unplug, failure injection, gates that hold a call inside the library
// (to prove the HID library lock serialises enumeration and opening) and a timestamped wire log.
//
// Thread-safe: tests plug, unplug and push input from any thread while the service's threads
// call the backend and its handles.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/sim_hid/firmware_model.hpp"
#include "zq_hid_device/hid_backend.hpp"

namespace sim_hid {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::function<std::chrono::nanoseconds()>;

struct SimCollection {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
};

// What is plugged: one node (one USB interface or one BLE device) and its collections, in the
// order the library lists them.
struct SimNodeSpec {
  SimNodeSpec() = default;
  SimNodeSpec(std::string path_, std::uint16_t vendor_id_, std::uint16_t product_id_,
              std::int32_t interface_number_, std::vector<SimCollection> collections_,
              std::optional<Bytes> report_descriptor_ = std::nullopt,
              std::shared_ptr<FirmwareModel> model_ = nullptr)
      : path(std::move(path_)),
        vendor_id(vendor_id_),
        product_id(product_id_),
        interface_number(interface_number_),
        collections(std::move(collections_)),
        report_descriptor(std::move(report_descriptor_)),
        model(std::move(model_)) {}

  std::string path;  // "/dev/hidraw3"
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::int32_t interface_number = -1;
  std::vector<SimCollection> collections;
  std::optional<Bytes> report_descriptor;  // nullopt: cannot be read
  std::shared_ptr<FirmwareModel> model;    // nullptr: a plain model that accepts everything
};

// The calls of the library and of its handles, for failure injection, gates and the wire log.
enum class SimOp { Init, Enumerate, Open, Write, Read, SendFeature, GetFeature };
const char* to_string(SimOp op);

// A failure to inject: the next `times` calls (-1: every call until cleared) fail with `text`
// (nullopt: the library gives no text).
struct SimFailure {
  std::optional<std::string> text;
  int times = 1;
};

// One exchange on a node's wire, in the order it happened.
struct WireEntry {
  std::chrono::nanoseconds at{};
  std::uint64_t handle = 0;  // which open handle (1, 2, ... per backend)
  SimOp op = SimOp::Write;   // Write, Read, SendFeature or GetFeature
  Bytes bytes;               // sent, or given back (Read, GetFeature: the bytes counted)
  int result = 0;            // the call's return value
};

// "87 01 00": bytes in upper-case hex, blank-separated.
std::string hex(std::span<const std::uint8_t> bytes);
// A wire entry's payload as tests compare it: without the report id (byte 0) and without
// trailing zeros ("F7", "8F 00 01").
std::string payload_text(const WireEntry& entry);

// Holds calls of one kind inside the library until released.
class SimGate {
 public:
  void arm();  // the next calls block inside until release()
  void release();
  // Waits until a call is held inside (false on time-out).
  bool wait_entered(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Called by the simulator.
  void pass();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  int inside_ = 0;
};

class SimHidBackend;
class SimHandle;

// The clock of the wire log, shared by the backend and its nodes (nodes and open handles may
// outlive the backend).
struct SimClock {
  std::chrono::nanoseconds now() const;
  mutable std::mutex m;
  Clock clock;  // empty: steady_clock
};

class SimNode : public InputSink, public std::enable_shared_from_this<SimNode> {
 public:
  SimNode(SimNodeSpec spec, std::shared_ptr<const SimClock> clock, std::string kernel_device = {});
  const SimNodeSpec& spec() const { return spec_; }
  const std::string& path() const { return spec_.path; }
  // Who the kernel would say is behind the node: a new one for every plug, also of the same
  // device on the same path.
  const std::string& kernel_device() const { return kernel_device_; }

  // An input report (byte 0 = report id) reaches every handle open on this node now, as on
  // hidraw. Returns how many handles got it.
  std::size_t push_input(Bytes report) override;
  std::size_t open_handles() const;
  bool plugged() const;
  // Waits until at least `n` reads on this node's handles are blocked waiting for input (false
  // on time-out), so a test knows a read loop is parked before it pushes or unplugs.
  bool wait_blocked_reads(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // While held, a read with a time-out started on this node waits for input or the unplug as if
  // it had none: a read loop stays inside its read for as long as a test needs, where the real
  // time-out would end that read at a moment the test cannot choose. Lifting the hold ends such
  // waits with nothing read.
  void hold_timed_reads(bool hold);

  void set_model(std::shared_ptr<FirmwareModel> model);
  // Fails the next calls of `op` on any handle of this node (Write, Read, SendFeature, GetFeature).
  void inject_failure(SimOp op, SimFailure failure);

  std::vector<WireEntry> wire_log() const;
  void clear_wire_log();

 private:
  friend class SimHandle;
  friend class SimHidBackend;
  struct HandleState;

  std::shared_ptr<HandleState> attach(std::uint64_t id);
  void detach(const std::shared_ptr<HandleState>& h);
  void unplug(std::string text);
  std::optional<SimFailure> take_failure(SimOp op);
  void log(std::uint64_t handle, SimOp op, Bytes bytes, int result);

  SimNodeSpec spec_;
  std::shared_ptr<const SimClock> clock_;
  const std::string kernel_device_;
  mutable std::mutex m_;
  bool plugged_ = true;
  std::string unplug_text_;
  std::condition_variable input_cv_;    // input arrived or the node went away
  std::condition_variable blocked_cv_;  // a read started waiting
  std::size_t blocked_reads_ = 0;
  bool hold_timed_reads_ = false;
  std::vector<std::shared_ptr<HandleState>> handles_;
  std::map<SimOp, SimFailure> failures_;
  std::vector<WireEntry> wire_;
  std::mutex model_m_;  // one report at a time through the model
};

class SimHidBackend final : public zq_hid_device::HidBackend {
 public:
  SimHidBackend();
  ~SimHidBackend() override;

  // Plugs a node; it is listed after the nodes already present unless set_order says otherwise.
  // A node already plugged at that path is unplugged first (its handles fail from then on).
  std::shared_ptr<SimNode> plug(SimNodeSpec spec);
  // Unplugs a node: it is no longer listed, and every call on its open handles fails with
  // `text` (blocked reads wake with -1).
  void unplug(const std::string& path, std::string text = "No such device");
  // Unplugs every node.
  void unplug_all(std::string text = "No such device");
  std::shared_ptr<SimNode> node(const std::string& path) const;
  // Nodes named here are listed first, in this order; the others follow in plug order.
  void set_order(std::vector<std::string> paths);

  void inject_failure(SimOp op, SimFailure failure);  // Init, Enumerate or Open
  SimGate& gate(SimOp op);                            // Init, Enumerate or Open
  void set_clock(Clock clock);
  std::chrono::nanoseconds now() const;

  // How many calls of `op` entered the library, and the most library calls (init, enumerate,
  // open) that were ever inside at once.
  int calls(SimOp op) const;
  int max_concurrent_calls() const;

  // zq_hid_device::HidBackend
  int init() override;
  rt::Result<std::vector<zq_hid_device::HidDeviceInfo>> enumerate(
      std::uint16_t vendor_id, std::uint16_t product_id) override;
  std::unique_ptr<zq_hid_device::HidHandle> open_path(const char* path) override;
  std::optional<std::string> global_error() override;
  std::optional<std::vector<std::uint8_t>> report_descriptor(const std::string& node_path) override;

 private:
  struct CallScope;
  std::optional<SimFailure> take_failure(SimOp op);
  void set_global_error(std::optional<std::string> text);

  mutable std::mutex m_;
  std::vector<std::shared_ptr<SimNode>> nodes_;  // plug order
  std::vector<std::string> order_;
  std::map<SimOp, SimFailure> failures_;
  std::map<SimOp, int> calls_;
  std::optional<std::string> global_error_ = "Success";
  int inside_ = 0;
  int max_inside_ = 0;
  std::uint64_t next_handle_ = 1;
  std::uint64_t plugs_ = 0;
  std::shared_ptr<SimClock> clock_ = std::make_shared<SimClock>();
  SimGate init_gate_, enumerate_gate_, open_gate_;
};

}  // namespace sim_hid

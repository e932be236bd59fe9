/*
 * Simulates a HID library in memory: the backend keeps the plugged nodes, lists them and opens
 * handles, and each handle passes reports to its node's firmware model. Input goes the other way,
 * from push_input into one queue per open handle, where reads wait for it. Failures, gates and a
 * replaceable clock let a test decide what fails, when a call proceeds and what time the log
 * shows. A node has two locks: model_m_ runs model calls one at a time and is taken before m_,
 * which guards queues, log and flags. m_ is released while a model runs, because the model may
 * push input.
 */
#include "tests/support/sim_hid/sim_hid_backend.hpp"

#include <algorithm>
#include <stdexcept>

namespace sim_hid {

using zq_hid_device::HidDeviceInfo;

const char* to_string(SimOp op) {
  switch (op) {
    case SimOp::Init: return "init";
    case SimOp::Enumerate: return "enumerate";
    case SimOp::Open: return "open";
    case SimOp::Write: return "write";
    case SimOp::Read: return "read";
    case SimOp::SendFeature: return "send_feature_report";
    case SimOp::GetFeature: return "get_feature_report";
  }
  return "?";
}

namespace {

// Takes one use of an injected failure, if any.
std::optional<SimFailure> take(std::map<SimOp, SimFailure>& failures, SimOp op) {
  // The failure is copied before the entry may be erased. A count of 2 fails two calls and then
  // disappears; a count of 0 or less stays until another failure replaces it.
  auto it = failures.find(op);
  if (it == failures.end()) return std::nullopt;
  SimFailure f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) failures.erase(it);
  return f;
}

constexpr const char* kNoText = "(could not get error message)";

}  // namespace

// Two upper-case digits for each byte with single spaces between, so 06 and A0 give "06 A0". Zeros
// at the end are kept, unlike in payload_text.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The logged bytes without the report id and without zero padding: 00 8F 00 00 gives "8F". The
// view points into entry.bytes, so nothing is copied before hex builds the string.
std::string payload_text(const WireEntry& entry) {
  std::span<const std::uint8_t> b(entry.bytes);
  if (!b.empty()) b = b.subspan(1);
  while (!b.empty() && b.back() == 0) b = b.first(b.size() - 1);
  return hex(b);
}

// ---- SimGate

void SimGate::arm() {
  std::lock_guard lock(m_);
  armed_ = true;
}

void SimGate::release() {
  std::lock_guard lock(m_);
  armed_ = false;
  cv_.notify_all();
}

// Returns true once a caller is held at the gate, or false when the timeout passes first. It lets
// a test know that a call is really inside before it acts.
bool SimGate::wait_entered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return inside_ > 0; });
}

// Goes straight through while the gate is not armed. Otherwise the caller is counted as inside and
// waits until release(). Both kinds of waiter share one condition variable, hence notify_all.
void SimGate::pass() {
  std::unique_lock lock(m_);
  if (!armed_) return;
  ++inside_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !armed_; });
  --inside_;
}

// ---- SimNode

struct SimNode::HandleState {
  std::uint64_t id = 0;
  std::deque<Bytes> input;
};

std::chrono::nanoseconds SimClock::now() const {
  Clock c;
  {
    std::lock_guard lock(m);
    // The function is copied and then called without the clock's lock, so it may take its time or
    // replace the clock itself. Without one, steady_clock is used.
    c = clock;
  }
  if (c) return c();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

SimNode::SimNode(SimNodeSpec spec, std::shared_ptr<const SimClock> clock, std::string kernel_device)
    : spec_(std::move(spec)), clock_(std::move(clock)), kernel_device_(std::move(kernel_device)) {
  // A node always has a model; the default one accepts reports and returns their full size.
  if (!spec_.model) spec_.model = std::make_shared<FirmwareModel>();
}

std::size_t SimNode::push_input(Bytes report) {
  std::lock_guard lock(m_);
  if (!plugged_) return 0;
  // Each open handle gets its own copy, so a read on one does not take the report from another.
  // With no handle open the report is dropped, not kept for a later open.
  for (auto& h : handles_) h->input.push_back(report);
  input_cv_.notify_all();
  return handles_.size();
}

std::size_t SimNode::open_handles() const {
  std::lock_guard lock(m_);
  return handles_.size();
}

bool SimNode::wait_blocked_reads(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return blocked_cv_.wait_for(lock, timeout, [&] { return blocked_reads_ >= n; });
}

// While held, a timed read waits for input or an unplug and ignores its timeout. Clearing the flag
// wakes such reads, and those without input return 0 as if timed out. A read that began its
// ordinary timed wait earlier keeps its timeout.
void SimNode::hold_timed_reads(bool hold) {
  std::lock_guard lock(m_);
  hold_timed_reads_ = hold;
  input_cv_.notify_all();
}

bool SimNode::plugged() const {
  std::lock_guard lock(m_);
  return plugged_;
}

void SimNode::set_model(std::shared_ptr<FirmwareModel> model) {
  // Waits for a model call in progress to finish, so a model is not swapped halfway through a
  // report. The order, model_m_ before m_, matches the one handles use and must stay that way to
  // prevent a deadlock.
  std::lock_guard model_lock(model_m_);
  std::lock_guard lock(m_);
  spec_.model = model ? std::move(model) : std::make_shared<FirmwareModel>();
}

void SimNode::inject_failure(SimOp op, SimFailure failure) {
  std::lock_guard lock(m_);
  failures_[op] = std::move(failure);
}

std::vector<WireEntry> SimNode::wire_log() const {
  std::lock_guard lock(m_);
  return wire_;
}

void SimNode::clear_wire_log() {
  std::lock_guard lock(m_);
  wire_.clear();
}

// A new handle starts with an empty queue and sees only input pushed after this point.
std::shared_ptr<SimNode::HandleState> SimNode::attach(std::uint64_t id) {
  auto h = std::make_shared<HandleState>();
  h->id = id;
  std::lock_guard lock(m_);
  handles_.push_back(h);
  return h;
}

void SimNode::detach(const std::shared_ptr<HandleState>& h) {
  std::lock_guard lock(m_);
  std::erase(handles_, h);
}

// Wakes every blocked read on the node; each finds plugged_ false and fails with this text.
// Handles stay attached, but their later calls fail too.
void SimNode::unplug(std::string text) {
  std::lock_guard lock(m_);
  plugged_ = false;
  unplug_text_ = std::move(text);
  input_cv_.notify_all();
}

// The caller must hold m_, as for log().
std::optional<SimFailure> SimNode::take_failure(SimOp op) { return take(failures_, op); }

// Reads the clock with m_ held, so a test's clock function must not call back into the node.
void SimNode::log(std::uint64_t handle, SimOp op, Bytes bytes, int result) {
  wire_.push_back(WireEntry{clock_->now(), handle, op, std::move(bytes), result});
}

// ---- SimHandle

class SimHandle final : public zq_hid_device::HidHandle {
 public:
  SimHandle(std::shared_ptr<SimNode> node, std::shared_ptr<SimNode::HandleState> state)
      : node_(std::move(node)), state_(std::move(state)) {}
  ~SimHandle() override { node_->detach(state_); }
  SimHandle(const SimHandle&) = delete;
  SimHandle& operator=(const SimHandle&) = delete;

  int write(std::span<const std::uint8_t> data) override {
    return to_model(SimOp::Write, data, [&](FirmwareModel& m) { return m.on_write(*node_, data); });
  }

  int send_feature_report(std::span<const std::uint8_t> data) override {
    return to_model(SimOp::SendFeature, data,
                    [&](FirmwareModel& m) { return m.on_send_feature_report(*node_, data); });
  }

  int get_feature_report(std::span<std::uint8_t> buf) override {
    // An injected failure is used up here even when the buffer would have been refused anyway.
    if (auto rc = check(SimOp::GetFeature)) return *rc;
    if (buf.empty()) return fail("get_feature_report: empty buffer");
    // Clears what the caller left after the report id, so stale bytes cannot pass for an answer
    // from a model that fills only part of the buffer.
    std::fill(buf.begin() + 1, buf.end(), std::uint8_t{0});
    int rc;
    {
      std::lock_guard model_lock(node_->model_m_);
      rc = model()->on_get_feature_report(*node_, buf);
    }
    // Keeps the log from reading past the buffer when a model claims more than fits; -1 passes
    // through unchanged.
    rc = std::min<int>(rc, static_cast<int>(buf.size()));
    std::lock_guard lock(node_->m_);
    node_->log(state_->id, SimOp::GetFeature,
               rc > 0 ? Bytes(buf.begin(), buf.begin() + rc) : Bytes{}, rc);
    if (rc < 0) error_ = "simulated device refused the feature report";
    return rc;
  }

  int read(std::span<std::uint8_t> buf) override { return read_timeout(buf, -1); }

  int read_timeout(std::span<std::uint8_t> buf, int milliseconds) override {
    std::unique_lock lock(node_->m_);
    if (!node_->plugged_) return fail_locked(node_->unplug_text_);
    // Checked only on entry: a failure injected while a read is already blocked hits the next
    // read.
    if (auto f = node_->take_failure(SimOp::Read)) return fail_locked(f->text);
    auto ready = [&] { return !state_->input.empty() || !node_->plugged_; };
    // A timeout of 0 only polls, and a read with input already queued does not wait; neither
    // counts as blocked.
    if (milliseconds != 0 && !ready()) {
      // Counted under the same lock that the wait releases, so once wait_blocked_reads sees the
      // read, a pushed report cannot be missed by it.
      ++node_->blocked_reads_;
      node_->blocked_cv_.notify_all();
      if (milliseconds < 0) {
        node_->input_cv_.wait(lock, ready);
      } else if (node_->hold_timed_reads_) {
        node_->input_cv_.wait(lock, [&] { return ready() || !node_->hold_timed_reads_; });
      } else {
        node_->input_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
      }
      --node_->blocked_reads_;
    }
    // An unplug during the wait wins over queued input: reports still in the queue are not handed
    // out.
    if (!node_->plugged_) return fail_locked(node_->unplug_text_);
    // A timeout gives 0 and leaves no log entry.
    if (state_->input.empty()) return 0;
    Bytes report = std::move(state_->input.front());
    state_->input.pop_front();
    // A report longer than the buffer is cut and its rest is lost, since the whole report has left
    // the queue. The log keeps just the part delivered.
    const std::size_t n = std::min(report.size(), buf.size());
    std::copy_n(report.begin(), n, buf.begin());
    report.resize(n);
    node_->log(state_->id, SimOp::Read, std::move(report), static_cast<int>(n));
    return static_cast<int>(n);
  }

  std::optional<std::string> error() override {
    std::lock_guard lock(node_->m_);
    return error_;
  }

 private:
  // Takes m_ only to copy the pointer, which keeps the model alive during the call without holding
  // that lock.
  std::shared_ptr<FirmwareModel> model() {
    std::lock_guard lock(node_->m_);
    return node_->spec_.model;
  }

  // nullopt when the call may go on; otherwise the failed call's return value.
  std::optional<int> check(SimOp op) {
    std::lock_guard lock(node_->m_);
    if (!node_->plugged_) return fail_locked(node_->unplug_text_);
    if (auto f = node_->take_failure(op)) return fail_locked(f->text);
    return std::nullopt;
  }

  // Shared path of write and send_feature_report: check for unplug or failure, run the model, then
  // log. Reports that the model refuses are logged with their negative result; those stopped by
  // check() never reach the model or the log.
  template <class Call>
  int to_model(SimOp op, std::span<const std::uint8_t> data, Call call) {
    if (auto rc = check(op)) return *rc;
    int rc;
    {
      std::lock_guard model_lock(node_->model_m_);
      rc = call(*model());
    }
    std::lock_guard lock(node_->m_);
    node_->log(state_->id, op, Bytes(data.begin(), data.end()), rc);
    if (rc < 0) error_ = "simulated device refused the report";
    return rc;
  }

  int fail(std::optional<std::string> text) {
    std::lock_guard lock(node_->m_);
    return fail_locked(std::move(text));
  }
  // The caller must hold the node's m_; fail() is the variant that takes it.
  int fail_locked(std::optional<std::string> text) {
    error_ = std::move(text);
    return -1;
  }

  std::shared_ptr<SimNode> node_;
  std::shared_ptr<SimNode::HandleState> state_;
  std::optional<std::string> error_ = "Success";  // guarded by the node's lock
};

// ---- SimHidBackend

struct SimHidBackend::CallScope {
  SimHidBackend& b;
  CallScope(SimHidBackend& backend, SimOp op, SimGate& gate) : b(backend) {
    {
      std::lock_guard lock(b.m_);
      ++b.calls_[op];
      b.max_inside_ = std::max(b.max_inside_, ++b.inside_);
    }
    gate.pass();
  }
  ~CallScope() {
    std::lock_guard lock(b.m_);
    --b.inside_;
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

SimHidBackend::SimHidBackend() = default;

SimHidBackend::~SimHidBackend() {
  init_gate_.release();
  enumerate_gate_.release();
  open_gate_.release();
}

std::shared_ptr<SimNode> SimHidBackend::plug(SimNodeSpec spec) {
  std::uint64_t plug_no;
  {
    std::lock_guard lock(m_);
    // Every plug gets a new number, even at a path used before, so a replugged device has a
    // different kernel device name.
    plug_no = ++plugs_;
  }
  auto node = std::make_shared<SimNode>(std::move(spec), clock_,
                                        "sim-hid-device." + std::to_string(plug_no));
  std::vector<std::shared_ptr<SimNode>> replaced;
  {
    std::lock_guard lock(m_);
    // A path belongs to one node at a time. Old nodes leave the list under the lock but are
    // unplugged after it is released, so m_ is not held while a node's lock is taken.
    for (const auto& n : nodes_)
      if (n->path() == node->path()) replaced.push_back(n);
    std::erase_if(nodes_, [&](const auto& n) { return n->path() == node->path(); });
    nodes_.push_back(node);
  }
  for (const auto& n : replaced) n->unplug("No such device");
  return node;
}

void SimHidBackend::unplug(const std::string& path, std::string text) {
  std::shared_ptr<SimNode> gone;
  {
    std::lock_guard lock(m_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(),
                           [&](const auto& n) { return n->path() == path; });
    if (it == nodes_.end()) return;
    gone = *it;
    // Removed from the list first, so new opens no longer find the node, and then unplugged to
    // fail the handles it has. An unknown path is ignored.
    nodes_.erase(it);
  }
  gone->unplug(std::move(text));
}

void SimHidBackend::unplug_all(std::string text) {
  std::vector<std::shared_ptr<SimNode>> gone;
  {
    std::lock_guard lock(m_);
    gone.swap(nodes_);
  }
  for (const auto& n : gone) n->unplug(text);
}

std::shared_ptr<SimNode> SimHidBackend::node(const std::string& path) const {
  std::lock_guard lock(m_);
  for (const auto& n : nodes_)
    if (n->path() == path) return n;
  return nullptr;
}

void SimHidBackend::set_order(std::vector<std::string> paths) {
  std::lock_guard lock(m_);
  order_ = std::move(paths);
}

void SimHidBackend::inject_failure(SimOp op, SimFailure failure) {
  // Failures of reads, writes and feature reports belong to a node and would never be taken from
  // this map, so they are rejected here.
  if (op != SimOp::Init && op != SimOp::Enumerate && op != SimOp::Open)
    throw std::invalid_argument(
        "library failures are for init, enumerate and open; use SimNode for the rest");
  std::lock_guard lock(m_);
  failures_[op] = std::move(failure);
}

SimGate& SimHidBackend::gate(SimOp op) {
  switch (op) {
    case SimOp::Init: return init_gate_;
    case SimOp::Enumerate: return enumerate_gate_;
    case SimOp::Open: return open_gate_;
    default: throw std::invalid_argument("gates are for init, enumerate and open");
  }
}

void SimHidBackend::set_clock(Clock clock) {
  // Nodes share this clock object, so the change also reaches those plugged earlier.
  std::lock_guard lock(clock_->m);
  clock_->clock = std::move(clock);
}

std::chrono::nanoseconds SimHidBackend::now() const { return clock_->now(); }

int SimHidBackend::calls(SimOp op) const {
  std::lock_guard lock(m_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int SimHidBackend::max_concurrent_calls() const {
  std::lock_guard lock(m_);
  return max_inside_;
}

std::optional<SimFailure> SimHidBackend::take_failure(SimOp op) {
  std::lock_guard lock(m_);
  return take(failures_, op);
}

void SimHidBackend::set_global_error(std::optional<std::string> text) {
  std::lock_guard lock(m_);
  global_error_ = std::move(text);
}

int SimHidBackend::init() {
  CallScope scope(*this, SimOp::Init, init_gate_);
  // Taken after the gate, so a failure injected while the call is held there still applies to it.
  if (auto f = take_failure(SimOp::Init)) {
    set_global_error(f->text);
    return -1;
  }
  return 0;
}

rt::Result<std::vector<HidDeviceInfo>> SimHidBackend::enumerate(std::uint16_t vendor_id,
                                                                std::uint16_t product_id) {
  CallScope scope(*this, SimOp::Enumerate, enumerate_gate_);
  if (auto f = take_failure(SimOp::Enumerate)) {
    set_global_error(f->text);
    return rt::Err(f->text.value_or(kNoText));
  }
  std::vector<std::shared_ptr<SimNode>> listed;
  {
    std::lock_guard lock(m_);
    // Nodes named in the set order come first, the others follow in plug order: with a, b, c
    // plugged and the order c, the list is c, a, b. Unknown paths are skipped and repeated ones
    // count once.
    for (const auto& path : order_)
      for (const auto& n : nodes_)
        if (n->path() == path && std::find(listed.begin(), listed.end(), n) == listed.end())
          listed.push_back(n);
    for (const auto& n : nodes_)
      if (std::find(listed.begin(), listed.end(), n) == listed.end()) listed.push_back(n);
  }
  std::vector<HidDeviceInfo> out;
  for (const auto& n : listed) {
    const SimNodeSpec& s = n->spec();
    // An id of 0 matches any device.
    if ((vendor_id != 0 && s.vendor_id != vendor_id) ||
        (product_id != 0 && s.product_id != product_id))
      continue;
    // One entry for each top-level collection, all with the same path; a node without collections
    // is not listed.
    for (const auto& c : s.collections)
      out.push_back(HidDeviceInfo{s.path, s.vendor_id, s.product_id, c.usage_page, c.usage,
                                  s.interface_number, n->kernel_device()});
  }
  // Finding nothing is still a successful, empty result; only the global error text tells of it.
  if (out.empty()) {
    set_global_error(vendor_id == 0 && product_id == 0
                         ? "No HID devices found in the system."
                         : "No HID devices with requested VID/PID found in the system.");
  } else {
    set_global_error("Success");
  }
  return out;
}

std::unique_ptr<zq_hid_device::HidHandle> SimHidBackend::open_path(const char* path) {
  CallScope scope(*this, SimOp::Open, open_gate_);
  if (auto f = take_failure(SimOp::Open)) {
    set_global_error(f->text);
    return nullptr;
  }
  // The lookup takes m_ itself, so it must come before the locked block below. path must not be
  // null, since it is turned into a string.
  auto n = node(path);
  if (!n) {
    set_global_error("Failed to open a device with path '" + std::string(path) +
                     "': No such file or directory");
    return nullptr;
  }
  std::uint64_t id;
  {
    std::lock_guard lock(m_);
    // Ids are unique across all nodes, so log entries of different handles can be told apart.
    id = next_handle_++;
    global_error_ = "Success";
  }
  return std::make_unique<SimHandle>(n, n->attach(id));
}

std::optional<std::string> SimHidBackend::global_error() {
  std::lock_guard lock(m_);
  return global_error_;
}

// Gives nullopt when no node is plugged at the path; no handle is needed, and the call is neither
// counted nor gated.
std::optional<std::vector<std::uint8_t>> SimHidBackend::report_descriptor(
    const std::string& node_path) {
  auto n = node(node_path);
  if (!n) return std::nullopt;
  return n->spec().report_descriptor;
}

}  // namespace sim_hid

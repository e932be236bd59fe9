/*
 * Turns text commands into changes to a simulated set of HID devices. start_sim_control installs
 * the simulator as the HID backend, plays the initial commands, then leaves a detached thread
 * feeding standard input to run(), which gives one answer per line. One process-wide Sim holds the
 * backend and the firmware models by node number; its mutex guards the two model maps. Each plug
 * command clears the node from the maps it does not fill, so a number has at most one model.
 */
#include "tests/service_builds/sim_control.hpp"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "rt/println.hpp"
#include "tests/support/sim_hid/models_keyboard.hpp"
#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "zq_hid_device/zq_hid.hpp"

namespace service_builds {
namespace {

using sim_hid::SimCollection;
using sim_hid::SimNodeSpec;

// Ids of the built-in device table: a wired or 2.4 GHz keyboard with its vendor interface, a
// boot-mode device, a receiver.
constexpr std::uint16_t kKeyboardVid = 0xF0C3, kKeyboardPid = 0x0401;
constexpr std::uint16_t kBootVid = 0xF0F1, kBootPid = 0x7001;
constexpr std::uint16_t kReceiverVid = 0xF0D0, kReceiverPid = 0x5001;

struct Sim {
  std::shared_ptr<sim_hid::SimHidBackend> backend = std::make_shared<sim_hid::SimHidBackend>();
  std::mutex mu;
  // Keyed by the node number as typed, so "1" and "01" are different nodes, just as their paths
  // differ.
  std::map<std::string, std::shared_ptr<sim_hid::KeyboardModel>> keyboards;
  std::map<std::string, std::shared_ptr<sim_hid::ReceiverModel>> receivers;
};

Sim& sim() {
  static Sim* const s = new Sim;  // lives as long as the process's device threads
  return *s;
}

std::string node_path(const std::string& n) { return "/dev/hidraw" + n; }

// Consumes the rest of the line. No bytes at all still counts as success, so the caller checks for
// an empty result; on failure `out` may hold the bytes read so far.
bool parse_hex(std::istringstream& in, std::vector<std::uint8_t>& out) {
  std::string tok;
  while (in >> tok) {
    std::size_t used = 0;
    unsigned long v = 0;
    try {
      v = std::stoul(tok, &used, 16);
    } catch (...) {
      return false;
    }
    // stoul stops at the first character that is not hex: "1g" uses one of two characters and is
    // refused, and "100" is refused as more than a byte.
    if (used != tok.size() || v > 0xFF) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

bool parse_op(const std::string& s, sim_hid::SimOp& op) {
  static const std::map<std::string, sim_hid::SimOp> ops{
      {"write", sim_hid::SimOp::Write},
      {"read", sim_hid::SimOp::Read},
      {"send_feature", sim_hid::SimOp::SendFeature},
      {"get_feature", sim_hid::SimOp::GetFeature}};
  auto it = ops.find(s);
  // Leaves `op` unset, so callers must check the result before using it.
  if (it == ops.end()) return false;
  op = it->second;
  return true;
}

// Runs one command; the answer line's text after "sim ".
std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, n;
  in >> cmd >> n;
  if (cmd.empty()) return "err empty command";
  if (n.empty()) return "err " + cmd + ": no node number";
  Sim& s = sim();
  const std::string path = node_path(n);
  if (cmd == "keyboard" || cmd == "keyboard24") {
    sim_hid::KeyboardModel::Config c;
    c.is_24g = cmd == "keyboard24";
    auto model = std::make_shared<sim_hid::KeyboardModel>(c);
    {
      // The model is recorded before the node is plugged, so `frames` can find it as soon as the
      // device appears. Map and node share the one object, and the lock is dropped before calling
      // the backend.
      std::lock_guard l(s.mu);
      s.receivers.erase(n);
      s.keyboards[n] = model;
    }
    s.backend->plug(SimNodeSpec{
        path, kKeyboardVid, kKeyboardPid, 2, {SimCollection{0xFFFF, 2}}, std::nullopt, model});
  } else if (cmd == "vendor" || cmd == "boot") {
    {
      std::lock_guard l(s.mu);  // a node plugged again is a new device: no firmware model now
      s.keyboards.erase(n);
      s.receivers.erase(n);
    }
    if (cmd == "vendor")
      s.backend->plug(SimNodeSpec{path, kKeyboardVid, kKeyboardPid, 1, {SimCollection{0xFFFF, 1}}});
    else
      s.backend->plug(SimNodeSpec{path, kBootVid, kBootPid, -1, {SimCollection{0xFF01, 1}}});
  } else if (cmd == "receiver") {
    auto model = std::make_shared<sim_hid::ReceiverModel>(sim_hid::ReceiverModel::Config{});
    {
      std::lock_guard l(s.mu);
      s.keyboards.erase(n);
      s.receivers[n] = model;
    }
    s.backend->plug(SimNodeSpec{
        path, kReceiverVid, kReceiverPid, 2, {SimCollection{0xFFFF, 2}}, std::nullopt, model});
  } else if (cmd == "unplug") {
    // The model stays in its map, so `frames` still answers for an unplugged node until its number
    // is plugged again as something else.
    s.backend->unplug(path);
  } else if (cmd == "key") {
    std::vector<std::uint8_t> report;
    if (!parse_hex(in, report) || report.empty()) return "err " + line + ": bad report bytes";
    auto node = s.backend->node(path);
    if (!node) return "err " + line + ": no such node";
    node->push_input(std::move(report));
  } else if (cmd == "fail") {
    std::string op_name, text;
    in >> op_name;
    // Takes the rest of the line, so the failure text may contain spaces; left out, it becomes
    // nullopt below.
    std::getline(in >> std::ws, text);
    // "send_feature*": every such call fails until the node is unplugged, so the call a test
    // makes meets the failure even when the device's own traffic comes first.
    int times = 1;
    if (!op_name.empty() && op_name.back() == '*') {
      // The star must go before the lookup, as the table holds bare names.
      op_name.pop_back();
      times = -1;
    }
    sim_hid::SimOp op;
    if (!parse_op(op_name, op)) return "err " + line + ": unknown operation";
    auto node = s.backend->node(path);
    if (!node) return "err " + line + ": no such node";
    node->inject_failure(
        op, sim_hid::SimFailure{text.empty() ? std::optional<std::string>() : text, times});
  } else if (cmd == "frames") {
    std::vector<std::vector<std::uint8_t>> frames;
    {
      // Held while the frames are copied out; the text is built after the lock is released.
      std::lock_guard l(s.mu);
      if (auto k = s.keyboards.find(n); k != s.keyboards.end())
        frames = k->second->frames();
      else if (auto r = s.receivers.find(n); r != s.receivers.end())
        frames = r->second->frames();
      else
        return "err " + line + ": no firmware model";
    }
    // Two frames read "frames 1: A | B", none just "frames 1:".
    std::string out = "frames " + n + ":";
    for (std::size_t i = 0; i < frames.size(); ++i)
      out += (i ? " | " : " ") + sim_hid::hex_frame(frames[i]);
    return out;
  } else {
    return "err " + line + ": unknown command";
  }
  return "ok " + line;
}

}  // namespace

void start_sim_control(const std::vector<std::string>& initial) {
  // Comes before the initial commands, which run here on the calling thread, so those devices are
  // present on return and ahead of any line from standard input.
  zq_hid_device::install_hid_backend(sim().backend);
  for (const std::string& line : initial) rt::println("sim " + run(line));
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Lines ending in CR LF keep the CR after getline, and it would otherwise be echoed in the
      // answer or stick to the last word.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      rt::println("sim " + run(line));
    }
  }).detach();
}

}  // namespace service_builds

#pragma once
// A simulated kernel under the unchanged hidapi hidraw backend and libudev: the sysfs entries of
// plugged HID devices in the private /sys of this process (see enter_simulated_kernel), and the
// hidraw nodes behind /dev/hidrawN, served to the preloaded node library over a unix socket.
//
// What it models of the kernel (drivers/hid/hidraw.c, hid-core, usbhid):
// - sysfs: the hidraw class entry with DEVNAME, MAJOR and MINOR (uevent, dev) and its device
//   link to the hid parent, named BBBB:VVVV:PPPP.NNNN with NNNN one more for every HID device
//   added (never reused), with HID_ID,
//   HID_NAME, HID_UNIQ, HID_PHYS and report_descriptor, and for USB the interface
//   (bInterfaceNumber) and device (manufacturer, product, serial, bcdDevice) above it; Bluetooth
//   devices hang under the uhid misc device; /sys/dev/char/MAJ:MIN;
// - node numbers: the lowest number whose node is neither present nor still open;
// - open: ENOENT for a node that is not present, EACCES where access is denied;
// - input: one report per read, as the device sent it (report id first when numbered); reports
//   with an id the descriptor does not declare as input are dropped by the HID core; each open
//   file queues at most 64 reports and drops newer ones while full;
// - write (output report) and the feature ioctls: EINVAL below 2 bytes or above 16384, ENODEV
//   once the device is gone, the count the device took, a stall (EPIPE) or EIO (Bluetooth) when
//   the firmware refuses; GFEATURE gives what the firmware answers, at most the asked length;
//   a feature ioctl's length is its request's 14-bit size field, as hidraw reads it;
//   HIDIOCGRDESCSIZE, HIDIOCGRDESC, HIDIOCGRAWINFO, HIDIOCGRAWNAME/PHYS/UNIQ;
// - unplug: the sysfs entries and the node go at once; open files see poll report an error and
//   a hang-up, reads give the queued reports then EIO, writes and ioctls ENODEV; the number is
//   reused only after the last open file of the old node is closed.
// Not modelled: hid-core's refusal of a descriptor it cannot parse (a report size above 256
// bits, a count above 12,288, a report longer than 16,383 bytes, report id 0: the kernel makes
// no node for such a device; here it is served as written, so that a reader of descriptors can
// be tried on any numbers); HIDIOCGINPUT/SINPUT/GOUTPUT/SOUTPUT and HIDIOCREVOKE (EINVAL); select and
// epoll on a node (only poll and ppoll give hidraw's events); a dup'ed descriptor (it reads, but
// its writes and ioctls are not served); netlink uevents and /run/udev (libudev needs neither);
// the time real transfers take (a write never times out); real permission checks (a test
// denies access to a node, whatever its mode).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hidraw_kernel/descriptors.hpp"

namespace hidraw_sim {

struct KernelState;

// One exchange on a node, in the order it happened.
struct WireEntry {
  enum Kind { SetFeature, GetFeature, Write, Input };
  Kind kind = Write;
  Bytes bytes;     // as written, as given back (GetFeature), or the input report
  int result = 0;  // the call's result, or how many open files an input report reached
  int error = 0;   // errno of a failed call
};

class Node final : public sim_hid::InputSink {
 public:
  Node(std::shared_ptr<KernelState> k, int minor, DeviceSpec device, InterfaceSpec interface);
  int minor() const { return minor_; }
  std::string path() const { return "/dev/hidraw" + std::to_string(minor_); }
  const DeviceSpec& device() const { return device_; }
  const InterfaceSpec& interface() const { return interface_; }
  const ReportLayout& layout() const { return layout_; }

  // Sends an input report to every file open on the node now.
  std::size_t push_input(Bytes report) override;

  bool present() const;
  std::size_t open_files() const;
  // Waits until `n` files are open on the node (false on time-out).
  bool wait_open_files(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Opens fail with EACCES, as for a user the node's mode and owner shut out; stat shows them.
  void deny_access(bool deny, std::uint32_t mode = 0600, std::uint32_t uid = 0,
                   std::uint32_t gid = 0);
  std::vector<WireEntry> wire() const;
  void clear_wire();

 private:
  friend class HidrawKernel;
  friend struct KernelState;
  void log(WireEntry e);
  std::shared_ptr<KernelState> k_;
  const int minor_;
  const DeviceSpec device_;
  const InterfaceSpec interface_;
  const ReportLayout layout_;
  // Guarded by the kernel's lock:
  bool present_ = true;
  bool denied_ = false;
  std::uint32_t mode_ = 0600, uid_ = 0, gid_ = 0;
  std::string phys_;  // set when plugged
  std::vector<WireEntry> wire_;
};

// A plugged device: its nodes in interface order.
struct Plugged {
  int id = 0;
  std::vector<std::shared_ptr<Node>> nodes;
  const std::shared_ptr<Node>& node(std::size_t interface_index = 0) const {
    return nodes.at(interface_index);
  }
};

class HidrawKernel {
 public:
  // Serves the socket named by SIM_HIDRAW_SOCKET; /sys must be this process's private tmpfs
  // (enter_simulated_kernel). One kernel at a time per process.
  HidrawKernel();
  ~HidrawKernel();  // unplugs what is left and stops serving
  HidrawKernel(const HidrawKernel&) = delete;
  HidrawKernel& operator=(const HidrawKernel&) = delete;

  Plugged plug(DeviceSpec spec);
  void unplug(const Plugged& device);
  void unplug_all();
  // Files open on any node, present or gone.
  std::size_t open_files() const;
  // A node that is present or still open; nullptr for a free number.
  std::shared_ptr<Node> node(int minor) const;
  // Waits until the number is free: unplugged and every file of it closed.
  bool wait_released(int minor, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();
  std::shared_ptr<KernelState> k_;
  std::thread server_;
};

}  // namespace hidraw_sim

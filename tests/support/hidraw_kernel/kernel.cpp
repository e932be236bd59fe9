/*
 * Plays the Linux hidraw driver for a test: it lays out devices as a sysfs tree under /sys and
 * serves the files opened on them over a Unix socket. An open file is a pair of connections: Open
 * creates the handle on the data connection, which carries input reports out and acks back, and
 * Attach then adds the control connection, which carries writes and ioctls. One server thread
 * takes these requests and passes reports to the node's firmware model, while other threads plug,
 * unplug and push input. They share one KernelState, guarded by its mutex, which must not be held
 * while a model runs. A node number stays taken until the device is gone and its last file is
 * closed.
 */
#include "tests/support/hidraw_kernel/kernel.hpp"

#include <errno.h>
#include <linux/hidraw.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "tests/support/hidraw_kernel/protocol.hpp"

namespace hidraw_sim {

namespace fs = std::filesystem;

namespace {

constexpr int kMinors = 64;  // HIDRAW_MAX_DEVICES
constexpr int kQueue = 64;   // HIDRAW_BUFFER_SIZE: reports queued per open file
const fs::path kSys = "/sys";
const char* const kUsbRoot = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
const char* const kUhid = "/sys/devices/virtual/misc/uhid";
const char* const kBluetoothAdapter = "00:1a:7d:da:71:13";
// The number in a HID device's name (BBBB:VVVV:PPPP.NNNN): one more for every HID device added
// since boot, never reused; for the process here, as the kernel's for the machine.
std::atomic<int> hid_sequence{0};

// Text beyond 511 characters is cut by the buffer. Arguments pass through C varargs, so a
// std::string has to be given as c_str().
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// Replaces the whole content. A missing parent directory fails the open and so throws, which is
// why callers create directories first.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void write_bytes(const fs::path& p, const Bytes& b) {
  write_file(p, std::string(b.begin(), b.end()));
}

// Relative, as sysfs writes its links.
void link(const fs::path& target, const fs::path& at) {
  // For example /sys/class/misc linked at /sys/devices/virtual/misc/uhid/subsystem becomes
  // ../../../../class/misc. The path is worked out from the text alone, so the target need not
  // exist yet, but an entry already at `at` makes this throw.
  fs::create_symlink(target.lexically_relative(at.parent_path()), at);
}

// Guards the constructor's first write: a real sysfs has another magic number, and a failing
// statfs counts as no tmpfs.
bool on_tmpfs(const fs::path& p) {
  struct statfs st {};
  return ::statfs(p.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

}  // namespace

// One open file. It shares ownership of its node, so the node outlives an unplug for as long as
// the file is open. The descriptors stay -1 until Open sets data_fd and Attach sets ctl_fd.
struct Handle {
  std::uint32_t id = 0;
  std::shared_ptr<Node> node;
  int data_fd = -1;
  int ctl_fd = -1;
  int queued = 0;        // reports sent and not yet read
  bool hung_up = false;  // the device went away while the file was open
};

// State shared by the kernel object, its nodes and the server thread. Besides the maps, mu guards
// the nodes' own changing fields, such as present_, wire_ and the access fields. The epoll,
// listening and wake descriptors are set before the server thread starts, so it reads them without
// the lock.
struct KernelState {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<int, std::shared_ptr<Node>> nodes;  // present or still open
  std::map<std::uint32_t, std::shared_ptr<Handle>> handles;
  // A connection starts as Pending; a successful Open makes it Data and a successful Attach makes
  // it Control. Stat leaves it Pending, so the same connection can ask again.
  enum class ConnKind { Pending, Data, Control };
  struct Conn {
    ConnKind kind = ConnKind::Pending;
    std::uint32_t handle = 0;
  };
  std::map<int, Conn> conns;
  struct DeviceRecord {
    std::vector<std::shared_ptr<Node>> nodes;
    fs::path dir;  // removed on unplug
    // Ports count from 1; 0 marks a Bluetooth device, for which erasing the port on unplug does
    // nothing.
    int usb_port = 0;
  };
  std::map<int, DeviceRecord> devices;
  std::set<int> usb_ports;
  int next_device = 1;
  std::uint32_t next_handle = 1;
  int epfd = -1, listen_fd = -1, wake_fd = -1;
  bool stopping = false;

  // Under mu.
  std::size_t open_files(const Node* n) const {
    std::size_t c = 0;
    for (const auto& [id, h] : handles) c += h->node.get() == n;
    return c;
  }
  // Called both on unplug and on release, so whichever comes last frees the number. Dropping the
  // node earlier would let a new device take a number that an open file still refers to.
  void forget_if_released(int minor) {
    auto it = nodes.find(minor);
    if (it != nodes.end() && !it->second->present_ && open_files(it->second.get()) == 0)
      nodes.erase(it);
  }
  void close_conn(int fd) {
    // Removal from epoll needs the descriptor still open, so it precedes the close. For a data
    // connection already taken out by unplug this call fails, and that is ignored.
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  }
  // The file is closed: both its connections go, and the node number may be free again.
  void release(std::uint32_t id) {
    auto it = handles.find(id);
    if (it == handles.end()) return;
    // The copy keeps the handle alive past the erase, and the erase comes before
    // forget_if_released so that this file no longer counts as open on its node.
    auto h = it->second;
    handles.erase(it);
    if (h->data_fd >= 0) close_conn(h->data_fd);
    if (h->ctl_fd >= 0) close_conn(h->ctl_fd);
    forget_if_released(h->node->minor());
    changed.notify_all();
  }
};

// ---------------------------------------------------------------- Node

Node::Node(std::shared_ptr<KernelState> k, int minor, DeviceSpec device, InterfaceSpec interface)
    : k_(std::move(k)),
      minor_(minor),
      device_(std::move(device)),
      interface_(std::move(interface)),
      layout_(report_layout(interface_.descriptor)) {}

// Sends one report to the files open on this node and returns how many got it. A missing device or
// an empty report gives 0 and leaves no wire entry; a report with an undeclared id gives 0 but is
// logged.
std::size_t Node::push_input(Bytes report) {
  std::lock_guard lock(k_->mu);
  if (!present_ || report.empty()) return 0;
  // The HID core passes on only reports its descriptor declares.
  if (layout_.numbered && !ReportLayout::find(layout_.input, report[0])) {
    wire_.push_back(WireEntry{WireEntry::Input, report, 0, 0});
    return 0;
  }
  int reached = 0;
  for (auto& [id, h] : k_->handles) {
    // A full queue drops the report for that file alone. With 64 reports unread the 65th is
    // skipped, and sending resumes once an ack brings the count down.
    if (h->node.get() != this || h->data_fd < 0 || h->queued >= kQueue) continue;
    // The lock is held here, so a blocking send would stall the server thread as well. The socket
    // keeps message boundaries, so one send is one report, and MSG_NOSIGNAL turns a closed peer
    // into an error instead of SIGPIPE.
    if (::send(h->data_fd, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
        static_cast<ssize_t>(report.size())) {
      ++h->queued;
      ++reached;
    }
  }
  // Logged after the loop, since the move empties the report that the sends read from.
  wire_.push_back(WireEntry{WireEntry::Input, std::move(report), reached, 0});
  return static_cast<std::size_t>(reached);
}

bool Node::present() const {
  std::lock_guard lock(k_->mu);
  return present_;
}

std::size_t Node::open_files() const {
  std::lock_guard lock(k_->mu);
  return k_->open_files(this);
}

bool Node::wait_open_files(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(k_->mu);
  // The wait gives up the lock, so the server thread can go on handling opens and closes. A count
  // that already matches returns at once; a timeout returns false.
  return k_->changed.wait_for(lock, timeout, [&] { return k_->open_files(this) == n; });
}

void Node::deny_access(bool deny, std::uint32_t mode, std::uint32_t uid, std::uint32_t gid) {
  std::lock_guard lock(k_->mu);
  // Denial makes a later Open fail with EACCES; files already open go on working. Mode, uid and
  // gid are just reported by Open and Stat, with no check made against them.
  denied_ = deny;
  mode_ = mode;
  uid_ = uid;
  gid_ = gid;
}

std::vector<WireEntry> Node::wire() const {
  std::lock_guard lock(k_->mu);
  return wire_;
}

void Node::clear_wire() {
  std::lock_guard lock(k_->mu);
  wire_.clear();
}

// ---------------------------------------------------------------- requests

namespace {

// A negative ret means failure with the errno in err; otherwise ret is the call's result and data
// follows it to the client.
struct Answer {
  int ret = 0;
  int err = 0;
  Bytes data;
};

Answer error(int err) { return Answer{-1, err, {}}; }

std::string hid_name(const DeviceSpec& d) {
  if (d.bus == Bus::Bluetooth || d.manufacturer.empty()) return d.product;
  if (d.product.empty()) return d.manufacturer;
  return d.manufacturer + " " + d.product;
}

std::string hid_phys(const DeviceSpec& d, int usb_port, int interface) {
  if (d.bus == Bus::Bluetooth) return kBluetoothAdapter;
  // Port 2, interface 1 gives usb-0000:00:14.0-2/input1.
  return fmt("usb-0000:00:14.0-%d/input%d", usb_port, interface);
}

Answer text_ioctl(const std::string& s, unsigned size) {
  // The length counts the terminating zero. "abc" with size 256 gives 4 bytes and returns 4; with
  // size 2 it gives "ab" without a terminator and returns 2.
  const std::size_t len = std::min<std::size_t>(s.size() + 1, size);
  Answer a{static_cast<int>(len), 0, Bytes(s.begin(), s.end())};
  a.data.push_back(0);
  a.data.resize(len);
  return a;
}

// The firmware's side of a feature transfer: a stall when it checks lengths and this one is
// not the declared one (id byte included), else the model.
bool stalls(const Node& n, const Bytes& buf) {
  if (!n.interface().checks_feature_length) return false;
  // Reads buf[0], so the buffer must not be empty; feature() checks the size first. A declared
  // 64-byte report needs a buffer of 65 bytes.
  auto declared = ReportLayout::find(n.layout().feature, buf[0]);
  return !declared || buf.size() != 1 + *declared;
}

// A stalled USB control transfer shows up as EPIPE; a refusal on the other bus is EIO.
int refusal(const Node& n) { return n.device().bus == Bus::Usb ? EPIPE : EIO; }

}  // namespace

// Runs on the server thread, without the kernel's lock (models may push input meanwhile).
static Answer feature(Node& n, sim_hid::FirmwareModel& model, bool set, Bytes buf) {
  // The shortest transfer is the id byte and one byte of data.
  if (buf.size() < 2 || buf.size() > kMaxReport) return error(EINVAL);
  if (stalls(n, buf)) return error(EPIPE);
  if (set) {
    const int rc = model.on_send_feature_report(n, buf);
    return rc < 0 ? error(refusal(n)) : Answer{rc, 0, {}};
  }
  const std::uint8_t id = buf[0];
  // The model gets a buffer holding the id and zeros, so bytes sent along by the caller don't
  // reach it, and those it leaves alone read as zero.
  std::fill(buf.begin(), buf.end(), 0);
  buf[0] = id;
  int rc = model.on_get_feature_report(n, buf);
  if (rc < 0) return error(refusal(n));
  // The kernel gives what the device sent, at most the length asked. (A firmware that checks
  // lengths was asked for exactly its report; others answer as their model does, whatever their
  // descriptor declares.)
  const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(rc), buf.size());
  // A model returning 20 for a 65-byte buffer shortens the answer to 20 bytes; one returning 65
  // for a 33-byte buffer is held to 33.
  buf.resize(len);
  return Answer{static_cast<int>(len), 0, std::move(buf)};
}

void Node::log(WireEntry e) {
  // Takes the lock itself, so callers must not hold it: the mutex is not recursive. push_input,
  // which holds it already, appends to wire_ directly.
  std::lock_guard lock(k_->mu);
  wire_.push_back(std::move(e));
}

// ---------------------------------------------------------------- HidrawKernel

HidrawKernel::HidrawKernel() : k_(std::make_shared<KernelState>()) {
  if (!on_tmpfs(kSys))
    throw std::runtime_error(
        "the simulated kernel writes only into a private tmpfs /sys (enter_simulated_kernel)");
  const char* name = std::getenv(kSocketEnv);
  if (name == nullptr || *name == '\0')
    throw std::runtime_error(std::string(kSocketEnv) + " is not set");
  for (const char* d : {"class/hidraw", "dev/char", "bus/usb", "bus/hid", "class/misc"})
    fs::create_directories(kSys / d);
  fs::create_directories(kUsbRoot);
  // A later kernel object in the same /sys finds the file and skips this part; creating the
  // subsystem link twice would throw.
  if (!fs::exists(fs::path(kUhid) / "uevent")) {
    fs::create_directories(kUhid);
    write_file(fs::path(kUhid) / "uevent", "MAJOR=10\nMINOR=239\nDEVNAME=uhid\n");
    link(kSys / "class/misc", fs::path(kUhid) / "subsystem");
  }

  KernelState& k = *k_;
  // SOCK_SEQPACKET keeps message boundaries, so one receive is one request or one ack. The
  // non-blocking listener lets the accept loop end when no connection is waiting.
  k.listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(std::strlen(name), sizeof addr.sun_path - 2);
  // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace with
  // no file behind it. The length given to bind stops at the last character, since trailing zeros
  // would count as part of such a name.
  std::memcpy(addr.sun_path + 1, name, n);
  if (k.listen_fd < 0 ||
      ::bind(k.listen_fd, reinterpret_cast<sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0 ||
      ::listen(k.listen_fd, 64) != 0)
    throw std::runtime_error(std::string("cannot serve the simulated kernel: ") +
                             std::strerror(errno));
  k.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  // The server waits without a timeout; a write to this eventfd is what wakes it to stop.
  k.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int fd : {k.listen_fd, k.wake_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(k.epfd, EPOLL_CTL_ADD, fd, &ev);
  }
  // Started last, because serve() uses the descriptors set up above without taking the lock.
  server_ = std::thread([this] { serve(); });
}

HidrawKernel::~HidrawKernel() {
  {
    std::lock_guard lock(k_->mu);
    k_->stopping = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(k_->wake_fd, &one, sizeof one);
  // Joined without the lock, as the server may need it to finish its current request. The
  // descriptors are closed after the join, and unplug_all takes the lock itself, so it runs before
  // the guard below.
  server_.join();
  unplug_all();
  std::lock_guard lock(k_->mu);
  while (!k_->handles.empty()) k_->release(k_->handles.begin()->first);
  while (!k_->conns.empty()) k_->close_conn(k_->conns.begin()->first);
  ::close(k_->listen_fd);
  ::close(k_->wake_fd);
  ::close(k_->epfd);
}

Plugged HidrawKernel::plug(DeviceSpec spec) {
  if (spec.interfaces.empty() || (spec.bus == Bus::Bluetooth && spec.interfaces.size() != 1))
    throw std::invalid_argument("a USB device has interfaces; a Bluetooth device has one node");
  std::lock_guard lock(k_->mu);
  KernelState& k = *k_;
  Plugged out;
  // Ids count up from 1 and are not reused, so a stale Plugged cannot unplug a later device.
  out.id = k.next_device++;
  KernelState::DeviceRecord rec;

  fs::path usb_dir;
  if (spec.bus == Bus::Usb) {
    // Takes the lowest free port: with 1 and 3 in use the next device gets 2.
    int port = 1;
    while (k.usb_ports.count(port)) ++port;
    k.usb_ports.insert(port);
    rec.usb_port = port;
    usb_dir = fs::path(kUsbRoot) / fmt("1-%d", port);
    rec.dir = usb_dir;
    fs::create_directories(usb_dir);
    // The root hub holds number 1 on a Linux bus, so the first device, with id 1, gets 2. Coming
    // from the id and not the port, the number changes when a device is plugged again.
    const int devnum = 1 + out.id;
    write_file(
        usb_dir / "uevent",
        fmt("MAJOR=189\nMINOR=%d\nDEVNAME=bus/usb/001/%03d\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=%x/%x/%x\n"
            "TYPE=0/0/0\nBUSNUM=001\nDEVNUM=%03d\n",
            devnum, devnum, spec.vid, spec.pid, spec.bcd_device, devnum));
    link(kSys / "bus/usb", usb_dir / "subsystem");
    write_file(usb_dir / "idVendor", fmt("%04x\n", spec.vid));
    write_file(usb_dir / "idProduct", fmt("%04x\n", spec.pid));
    write_file(usb_dir / "bcdDevice", fmt("%04x\n", spec.bcd_device));
    // An empty string leaves its file out, as sysfs does for a device without that string.
    if (!spec.manufacturer.empty()) write_file(usb_dir / "manufacturer", spec.manufacturer + "\n");
    if (!spec.product.empty()) write_file(usb_dir / "product", spec.product + "\n");
    if (!spec.serial.empty()) write_file(usb_dir / "serial", spec.serial + "\n");
  }

  for (const InterfaceSpec& intf : spec.interfaces) {
    // The map still holds unplugged nodes with open files. If hidraw0 is unplugged while open, a
    // device plugged now gets hidraw1, provided that is free.
    int minor = 0;
    while (minor < kMinors && k.nodes.count(minor)) ++minor;
    if (minor == kMinors) throw std::runtime_error("no free hidraw number");
    InterfaceSpec copy = intf;
    // The server dereferences the model without a check, so each node must have one.
    if (!copy.model) copy.model = std::make_shared<sim_hid::FirmwareModel>();
    auto node = std::make_shared<Node>(k_, minor, spec, std::move(copy));
    node->phys_ = hid_phys(spec, rec.usb_port, intf.number);
    k.nodes[minor] = node;
    out.nodes.push_back(node);

    fs::path hid_parent;
    if (spec.bus == Bus::Usb) {
      hid_parent = usb_dir / fmt("1-%d:1.%d", rec.usb_port, intf.number);
      fs::create_directories(hid_parent);
      write_file(
          hid_parent / "uevent",
          fmt("DEVTYPE=usb_interface\nDRIVER=usbhid\nPRODUCT=%x/%x/%x\nTYPE=0/0/0\nINTERFACE=3/0/0\n",
              spec.vid, spec.pid, spec.bcd_device));
      link(kSys / "bus/usb", hid_parent / "subsystem");
      write_file(hid_parent / "bInterfaceNumber", fmt("%02x\n", intf.number));
      write_file(hid_parent / "bInterfaceClass", "03\n");
    } else {
      // A Bluetooth node hangs under the shared uhid directory, as BlueZ creates such devices
      // through uhid.
      hid_parent = kUhid;
    }
    const int bus = static_cast<int>(spec.bus);
    // Bus 3, vendor 0x1234, product 0x0401 as the first HID device gives 0003:1234:0401.0001.
    const fs::path hid_dir =
        hid_parent / fmt("%04X:%04X:%04X.%04X", bus, spec.vid, spec.pid, ++hid_sequence);
    // Just the device's own directory is recorded, since unplug deletes it whole and the uhid
    // directory above must stay.
    if (spec.bus == Bus::Bluetooth) rec.dir = hid_dir;
    fs::create_directories(hid_dir);
    write_file(
        hid_dir / "uevent",
        fmt("DRIVER=hid-generic\nHID_ID=%04X:%08X:%08X\nHID_NAME=%s\nHID_PHYS=%s\nHID_UNIQ=%s\n"
            "MODALIAS=hid:b%04Xg0001v%08Xp%08X\n",
            bus, spec.vid, spec.pid, hid_name(spec).c_str(), node->phys_.c_str(),
            spec.serial.c_str(), bus, spec.vid, spec.pid));
    link(kSys / "bus/hid", hid_dir / "subsystem");
    write_bytes(hid_dir / "report_descriptor", intf.descriptor);

    const std::string name = fmt("hidraw%d", minor);
    const fs::path raw_dir = hid_dir / "hidraw" / name;
    fs::create_directories(raw_dir);
    write_file(raw_dir / "uevent",
               fmt("MAJOR=%u\nMINOR=%d\nDEVNAME=%s\n", kHidrawMajor, minor, name.c_str()));
    write_file(raw_dir / "dev", fmt("%u:%d\n", kHidrawMajor, minor));
    link(kSys / "class/hidraw", raw_dir / "subsystem");
    link(hid_dir, raw_dir / "device");
    // The class and dev/char entries come after the node's directory is filled, so a listing that
    // finds the name finds its files too.
    link(raw_dir, kSys / "class/hidraw" / name);
    link(raw_dir, kSys / "dev/char" / fmt("%u:%d", kHidrawMajor, minor));
  }
  rec.nodes = out.nodes;
  k.devices[out.id] = std::move(rec);
  k.changed.notify_all();
  return out;
}

void HidrawKernel::unplug(const Plugged& device) {
  std::lock_guard lock(k_->mu);
  KernelState& k = *k_;
  auto it = k.devices.find(device.id);
  // An unknown id, or a device already unplugged, is ignored.
  if (it == k.devices.end()) return;
  for (const auto& node : it->second.nodes) {
    // From here push_input reaches nobody, Open and Stat answer ENOENT, and writes and ioctls on
    // open files answer ENODEV.
    node->present_ = false;
    // The entries go first, so a listing racing the unplug never finds a half-removed node.
    std::error_code ec;
    fs::remove(kSys / "class/hidraw" / fmt("hidraw%d", node->minor()), ec);
    fs::remove(kSys / "dev/char" / fmt("%u:%d", kHidrawMajor, node->minor()), ec);
    // Open files see the hang-up; the kernel stops watching their data side (its own reads
    // there now end at once) and keeps them until they are closed.
    for (auto& [id, h] : k.handles)
      if (h->node == node && h->data_fd >= 0 && !h->hung_up) {
        ::shutdown(h->data_fd, SHUT_RDWR);
        epoll_ctl(k.epfd, EPOLL_CTL_DEL, h->data_fd, nullptr);
        h->hung_up = true;
      }
  }
  std::error_code ec;
  // Symlinks are deleted themselves and not followed, so the bus and class directories they point
  // to stay.
  fs::remove_all(it->second.dir, ec);
  k.usb_ports.erase(it->second.usb_port);
  // Nodes with open files remain in the map here; release() drops each one when its last file
  // closes.
  for (const auto& node : it->second.nodes) k.forget_if_released(node->minor());
  k.devices.erase(it);
  k.changed.notify_all();
}

void HidrawKernel::unplug_all() {
  std::vector<Plugged> left;
  {
    std::lock_guard lock(k_->mu);
    // The list is copied first because unplug takes the lock itself and erases from this map.
    for (auto& [id, d] : k_->devices) left.push_back(Plugged{id, d.nodes});
  }
  for (auto& p : left) unplug(p);
}

std::size_t HidrawKernel::open_files() const {
  std::lock_guard lock(k_->mu);
  // Files on unplugged devices count too until they are closed.
  return k_->handles.size();
}

std::shared_ptr<Node> HidrawKernel::node(int minor) const {
  std::lock_guard lock(k_->mu);
  auto it = k_->nodes.find(minor);
  // May give a node whose device is already gone while a file still holds it open; present() tells
  // the two apart.
  return it == k_->nodes.end() ? nullptr : it->second;
}

bool HidrawKernel::wait_released(int minor, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(k_->mu);
  return k_->changed.wait_for(lock, timeout, [&] { return k_->nodes.count(minor) == 0; });
}

// ---------------------------------------------------------------- the server

namespace {

void reply(int fd, const Answer& a) {
  // Header and data go out as one message, so the client gets both in a single receive. The errno
  // is sent as 0 unless the call failed.
  Reply r{a.ret, a.ret < 0 ? a.err : 0, static_cast<std::uint32_t>(a.data.size()), 0};
  iovec iov[2] = {{&r, sizeof r}, {const_cast<std::uint8_t*>(a.data.data()), a.data.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = a.data.empty() ? 1 : 2;
  (void)::sendmsg(fd, &m, MSG_NOSIGNAL);
}

Bytes stat_bytes(const Node& n, std::uint32_t mode, std::uint32_t uid, std::uint32_t gid) {
  // The struct's bytes are sent as they lie in memory, so the reader must use the same NodeStat
  // layout.
  NodeStat st{mode, uid, gid, static_cast<std::uint32_t>(n.minor())};
  const auto* p = reinterpret_cast<const std::uint8_t*>(&st);
  return Bytes(p, p + sizeof st);
}

}  // namespace

// Handles requests one at a time until the wake descriptor fires. The lock is taken anew for each
// message and dropped around the model's work, so other threads can plug, unplug or push input
// between messages.
void HidrawKernel::serve() {
  KernelState& k = *k_;
  std::vector<std::uint8_t> buf(sizeof(Request) + kMaxReport + 64);
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(k.epfd, events, 32, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == k.wake_fd) return;
      if (fd == k.listen_fd) {
        for (;;) {
          const int c = ::accept4(k.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          std::lock_guard lock(k.mu);
          k.conns[c] = KernelState::Conn{};
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(k.epfd, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      for (;;) {
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        std::unique_lock lock(k.mu);
        auto c = k.conns.find(fd);
        // The descriptor may have been closed earlier in this batch, for instance when its partner
        // connection released the file.
        if (c == k.conns.end()) break;
        if (got <= 0) {  // the file was closed (or the connection broke)
          if (c->second.kind == KernelState::ConnKind::Pending) {
            k.close_conn(fd);
          } else if (auto h = k.handles.find(c->second.handle);
                     c->second.kind == KernelState::ConnKind::Data && h != k.handles.end() &&
                     h->second->hung_up) {
            // Only the kernel's own hang-up, seen in a batch of events taken before it: the
            // file stays open until its control connection closes.
          } else {
            // Either connection closing ends the whole file, so a client that exits leaves no
            // handle behind.
            k.release(c->second.handle);
          }
          break;
        }
        const KernelState::Conn conn = c->second;
        // The content of an ack is not looked at; each message lowers the count by one, and the
        // count stops at zero.
        if (conn.kind == KernelState::ConnKind::Data) {  // an Ack: one queued report was read
          auto h = k.handles.find(conn.handle);
          if (h != k.handles.end() && h->second->queued > 0) --h->second->queued;
          continue;
        }
        if (static_cast<std::size_t>(got) < sizeof(Request)) {
          k.close_conn(fd);
          break;
        }
        Request rq;
        std::memcpy(&rq, buf.data(), sizeof rq);
        const std::uint8_t* in = buf.data() + sizeof rq;
        // The smaller of the claimed and the received length keeps reads within the message: a
        // claim of 50 with 10 bytes received gives 10.
        const std::size_t in_len =
            std::min<std::size_t>(rq.len, static_cast<std::size_t>(got) - sizeof rq);

        if (conn.kind == KernelState::ConnKind::Pending) {
          switch (static_cast<Op>(rq.op)) {
            case Op::Open: {
              auto node = k.nodes.find(static_cast<int>(rq.a));
              if (node == k.nodes.end() || !node->second->present_) {
                reply(fd, error(ENOENT));
                break;
              }
              Node& nd = *node->second;
              if (nd.denied_) {
                reply(fd, error(EACCES));
                break;
              }
              auto h = std::make_shared<Handle>();
              // The id goes back as the call's result, and the client names it in Attach to join
              // its control connection to this file.
              h->id = k.next_handle++;
              h->node = node->second;
              h->data_fd = fd;
              k.handles[h->id] = h;
              c->second = KernelState::Conn{KernelState::ConnKind::Data, h->id};
              reply(fd,
                    Answer{static_cast<int>(h->id), 0, stat_bytes(nd, nd.mode_, nd.uid_, nd.gid_)});
              k.changed.notify_all();
              break;
            }
            case Op::Attach: {
              auto h = k.handles.find(rq.a);
              // A file takes one control connection; a second Attach, or one for a closed file,
              // gets ENODEV.
              if (h == k.handles.end() || h->second->ctl_fd >= 0) {
                reply(fd, error(ENODEV));
                break;
              }
              h->second->ctl_fd = fd;
              c->second = KernelState::Conn{KernelState::ConnKind::Control, h->first};
              reply(fd, Answer{0, 0, {}});
              break;
            }
            case Op::Stat: {
              auto node = k.nodes.find(static_cast<int>(rq.a));
              if (node == k.nodes.end() || !node->second->present_) {
                reply(fd, error(ENOENT));
              } else {
                const Node& nd = *node->second;
                reply(fd, Answer{0, 0, stat_bytes(nd, nd.mode_, nd.uid_, nd.gid_)});
              }
              break;
            }
            default: k.close_conn(fd); break;
          }
          continue;
        }

        // A control request: a write or an ioctl on an open file.
        auto h = k.handles.find(conn.handle);
        if (h == k.handles.end()) {
          reply(fd, error(ENODEV));
          continue;
        }
        // The shared pointer keeps the node alive once the lock is dropped, even if it is
        // unplugged and released meanwhile. Presence is sampled here, so an unplug during the
        // request does not change its answer.
        std::shared_ptr<Node> node = h->second->node;
        const bool present = node->present_;
        // A model may call push_input, which takes this lock; holding it here would deadlock the
        // server.
        lock.unlock();
        Answer a;
        Bytes data(in, in + in_len);
        sim_hid::FirmwareModel& model = *node->interface().model;
        if (static_cast<Op>(rq.op) == Op::Write) {
          if (!present) {
            a = error(ENODEV);
          } else if (data.size() < 2 || data.size() > kMaxReport) {
            a = error(EINVAL);
          } else {
            const int rc = model.on_write(*node, data);
            a = rc < 0 ? error(EIO) : Answer{rc, 0, {}};
          }
          // Writes are logged whatever the outcome, including those refused for length or for a
          // missing device.
          node->log(WireEntry{WireEntry::Write, data, a.ret, a.ret < 0 ? a.err : 0});
        } else if (static_cast<Op>(rq.op) != Op::Ioctl) {
          a = error(EINVAL);
        } else if (!present) {
          a = error(ENODEV);
        } else {
          const unsigned long req = rq.b;
          // An ioctl number packs direction, type, number and size. Feature and string requests
          // carry the caller's buffer size in it, so they are matched by number alone, while
          // fixed-size requests are compared whole.
          const unsigned nr = _IOC_NR(req), size = _IOC_SIZE(req);
          const Bytes& rdesc = node->interface().descriptor;
          if (req == HIDIOCGRDESCSIZE) {
            const int s = static_cast<int>(rdesc.size());
            a.data.assign(reinterpret_cast<const std::uint8_t*>(&s),
                          reinterpret_cast<const std::uint8_t*>(&s) + sizeof s);
          } else if (req == HIDIOCGRDESC) {
            // The request data begins with the length the caller wants. If it is absent, 0 is used
            // and no bytes come back; a length beyond the descriptor gives the whole descriptor.
            std::uint32_t len = 0;
            if (data.size() >= sizeof len) std::memcpy(&len, data.data(), sizeof len);
            if (len > HID_MAX_DESCRIPTOR_SIZE - 1)
              a = error(EINVAL);
            else
              a.data.assign(rdesc.begin(),
                            rdesc.begin() + std::min<std::size_t>(len, rdesc.size()));
          } else if (req == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = static_cast<std::uint32_t>(node->device().bus);
            // The field is a signed 16-bit value, so ids from 0x8000 up read as negative with the
            // same bits: 0xFF55 becomes -171.
            info.vendor = static_cast<std::int16_t>(node->device().vid);
            info.product = static_cast<std::int16_t>(node->device().pid);
            const auto* p = reinterpret_cast<const std::uint8_t*>(&info);
            a.data.assign(p, p + sizeof info);
          } else if (_IOC_TYPE(req) != 'H') {
            a = error(EINVAL);
          } else if (nr == _IOC_NR(HIDIOCSFEATURE(0)) || nr == _IOC_NR(HIDIOCGFEATURE(0))) {
            const bool set = nr == _IOC_NR(HIDIOCSFEATURE(0));
            // The size in the ioctl number sets the transfer length: missing bytes become zeros
            // and extra ones are cut.
            data.resize(size);
            a = feature(*node, model, set, data);
            // A set logs the bytes sent, a get the bytes answered, which are none when it failed.
            node->log(WireEntry{set ? WireEntry::SetFeature : WireEntry::GetFeature,
                                set ? data : a.data, a.ret, a.ret < 0 ? a.err : 0});
          } else if (nr >= 0x09 && nr <= 0x0C) {  // input and output report ioctls: not modelled
            a = error(EINVAL);
          } else if (_IOC_DIR(req) != _IOC_READ) {
            a = error(EINVAL);
          } else if (nr == _IOC_NR(HIDIOCGRAWNAME(0))) {
            a = text_ioctl(hid_name(node->device()), size);
          } else if (nr == _IOC_NR(HIDIOCGRAWPHYS(0))) {
            a = text_ioctl(node->phys_, size);
          } else if (nr == _IOC_NR(HIDIOCGRAWUNIQ(0))) {
            a = text_ioctl(node->device().serial, size);
          } else {
            // ENOTTY is the usual Linux answer to an ioctl number a driver does not know.
            a = error(ENOTTY);
          }
        }
        // Refused requests are answered here too, so a client waiting on its control connection
        // gets one reply per request.
        reply(fd, a);
      }
    }
  }
}

}  // namespace hidraw_sim

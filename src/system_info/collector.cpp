#include "system_info/system_info.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace system_info {

namespace fs = std::filesystem;

namespace {

// Reads a whole /proc or /sys file. These report a size of 0, so read until EOF; a read error
// (a sensor answering EIO, say) means unreadable, not empty.
std::optional<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

template <class T>
std::optional<T> parse_num(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

std::uint64_t diff_or_zero(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

// The number at the end of a name such as "thermal_zone12", for numeric ordering.
std::optional<unsigned> trailing_number(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  return parse_num<unsigned>(name.substr(prefix.size()));
}

// ---- memory ----

struct Memory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

std::optional<Memory> read_memory(const fs::path& root) {
  auto text = read_file(root / "proc/meminfo");
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total, available, free;
  for (auto line : lines_of(*text)) {
    // Only the three lines used are taken apart (the file has some fifty).
    if (line.rfind("Mem", 0) != 0) continue;
    auto f = split_ws(line);
    if (f.size() < 2) continue;
    auto kb = parse_num<std::uint64_t>(f[1]);
    if (!kb) continue;
    if (f[0] == "MemTotal:")
      total = *kb * 1024;
    else if (f[0] == "MemAvailable:")
      available = *kb * 1024;
    else if (f[0] == "MemFree:")
      free = *kb * 1024;
  }
  if (!total) return std::nullopt;
  // Kernels before 3.14 have no MemAvailable; free memory is the closest figure there.
  return Memory{*total, std::min(*total, available.value_or(free.value_or(0)))};
}

// ---- CPUs ----

struct CpuTimes {
  std::uint64_t total = 0;  // user+nice+system+idle+iowait+irq+softirq+steal (guest is inside user)
  std::uint64_t idle = 0;   // idle+iowait
};

std::vector<std::pair<std::string, CpuTimes>> read_cpu_times(const fs::path& root) {
  std::vector<std::pair<std::string, CpuTimes>> out;
  auto text = read_file(root / "proc/stat");
  if (!text) return out;
  for (auto line : lines_of(*text)) {
    // Per-CPU lines only ("cpu0", "cpu1", ...); the aggregate "cpu" line is left out. Other lines
    // are not taken apart (the interrupt line alone can hold thousands of numbers).
    if (line.rfind("cpu", 0) != 0) continue;
    auto f = split_ws(line);
    if (f.empty() || !trailing_number(f[0], "cpu")) continue;
    CpuTimes t;
    bool ok = f.size() >= 5;
    for (std::size_t i = 1; ok && i < f.size() && i <= 8; ++i) {
      auto v = parse_num<std::uint64_t>(f[i]);
      if (!v) {
        ok = false;
        break;
      }
      t.total += *v;
      if (i == 4 || i == 5) t.idle += *v;
    }
    if (ok) out.emplace_back(std::string(f[0]), t);
  }
  return out;
}

struct Cpu {
  std::string name;
  CpuTimes last;
  float usage = 0.0f;
};

// ---- disks ----

// Undoes mountinfo's octal escapes (\040 for a space, \011, \012, \134).
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct MountEntry {
  std::string device_id;  // major:minor
  std::string mount_point;
  std::string fstype;
  std::string source;
};

std::vector<MountEntry> read_mounts(const fs::path& root) {
  std::vector<MountEntry> out;
  auto text = read_file(root / "proc/self/mountinfo");
  if (!text) return out;
  for (auto line : lines_of(*text)) {
    auto f = split_ws(line);
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    auto sep = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 6 || sep == f.end() || sep - f.begin() < 6 || f.end() - sep < 3) continue;
    out.push_back(MountEntry{std::string(f[2]), unescape_mount(f[4]), unescape_mount(sep[1]),
                             unescape_mount(sep[2])});
  }
  return out;
}

// Local block-device file systems only. Anything whose source is not a device node (network
// shares such as "server:/x" or "//host/share", tmpfs, overlay, proc...) is left out, so a
// statvfs on an unreachable server can never stall the sampler; loop devices (image mounts,
// always full) are left out too.
bool is_local_disk(const MountEntry& m) {
  static const std::set<std::string, std::less<>> network_types = {
      "nfs",       "nfs4", "cifs", "smb3",       "smbfs", "ceph",
      "glusterfs", "9p",   "afs",  "fuse.sshfs", "davfs", "lustre"};
  if (m.source.rfind("/dev/", 0) != 0) return false;
  if (m.source.rfind("/dev/loop", 0) == 0) return false;
  return !network_types.contains(m.fstype);
}

struct Disk {
  std::string mount_point;
  VolumeSpace space;
};

// ---- network ----

struct IfCounters {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

std::vector<std::pair<std::string, IfCounters>> read_net_dev(const fs::path& root) {
  std::vector<std::pair<std::string, IfCounters>> out;
  auto text = read_file(root / "proc/net/dev");
  if (!text) return out;
  for (auto line : lines_of(*text)) {
    // "  eth0: rx_bytes packets errs drop fifo frame compressed multicast tx_bytes ..."
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(line.substr(0, colon));
    auto f = split_ws(line.substr(colon + 1));
    if (name.empty() || f.size() < 9) continue;
    auto rx = parse_num<std::uint64_t>(f[0]);
    auto tx = parse_num<std::uint64_t>(f[8]);
    if (rx && tx) out.emplace_back(name, IfCounters{*rx, *tx});
  }
  return out;
}

bool is_loopback(const fs::path& root, const std::string& name) {
  if (name == "lo") return true;
  auto flags = read_file(root / "sys/class/net" / name / "flags");  // "0x9\n"
  if (!flags) return false;
  auto s = trim(*flags);
  if (s.rfind("0x", 0) == 0) s.erase(0, 2);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && (v & 0x8u) != 0;  // IFF_LOOPBACK
}

struct Interface {
  std::string name;
  IfCounters last;
  bool missing = false;  // could not be read at the previous refresh
};

// ---- temperature sensors ----

std::optional<float> read_millidegrees(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  auto v = parse_num<std::int64_t>(trim(*text));
  if (!v) return std::nullopt;
  return static_cast<float>(static_cast<double>(*v) / 1000.0);
}

// Numbered directory entries ("thermal_zone3", "hwmon0", "temp2_input") sorted by number.
std::vector<std::pair<unsigned, std::string>> numbered_entries(const fs::path& dir,
                                                               std::string_view prefix,
                                                               std::string_view suffix = {}) {
  std::vector<std::pair<unsigned, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view core = name;
    if (!suffix.empty()) {
      if (core.size() < suffix.size() || core.substr(core.size() - suffix.size()) != suffix)
        continue;
      core.remove_suffix(suffix.size());
    }
    if (auto n = trailing_number(core, prefix)) out.emplace_back(*n, name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Sensor {
  std::string path;  // relative to the root
  float celsius = 0.0f;
};

// Thermal zones first (ACPI thermal zones are what the PC's firmware reports as its
// temperature), by zone number; then hwmon chips by number, each chip's inputs by number.
// Only sensors that give a reading now are listed.
std::vector<Sensor> find_sensors(const fs::path& root) {
  std::vector<Sensor> out;
  auto add = [&](const std::string& rel) {
    if (auto c = read_millidegrees(root / rel)) out.push_back(Sensor{rel, *c});
  };
  for (auto& [n, zone] : numbered_entries(root / "sys/class/thermal", "thermal_zone"))
    add("sys/class/thermal/" + zone + "/temp");
  for (auto& [n, chip] : numbered_entries(root / "sys/class/hwmon", "hwmon")) {
    fs::path dir = root / "sys/class/hwmon" / chip;
    for (auto& [i, input] : numbered_entries(dir, "temp", "_input"))
      add("sys/class/hwmon/" + chip + "/" + input);
  }
  return out;
}

}  // namespace

std::optional<VolumeSpace> statvfs_space(const std::string& mount_point) {
  struct statvfs s {};
  if (::statvfs(mount_point.c_str(), &s) != 0) return std::nullopt;
  std::uint64_t frsize = s.f_frsize ? s.f_frsize : s.f_bsize;
  return VolumeSpace{static_cast<std::uint64_t>(s.f_blocks) * frsize,
                     static_cast<std::uint64_t>(s.f_bfree) * frsize};
}

struct Collector::State {
  CollectorOptions opt;
  Memory memory;
  std::vector<Cpu> cpus;
  std::vector<Sensor> sensors;
  std::vector<Disk> disks;
  std::vector<Interface> interfaces;

  void refresh_memory() {
    if (auto m = read_memory(opt.root)) memory = *m;
  }

  void refresh_cpus() {
    auto now = read_cpu_times(opt.root);
    for (auto& cpu : cpus) {
      auto it = std::find_if(now.begin(), now.end(), [&](auto& p) { return p.first == cpu.name; });
      if (it == now.end()) {
        cpu.usage = 0.0f;  // offline or unreadable: no load
        continue;
      }
      std::uint64_t total = diff_or_zero(it->second.total, cpu.last.total);
      std::uint64_t idle = diff_or_zero(it->second.idle, cpu.last.idle);
      // Two reads within one clock tick see no time pass: keep the last figure instead of
      // dividing 0 by 0 (the first refresh right after creation is such a case).
      if (total > 0) {
        std::uint64_t busy = total > idle ? total - idle : 0;
        cpu.usage =
            static_cast<float>(static_cast<double>(busy) * 100.0 / static_cast<double>(total));
      }
      cpu.last = it->second;
    }
  }

  void refresh_sensors() {
    for (auto& s : sensors)
      if (auto c = read_millidegrees(opt.root / s.path)) s.celsius = *c;
  }

  void refresh_disks() {
    for (auto& d : disks)
      if (auto v = opt.volume_space(d.mount_point)) d.space = *v;  // gone: keeps its last figures
  }

  // Returns the bytes received and sent since the previous refresh.
  IfCounters refresh_interfaces() {
    IfCounters sum;
    auto now = read_net_dev(opt.root);
    for (auto& itf : interfaces) {
      auto it = std::find_if(now.begin(), now.end(), [&](auto& p) { return p.first == itf.name; });
      if (it == now.end()) {
        // Unplugged or unreadable: no traffic, rather than its last difference for ever.
        itf.missing = true;
        continue;
      }
      if (!itf.missing) {
        sum.rx += diff_or_zero(it->second.rx, itf.last.rx);
        sum.tx += diff_or_zero(it->second.tx, itf.last.tx);
      }
      // Back after a gap: start over from here, so the gap's traffic is not one period's.
      itf.missing = false;
      itf.last = it->second;
    }
    return sum;
  }
};

Collector::Collector(CollectorOptions options) : st_(std::make_unique<State>()) {
  st_->opt = std::move(options);
  const fs::path& root = st_->opt.root;

  st_->refresh_memory();

  for (auto& [name, times] : read_cpu_times(root)) st_->cpus.push_back(Cpu{name, times, 0.0f});

  st_->sensors = find_sensors(root);

  std::set<std::string> seen_ids, seen_sources;
  for (auto& m : read_mounts(root)) {
    if (!is_local_disk(m)) continue;
    // One volume mounted in several places (bind mounts, subvolumes) counts once.
    if (seen_ids.contains(m.device_id) || seen_sources.contains(m.source)) continue;
    auto space = st_->opt.volume_space(m.mount_point);
    if (!space) continue;
    seen_ids.insert(m.device_id);
    seen_sources.insert(m.source);
    st_->disks.push_back(Disk{m.mount_point, *space});
  }

  for (auto& [name, counters] : read_net_dev(root))
    if (!is_loopback(root, name)) st_->interfaces.push_back(Interface{name, counters, false});
}

Collector::~Collector() = default;

SystemInfoSample Collector::refresh() {
  auto& s = *st_;
  s.refresh_memory();
  s.refresh_cpus();
  s.refresh_sensors();
  s.refresh_disks();
  IfCounters traffic = s.refresh_interfaces();

  SystemInfoSample out;
  for (auto& d : s.disks) {
    out.disk_total += d.space.total;
    out.disk_available += d.space.free;
  }
  out.net_transmitted = traffic.tx;
  out.net_received = traffic.rx;
  out.temperature = s.sensors.empty() ? 0.0f : s.sensors.front().celsius;
  out.mem_total = s.memory.total;
  out.mem_used = s.memory.total - std::min(s.memory.total, s.memory.available);
  if (!s.cpus.empty()) {
    float sum = 0.0f;
    for (auto& c : s.cpus) sum += c.usage;
    out.cpu_usage = sum / static_cast<float>(s.cpus.size());
  }
  return out;
}

std::vector<std::string> Collector::cpu_names() const {
  std::vector<std::string> out;
  for (auto& c : st_->cpus) out.push_back(c.name);
  return out;
}

std::vector<std::string> Collector::disk_mount_points() const {
  std::vector<std::string> out;
  for (auto& d : st_->disks) out.push_back(d.mount_point);
  return out;
}

std::vector<std::string> Collector::interface_names() const {
  std::vector<std::string> out;
  for (auto& i : st_->interfaces) out.push_back(i.name);
  return out;
}

std::vector<std::string> Collector::sensor_paths() const {
  std::vector<std::string> out;
  for (auto& s : st_->sensors) out.push_back(s.path);
  return out;
}

SystemInfoSample collect_system_info() {
  // Never destroyed: the sampler thread may still run while static destructors do.
  static auto* m = new std::mutex;
  static Collector* collector = nullptr;
  std::lock_guard lock(*m);
  if (!collector) collector = new Collector();
  return collector->refresh();
}

}  // namespace system_info

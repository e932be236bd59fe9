#pragma once
// The PC's figures for the system-information stream: disk space, network traffic, temperature,
// memory and CPU load, read from /proc and /sys (and statvfs) under a root path, so tests can
// point the same reader at a fixture tree.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace system_info {

// One sample. Same fields, order and units as proto::SystemInfoRes, so mapping one onto the
// other is a field-by-field copy.
struct SystemInfoSample {
  std::uint64_t disk_total = 0;       // bytes, every listed disk
  std::uint64_t disk_available = 0;   // bytes, all free bytes (f_bfree), not just the caller's
  std::uint64_t net_transmitted = 0;  // bytes sent since the previous refresh
  std::uint64_t net_received = 0;     // bytes received since the previous refresh
  float temperature = 0.0f;           // degrees Celsius of the first sensor; 0 without one
  std::uint64_t mem_total = 0;        // bytes
  std::uint64_t mem_used = 0;         // bytes, total minus available
  float cpu_usage = 0.0f;             // percent 0..100, mean of every logical CPU
  bool operator==(const SystemInfoSample&) const = default;
};

// The size of one mounted volume, in bytes.
struct VolumeSpace {
  std::uint64_t total = 0;  // f_blocks * f_frsize
  std::uint64_t free = 0;   // f_bfree * f_frsize
};
// Asks for a mount point's size; nullopt when it cannot be read.
using VolumeSpaceFn = std::function<std::optional<VolumeSpace>(const std::string& mount_point)>;
std::optional<VolumeSpace> statvfs_space(const std::string& mount_point);

struct CollectorOptions {
  std::filesystem::path root = "/";            // where proc/ and sys/ are found
  VolumeSpaceFn volume_space = statvfs_space;  // called with mount points as mountinfo gives them
};

// The collector. Creating it finds the CPUs, disks, network interfaces and temperature sensors
// and reads every figure once; those lists never change afterwards. Not thread-safe: one owner
// (the process-wide one sits behind a mutex).
class Collector {
 public:
  explicit Collector(CollectorOptions options = {});
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Refreshes memory, CPUs, sensors, disks and interfaces (in that order) and builds a sample.
  // Never fails: a figure that cannot be read keeps its previous value, except network traffic,
  // which counts 0 for an interface that cannot be read.
  SystemInfoSample refresh();

  // What was found at creation, in list order.
  std::vector<std::string> cpu_names() const;
  std::vector<std::string> disk_mount_points() const;
  std::vector<std::string> interface_names() const;
  std::vector<std::string> sensor_paths() const;  // relative to the root; the first one is reported

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The process-wide collector's sample: the collector (on the real root) is created on the first
// call and lives until the process ends. Blocks for one full refresh.
SystemInfoSample collect_system_info();

}  // namespace system_info

#include <sys/statvfs.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "system_info/fixture.hpp"
#include "system_info/system_info.hpp"

namespace system_info {
namespace {

using fake::FakeRoot;

// /proc/net/dev with the given (name, rx_bytes, tx_bytes) rows.
std::string net_dev(
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& rows) {
  std::ostringstream o;
  o << "Inter-|   Receive                                                |  Transmit\n"
       " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
  for (auto& [name, rx, tx] : rows)
    o << "  " << name << ": " << rx << " 7 0 0 0 0 0 0 " << tx << " 9 0 0 0 0 0 0\n";
  return o.str();
}

TEST(SystemInfoCollector, CpuUsageIsTheMeanOfPerCpuLoadAndNeverNaN) {
  FakeRoot t;
  // Fields: user nice system idle iowait irq softirq steal guest guest_nice. The aggregate line
  // is nonsense on purpose: only the per-CPU lines count. Guest time is inside user already.
  t.write("proc/stat",
          "cpu  1 1 1 1 1 1 1 1 1 1\n"
          "cpu0 100 0 100 700 100 0 0 0 500 500\n"
          "cpu1 50 50 0 800 0 50 50 0 0 0\n"
          "intr 12345\n");
  Collector c(t.options());
  EXPECT_EQ(c.cpu_names(), (std::vector<std::string>{"cpu0", "cpu1"}));

  // Right after creation no tick has passed: 0, not 0/0.
  SystemInfoSample s = c.refresh();
  EXPECT_FALSE(std::isnan(s.cpu_usage));
  EXPECT_EQ(s.cpu_usage, 0.0f);

  // cpu0: +100 ticks, 30 of them busy (user 10, system 10, steal 10), 70 idle+iowait.
  // cpu1: +300 ticks, 100 busy (nice 50, irq 25, softirq 25), 200 idle.
  t.write("proc/stat",
          "cpu  9 9 9 9 9 9 9 9 9 9\n"
          "cpu0 110 0 110 750 120 0 0 10 900 500\n"
          "cpu1 50 100 0 1000 0 75 75 0 0 0\n");
  s = c.refresh();
  float cpu0 = 30.0f, cpu1 = static_cast<float>(100.0 * 100.0 / 300.0);
  EXPECT_EQ(s.cpu_usage, (cpu0 + cpu1) / 2.0f);

  // No tick since the last refresh: each CPU keeps its last figure.
  s = c.refresh();
  EXPECT_EQ(s.cpu_usage, (cpu0 + cpu1) / 2.0f);

  // iowait can run backwards on some kernels: it is absorbed in the sums (cpu0: +80 ticks,
  // +30 idle+iowait). A CPU gone offline counts 0 and still counts in the divisor.
  t.write("proc/stat", "cpu0 160 0 110 800 100 0 0 10 0 0\n");
  s = c.refresh();
  EXPECT_EQ(s.cpu_usage, (62.5f + 0.0f) / 2.0f);
}

TEST(SystemInfoCollector, NoCpusAndNoMemoryGiveZero) {
  FakeRoot t;
  Collector c(t.options());
  SystemInfoSample s = c.refresh();
  EXPECT_EQ(s, SystemInfoSample{});
  EXPECT_TRUE(c.cpu_names().empty());
}

TEST(SystemInfoCollector, MemoryIsTotalAndTotalMinusAvailable) {
  struct Case {
    const char* meminfo;
    std::uint64_t total, used;
  } cases[] = {
      {"MemTotal:       8000000 kB\nMemFree:         1000000 kB\nMemAvailable:    3000000 kB\n",
       8000000ull * 1024, 5000000ull * 1024},
      // An old kernel without MemAvailable: free memory stands in.
      {"MemTotal:       8000000 kB\nMemFree:         1000000 kB\n", 8000000ull * 1024,
       7000000ull * 1024},
      // A bogus MemAvailable above the total never makes used wrap around.
      {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", 102400, 0},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.meminfo);
    FakeRoot t;
    t.write("proc/meminfo", k.meminfo);
    Collector c(t.options());
    SystemInfoSample s = c.refresh();
    EXPECT_EQ(s.mem_total, k.total);
    EXPECT_EQ(s.mem_used, k.used);
  }

  // Unreadable later: the last figures stay.
  FakeRoot t;
  t.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n");
  Collector c(t.options());
  t.remove("proc/meminfo");
  SystemInfoSample s = c.refresh();
  EXPECT_EQ(s.mem_total, 1024000u);
  EXPECT_EQ(s.mem_used, 614400u);
}

TEST(SystemInfoCollector, DisksAreLocalBlockDevicesCountedOnceWithAllFreeBytes) {
  FakeRoot t;
  t.write("proc/self/mountinfo",
          "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
          "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
          "28 27 254:0 /srv /mnt/bind rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n"
          "29 27 254:16 / /media/my\\040disk rw,relatime - ext4 /dev/vdb rw\n"
          "30 27 0:45 /@ /data rw - btrfs /dev/sdc rw,subvol=/@\n"
          "31 27 0:46 /@home /data/home rw - btrfs /dev/sdc rw,subvol=/@home\n"
          "32 27 0:50 / /tmp rw - tmpfs tmpfs rw\n"
          "33 27 0:51 / /net rw - nfs4 server:/export rw\n"
          "34 27 0:52 / /share rw - cifs //host/share rw\n"
          "35 27 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
          "36 27 0:53 / /remote rw - fuse.sshfs user@host:/x rw\n"
          "37 27 8:32 / /gone rw - ext4 /dev/sdd rw\n"
          "garbage line\n");
  {
    std::lock_guard l(t.volumes->m);
    t.volumes->table = {
        {"/", {1000, 300}},      {"/mnt/bind", {1000, 300}}, {"/media/my disk", {500, 50}},
        {"/data", {70, 7}},      {"/data/home", {70, 7}},    {"/tmp", {1, 1}},
        {"/snap/core/1", {9, 0}}};
    // "/gone" is not in the table: its statvfs fails at creation, so it is not listed.
  }
  Collector c(t.options());
  EXPECT_EQ(c.disk_mount_points(), (std::vector<std::string>{"/", "/media/my disk", "/data"}));
  {
    std::lock_guard l(t.volumes->m);
    // Network and pseudo file systems are never even asked (a dead server would hang statvfs).
    for (const char* mp : {"/net", "/share", "/remote", "/tmp", "/proc", "/snap/core/1"})
      EXPECT_FALSE(t.volumes->asked.contains(mp)) << mp;
  }
  SystemInfoSample s = c.refresh();
  EXPECT_EQ(s.disk_total, 1000u + 500u + 70u);
  EXPECT_EQ(s.disk_available, 300u + 50u + 7u);

  // A disk that cannot be read keeps its last figures; a disk mounted after creation is not
  // counted even though it can be read.
  {
    std::lock_guard l(t.volumes->m);
    t.volumes->table.erase("/media/my disk");
    t.volumes->table["/"] = {1000, 250};
    t.volumes->table["/usb"] = {4000, 4000};
  }
  t.write("proc/self/mountinfo",
          "27 1 254:0 / / rw - ext4 /dev/vda rw\n40 27 8:48 / /usb rw - vfat /dev/sde1 rw\n");
  s = c.refresh();
  EXPECT_EQ(s.disk_total, 1000u + 500u + 70u);
  EXPECT_EQ(s.disk_available, 250u + 50u + 7u);
}

TEST(SystemInfoCollector, StatvfsSpaceCountsAllFreeBlocks) {
  struct statvfs raw {};
  ASSERT_EQ(::statvfs("/", &raw), 0);
  auto v = statvfs_space("/");
  ASSERT_TRUE(v.has_value());
  std::uint64_t frsize = raw.f_frsize ? raw.f_frsize : raw.f_bsize;
  EXPECT_EQ(v->total, static_cast<std::uint64_t>(raw.f_blocks) * frsize);
  // f_bfree, not f_bavail: blocks reserved for root are free too. Allow for a write racing us.
  std::uint64_t want = static_cast<std::uint64_t>(raw.f_bfree) * frsize;
  EXPECT_NEAR(static_cast<double>(v->free), static_cast<double>(want), 64.0 * 1024 * 1024);
  EXPECT_GE(v->free + 64ull * 1024 * 1024, static_cast<std::uint64_t>(raw.f_bavail) * frsize);
  EXPECT_FALSE(statvfs_space("/no/such/mount/point").has_value());
}

TEST(SystemInfoCollector, NetworkIsBytesPerPeriodWithoutLoopback) {
  FakeRoot t;
  t.write("proc/net/dev",
          net_dev({{"lo", 100, 100}, {"eth0", 1000, 500}, {"wlan0", 70, 80}, {"lo2", 5, 5}}));
  t.write("sys/class/net/lo2/flags", "0x9\n");  // a second loopback device
  t.write("sys/class/net/eth0/flags", "0x1003\n");
  Collector c(t.options());
  EXPECT_EQ(c.interface_names(), (std::vector<std::string>{"eth0", "wlan0"}));

  struct Step {
    const char* what;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> dev;
    std::uint64_t rx, tx;
  } steps[] = {
      {"first refresh right after creation",
       {{"lo", 100, 100}, {"eth0", 1000, 500}, {"wlan0", 70, 80}},
       0,
       0},
      {"both move; loopback traffic is left out",
       {{"lo", 90000, 90000}, {"eth0", 3000, 800}, {"wlan0", 75, 100}, {"lo2", 900, 900}},
       2005,
       320},
      {"a counter that went down counts 0", {{"eth0", 3100, 810}, {"wlan0", 1, 2}}, 100, 10},
      {"an interface that vanished adds 0, not its last difference", {{"wlan0", 4, 5}}, 3, 3},
      {"back after the gap: starts over", {{"eth0", 99000, 9900}, {"wlan0", 4, 5}}, 0, 0},
      {"then counts normally; one added after creation never counts",
       {{"eth0", 99010, 9901}, {"wlan0", 4, 5}, {"usb0", 1, 1}},
       10,
       1},
      {"net/dev missing altogether", {}, 0, 0},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.dev.empty())
      t.remove("proc/net/dev");
    else
      t.write("proc/net/dev", net_dev(st.dev));
    SystemInfoSample s = c.refresh();
    EXPECT_EQ(s.net_received, st.rx);
    EXPECT_EQ(s.net_transmitted, st.tx);
  }
}

TEST(SystemInfoCollector, TemperatureComesFromTheFirstSensor) {
  {
    SCOPED_TRACE("no sensors at all");
    FakeRoot t;
    t.write("sys/class/thermal/cooling_device0/type", "Processor\n");
    Collector c(t.options());
    EXPECT_TRUE(c.sensor_paths().empty());
    EXPECT_EQ(c.refresh().temperature, 0.0f);
  }
  {
    SCOPED_TRACE("thermal zones by number, unreadable ones skipped, then hwmon");
    FakeRoot t;
    t.write("sys/class/thermal/thermal_zone10/temp", "90000\n");
    t.write("sys/class/thermal/thermal_zone3/temp", "n/a\n");
    t.write("sys/class/thermal/thermal_zone2/temp", "46500\n");
    t.write("sys/class/thermal/cooling_device0/type", "Fan\n");
    t.write("sys/class/hwmon/hwmon0/temp1_input", "30000\n");
    Collector c(t.options());
    EXPECT_EQ(c.sensor_paths(), (std::vector<std::string>{"sys/class/thermal/thermal_zone2/temp",
                                                          "sys/class/thermal/thermal_zone10/temp",
                                                          "sys/class/hwmon/hwmon0/temp1_input"}));
    EXPECT_EQ(c.refresh().temperature, 46.5f);
    t.write("sys/class/thermal/thermal_zone2/temp", "47250\n");
    EXPECT_EQ(c.refresh().temperature, 47.25f);
    t.remove("sys/class/thermal/thermal_zone2");  // unreadable: keeps its last reading
    EXPECT_EQ(c.refresh().temperature, 47.25f);
    t.write("sys/class/thermal/thermal_zone3/temp", "20000\n");  // not listed at creation
    EXPECT_EQ(c.refresh().temperature, 47.25f);
  }
  {
    SCOPED_TRACE("hwmon only: chips by number, inputs by number");
    FakeRoot t;
    t.write("sys/class/hwmon/hwmon1/temp1_input", "60000\n");
    t.write("sys/class/hwmon/hwmon0/temp10_input", "50000\n");
    t.write("sys/class/hwmon/hwmon0/temp2_input", "-5000\n");
    t.write("sys/class/hwmon/hwmon0/temp2_label", "Tctl\n");
    Collector c(t.options());
    EXPECT_EQ(c.sensor_paths().size(), 3u);
    EXPECT_EQ(c.refresh().temperature, -5.0f);
  }
}

// The real machine: figures within their bounds, from whatever this PC has.
TEST(SystemInfoCollector, RealMachineGivesPlausibleFigures) {
  Collector c;
  std::ifstream stat("/proc/stat");
  std::size_t cpus = 0;
  for (std::string line; std::getline(stat, line);)
    if (line.size() > 3 && line.rfind("cpu", 0) == 0 &&
        std::isdigit(static_cast<unsigned char>(line[3])))
      ++cpus;
  EXPECT_EQ(c.cpu_names().size(), cpus);
  EXPECT_GT(cpus, 0u);

  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let a few clock ticks pass
    SystemInfoSample s = c.refresh();
    EXPECT_GT(s.mem_total, 0u);
    EXPECT_LE(s.mem_used, s.mem_total);
    EXPECT_GT(s.mem_used, 0u);
    EXPECT_LE(s.disk_available, s.disk_total);
    EXPECT_FALSE(std::isnan(s.cpu_usage));
    EXPECT_GE(s.cpu_usage, 0.0f);
    EXPECT_LE(s.cpu_usage, 100.0f);
    EXPECT_FALSE(std::isnan(s.temperature));
    EXPECT_GT(s.temperature, -60.0f);
    EXPECT_LT(s.temperature, 150.0f);
  }
  for (auto& name : c.interface_names()) EXPECT_NE(name, "lo");
  // The process-wide collector works the same way and keeps one collector.
  SystemInfoSample a = collect_system_info();
  SystemInfoSample b = collect_system_info();
  EXPECT_EQ(a.mem_total, b.mem_total);
  EXPECT_LE(b.mem_used, b.mem_total);
}

}  // namespace
}  // namespace system_info

// The simulated kernel's nodes against what drivers/hid/hidraw.c gives a program, through the
// C library calls hidapi makes (served by the preloaded node library).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/hidraw_kernel/kernel.hpp"
#include "tests/support/hidraw_kernel/protocol.hpp"

using namespace hidraw_sim;

TEST(HidrawKernel, NodesBehaveAsTheHidrawDriver) {
  HidrawKernel kernel;
  Plugged dev = kernel.plug(usb_keyboard(nullptr));  // hidraw0..2; 2 checks feature lengths
  auto& events = *dev.node(1);
  int fd = ::open("/dev/hidraw1", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(kHidrawMajor, 1));
  hidraw_devinfo info{};
  ASSERT_EQ(::ioctl(fd, HIDIOCGRAWINFO, &info), 0);
  EXPECT_EQ(info.bustype, 3u);
  EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), 0xF0C3);
  int size = 0;
  ASSERT_EQ(::ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
  hidraw_report_descriptor rd{};
  rd.size = static_cast<std::uint32_t>(size);
  ASSERT_EQ(::ioctl(fd, HIDIOCGRDESC, &rd), 0);
  EXPECT_EQ(Bytes(rd.value, rd.value + size), keyboard_events_descriptor());
  char name[64] = {};
  EXPECT_EQ(::ioctl(fd, HIDIOCGRAWNAME(sizeof name), name),
            static_cast<int>(std::strlen("Simulated USB Keyboard") + 1));
  EXPECT_STREQ(name, "Simulated USB Keyboard");

  // One report per read, cut to the buffer; 64 queued at most; ids the descriptor does not
  // declare never arrive.
  EXPECT_EQ(events.push_input({0x09, 1, 2}), 0u);
  for (int i = 0; i < 70; ++i) events.push_input({0x05, static_cast<std::uint8_t>(i), 0xAA, 0xBB});
  std::uint8_t buf[8];
  ASSERT_EQ(::read(fd, buf, 2), 2);
  EXPECT_EQ(buf[1], 0);
  int more = 0;
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1; p.revents = 0) {
    ASSERT_EQ(::read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(buf[1], ++more);
  }
  EXPECT_EQ(more, 63);

  // Writes: at least the id and one byte.
  EXPECT_EQ(::write(fd, buf, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::write(fd, buf, 4), 4);

  // A firmware that checks lengths stalls a feature transfer of another length.
  int cmd = ::open("/dev/hidraw2", O_RDWR);
  ASSERT_GE(cmd, 0);
  std::uint8_t feature[67] = {};
  EXPECT_EQ(::ioctl(cmd, HIDIOCSFEATURE(67), feature), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(::ioctl(cmd, HIDIOCSFEATURE(65), feature), 65);
  EXPECT_EQ(::ioctl(cmd, HIDIOCGFEATURE(65), feature), 65);
  EXPECT_EQ(::ioctl(cmd, HIDIOCGFEATURE(1), feature), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(cmd);

  // Unplugged: the node goes, open files see an error and a hang-up even with reports queued,
  // read what was queued and then EIO; writes and ioctls fail with ENODEV.
  events.push_input({0x05, 0x77});
  kernel.unplug(dev);
  EXPECT_FALSE(std::filesystem::exists("/sys/class/hidraw/hidraw1"));
  EXPECT_EQ(::open("/dev/hidraw1", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_EQ(p.revents, POLLIN | POLLERR | POLLHUP);
  ASSERT_EQ(::read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(buf[1], 0x77);
  EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::write(fd, buf, 4), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(::ioctl(fd, HIDIOCGRDESCSIZE, &size), -1);
  EXPECT_EQ(errno, ENODEV);

  // The number stays taken while a file of the old node is open.
  Plugged next = kernel.plug(boot_device(nullptr));
  EXPECT_EQ(next.node()->minor(), 0);
  Plugged after = kernel.plug(boot_device(nullptr));
  EXPECT_EQ(after.node()->minor(), 2);
  ::close(fd);
  ASSERT_TRUE(kernel.wait_released(1));
  EXPECT_EQ(kernel.plug(boot_device(nullptr)).node()->minor(), 1);
}

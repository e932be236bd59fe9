/*
 * Runs the program in two passes told apart by one environment variable. The first pass unshares
 * the mount namespace, covers /sys with a tmpfs, fills the environment and executes itself again;
 * the second finds the variable, checks tmpfs, library and socket name, and returns to main. The
 * second program start is needed because the dynamic loader reads LD_PRELOAD when a program is
 * loaded. A step that fails ends the process with a message.
 */
#include "tests/support/hidraw_kernel/namespace.hpp"

#include <dlfcn.h>
#include <link.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/hidraw_kernel/protocol.hpp"

namespace hidraw_sim {

namespace {

constexpr const char* kInside = "SIM_HIDRAW_INSIDE";

// _Exit runs no exit handlers or static destructors and need not flush stdio, hence the flush
// before it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "simulated hidraw kernel: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Reads errno, so call it straight after the failing call.
std::string sys_error(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// An AddressSanitizer runtime must come first in the preload list.
std::string loaded_asan_runtime() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libasan.so") != nullptr) {
          *static_cast<std::string*>(out) = info->dlpi_name;
          // A nonzero result ends the walk over the loaded objects at the first match.
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

}  // namespace

void enter_simulated_kernel(int argc, char** argv) {
  if (std::getenv(kInside) != nullptr) {
    struct statfs st {};
    if (::statfs("/sys", &st) != 0 || st.f_type != TMPFS_MAGIC)
      die("/sys is not the private tmpfs");
    if (dlsym(RTLD_DEFAULT, "sim_hidraw_preload_loaded") == nullptr)
      die("the hidraw node library is not preloaded");
    if (std::getenv(kSocketEnv) == nullptr) die(std::string(kSocketEnv) + " is not set");
    return;
  }
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return;

  if (::unshare(CLONE_NEWNS) != 0)
    die("a private mount namespace needs root (CAP_SYS_ADMIN); run the tests as root (scripts/test does): " +
        sys_error("unshare(CLONE_NEWNS)"));
  // Mounts in the new namespace can still be shared with the host's; without this step the tmpfs
  // could propagate back onto the host's /sys.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die(sys_error("mount --make-rprivate /"));
  if (::mount("sim-sysfs", "/sys", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
    die(sys_error("mount tmpfs on /sys"));

  std::string preload = SIM_HIDRAW_PRELOAD_PATH;
  if (::access(preload.c_str(), R_OK) != 0) die("cannot read " + preload);
  if (std::string asan = loaded_asan_runtime(); !asan.empty()) preload = asan + ":" + preload;
  if (const char* before = std::getenv("LD_PRELOAD"); before != nullptr && *before != '\0')
    preload += std::string(":") + before;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv("SYSTEMD_DEVICE_VERIFY_SYSFS", "0", 1);
  ::setenv(kSocketEnv, ("sim-hidraw-" + std::to_string(::getpid())).c_str(), 1);
  ::setenv(kInside, "1", 1);
  ::execv("/proc/self/exe", argv);
  // Reached when execv fails, as a successful one does not return.
  die(sys_error("execv"));
}

}  // namespace hidraw_sim

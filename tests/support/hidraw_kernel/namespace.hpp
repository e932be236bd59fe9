#pragma once
// Puts a test program under the simulated kernel: a private mount namespace whose /sys is an
// empty tmpfs (the host's stays untouched), with the hidraw node library preloaded, libudev told
// to take a tmpfs for sysfs (SYSTEMD_DEVICE_VERIFY_SYSFS=0), and SIM_HIDRAW_SOCKET naming this
// process's kernel. Child processes inherit all of it.
namespace hidraw_sim {

// Call first thing in main, before any thread starts. The first call re-executes the program
// inside the namespace and does not return; inside, it checks the setting and returns. It needs
// root (CAP_SYS_ADMIN): without it, it prints why and exits with status 1 (no test is skipped).
// A run that only lists the tests (--gtest_list_tests) stays where it is.
void enter_simulated_kernel(int argc, char** argv);

}  // namespace hidraw_sim

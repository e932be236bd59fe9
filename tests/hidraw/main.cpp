/*
 * Enters the simulated kernel with the untouched arguments before GoogleTest parses them.
 */
#include <gtest/gtest.h>

#include "tests/support/hidraw_kernel/namespace.hpp"

int main(int argc, char** argv) {
  hidraw_sim::enter_simulated_kernel(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

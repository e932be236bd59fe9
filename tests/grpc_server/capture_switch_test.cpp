// The capture switch: a request never waits for the one under way, and the newest request wins.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "grpc_server/capture_switch.hpp"

namespace {

TEST(CaptureSwitch, AskingNeverWaitsAndTheNewestRequestWins) {
  grpc_server::CaptureSwitch sw;
  std::mutex mu;
  std::vector<std::string> done;
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    done.push_back(std::move(s));
  };
  // The first action stalls, as a switch on a stopped server does, until released.
  std::promise<void> release, started;
  auto gate = release.get_future().share();
  sw.request([&, gate] {
    started.set_value();
    gate.wait();
    note("on");
  });
  started.get_future().wait();
  // These return while it stalls; only the last of them is carried out after it.
  sw.request([&] { note("off"); });
  sw.request([&] { note("on 1"); });
  sw.request([&] { note("on 2"); });
  release.set_value();
  sw.settle();
  EXPECT_EQ(done, (std::vector<std::string>{"on", "on 2"}));

  // Requests far apart are each carried out.
  sw.request([&] { note("off"); });
  sw.settle();
  sw.request([&] { note("on 3"); });
  sw.settle();
  EXPECT_EQ(done, (std::vector<std::string>{"on", "on 2", "off", "on 3"}));
}

}  // namespace

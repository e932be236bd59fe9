// Start-up of the service state: the device-list stream hears every change made after it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_server/state.hpp"
#include "rt/runtime.hpp"
#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "tests/zq_dev_manger/fixture.hpp"
#include "zq_dev_manger/dev_manager.hpp"
#include "zq_hid_device/zq_hid.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

template <class T>
rt::Task<void> store_into(rt::Task<T> t, std::optional<T>& out) {
  out.emplace(co_await std::move(t));
}

// Runs `t` on an io_context of the test's own thread, the runtime's workers being held.
template <class T>
T run_here(rt::Task<T> t) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_into(std::move(t), out), asio::detached);
  io.run();
  return std::move(*out);
}

// Every worker of the runtime waits until the gate opens.
struct HeldWorkers {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  HeldWorkers() {
    auto& rt = rt::runtime();
    std::vector<std::future<void>> holding;
    for (std::size_t i = 0; i < rt.size(); ++i) {
      auto held = std::make_shared<std::promise<void>>();
      holding.push_back(held->get_future());
      asio::post(rt.executor(i), [held, open = open] {
        held->set_value();
        open.wait();
      });
    }
    for (auto& h : holding) h.wait();
  }
  void release() { gate.set_value(); }
};

rt::Task<void> read_types(rt::ChannelReceiver<proto::DeviceList>& rx,
                          std::vector<std::int32_t>& types, std::size_t n) {
  while (types.size() < n) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    types.push_back(item->type);
  }
}

}  // namespace

// A change broadcast as soon as start-up has returned (the first scan's Add, at the latest)
// reaches a device-list stream opened by then, whichever of the service's tasks runs first.
TEST(ServiceStart, AChangeRightAfterStartUpReachesAnOpenListStream) {
  zq_hid_device::install_hid_backend(std::make_shared<sim_hid::SimHidBackend>());
  HeldWorkers workers;
  auto state = grpc_server::new_service_state();
  rt::ChannelReceiver<proto::DeviceList> rx =
      run_here(state->grpc_watch_dev_list(proto::Empty{}, rpc::Metadata{}));
  zq_dev_manger::clean_dev(mgr_test::record("/dev/hidraw7#ffff:0002"));
  workers.release();

  asio::io_context io;
  std::vector<std::int32_t> types;
  asio::co_spawn(io, read_types(rx, types, 2), asio::detached);
  // Bound against hanging only: the item is due as soon as the forwarder runs.
  io.run_for(10s);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], static_cast<std::int32_t>(proto::ChangeType::Init));
  EXPECT_EQ(types[1], static_cast<std::int32_t>(proto::ChangeType::Remove));
}

// The process-wide device manager's tasks run as long as the process: it ends as the service
// does, without the destructors of statics those tasks still use.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}

#pragma once
// The device object of a vendor interface: a read loop on the blocking pool turns each report
// into a device event on the sender it was started with.
#include <functional>
#include <memory>
#include <mutex>

#include "zq_hid_device/dev_api.hpp"
#include "zq_hid_device/vender_dev.hpp"

namespace zq_dev_api {

struct VenderLoopState {
  std::shared_ptr<zq_hid_device::VenderDev> dev;
  std::function<void()> gone;  // set before the loop starts; called when a read fails
  // Set once the source is released or let go. A loop decides under this lock whether a report
  // it read is sent, so nothing it reads after that is ever sent.
  std::mutex mu;
  bool stop = false;
};

enum class VenderStep { Nothing, Sent, Ended };

// One turn of the read loop: the stop flag, one timed read, and the report's event.
VenderStep tov_vender_read_once(VenderLoopState& st, zq_hid_device::VenderSender& sender);
// Turns until the interface is released or its read fails; after a failed read of an interface
// that was not released, calls the state's gone handler.
void tov_vender_read_loop(std::shared_ptr<VenderLoopState> st, zq_hid_device::VenderSender sender);

class TovVender final : public VenderApi {
 public:
  explicit TovVender(std::shared_ptr<zq_hid_device::VenderDev> dev);
  ~TovVender() override;  // stops the read loops at their next turn

  // Starts one more read loop on the blocking pool.
  void start(zq_hid_device::VenderSender sender) override;
  const ZQDeviceInfo& inner() override { return st_->dev->info; }
  void set_gone_handler(std::function<void()> handler) override { st_->gone = std::move(handler); }
  void let_go() override;

  const std::shared_ptr<VenderLoopState>& loop_state() const { return st_; }

 private:
  std::shared_ptr<VenderLoopState> st_;
};

std::shared_ptr<TovVender> tov_vender_new(std::shared_ptr<zq_hid_device::VenderDev> dev);

}  // namespace zq_dev_api

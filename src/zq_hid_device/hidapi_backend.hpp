#pragma once
// The production HID backend: hidapi over the kernel's hidraw nodes (never the libusb backend,
// which detaches the kernel driver and would stop a keyboard typing).
#include <filesystem>

#include "zq_hid_device/hid_backend.hpp"

namespace zq_hid_device {

class HidapiBackend final : public HidBackend {
 public:
  // `sysfs_root` is where report descriptors are looked up (/sys in production).
  explicit HidapiBackend(std::filesystem::path sysfs_root = "/sys");
  int init() override;
  // hid_enumerate's entries, less those hidapi makes for collections nested in a top-level one
  // or for top-level collections that are no application collections (by the node's report
  // descriptor; a node whose descriptor cannot be read keeps every entry).
  rt::Result<std::vector<HidDeviceInfo>> enumerate(std::uint16_t vendor_id,
                                                   std::uint16_t product_id) override;
  std::unique_ptr<HidHandle> open_path(const char* path) override;
  std::optional<std::string> global_error() override;
  int last_open_error() override { return last_open_error_; }
  std::optional<std::vector<std::uint8_t>> report_descriptor(const std::string& node_path) override;
  // What enumerate fills in `kernel_device` for a node path: "<major>:<minor> <sysfs path of the
  // HID device>" from <sysfs>/class/hidraw/<node>/dev and the target of .../device (whose name
  // ends in a number the kernel gives each new HID device); empty where either cannot be read.
  std::string kernel_device(const std::string& node_path);

 private:
  std::filesystem::path sysfs_root_;
  int last_open_error_ = 0;
};

}  // namespace zq_hid_device

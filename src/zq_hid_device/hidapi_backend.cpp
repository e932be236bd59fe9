#include "zq_hid_device/hidapi_backend.hpp"

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string_view>

#include "zq_hid_device/report_descriptor.hpp"

namespace zq_hid_device {

namespace {

// hidapi's texts are wide strings (UTF-32 on Linux).
std::optional<std::string> utf8(const wchar_t* w) {
  if (w == nullptr) return std::nullopt;
  std::string out;
  for (; *w != L'\0'; ++w) {
    auto c = static_cast<std::uint32_t>(*w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class HidapiHandle final : public HidHandle {
 public:
  explicit HidapiHandle(hid_device* dev) : dev_(dev) {}
  ~HidapiHandle() override { hid_close(dev_); }
  HidapiHandle(const HidapiHandle&) = delete;
  HidapiHandle& operator=(const HidapiHandle&) = delete;

  int write(std::span<const std::uint8_t> data) override {
    return hid_write(dev_, data.data(), data.size());
  }
  int read(std::span<std::uint8_t> buf) override { return hid_read(dev_, buf.data(), buf.size()); }
  int read_timeout(std::span<std::uint8_t> buf, int milliseconds) override {
    return hid_read_timeout(dev_, buf.data(), buf.size(), milliseconds);
  }
  int send_feature_report(std::span<const std::uint8_t> data) override {
    return hid_send_feature_report(dev_, data.data(), data.size());
  }
  int get_feature_report(std::span<std::uint8_t> buf) override {
    return hid_get_feature_report(dev_, buf.data(), buf.size());
  }
  std::optional<std::string> error() override { return utf8(hid_error(dev_)); }

 private:
  hid_device* dev_;
};

// "hidrawN" of "/dev/hidrawN"; empty for any other path.
std::string hidraw_node_name(const std::string& node_path) {
  const std::string_view node = std::string_view(node_path).substr(node_path.rfind('/') + 1);
  if (!node.starts_with("hidraw") || node.size() == 6) return {};
  return std::string(node);
}

// hid_enumerate gives NULL both when it fails and when nothing is present; in the second case it
// leaves one of these texts. hidapi 0.13 has no other way to tell the two apart, so its wording is
// read here and nowhere else: above this seam, nothing found is an empty list and only a failure
// is an error.
bool is_nothing_found(const std::optional<std::string>& text) {
  return text && (*text == "No HID devices found in the system." ||
                  *text == "No HID devices with requested VID/PID found in the system.");
}

}  // namespace

HidapiBackend::HidapiBackend(std::filesystem::path sysfs_root)
    : sysfs_root_(std::move(sysfs_root)) {}

int HidapiBackend::init() { return hid_init(); }

rt::Result<std::vector<HidDeviceInfo>> HidapiBackend::enumerate(std::uint16_t vendor_id,
                                                                std::uint16_t product_id) {
  hid_device_info* list = hid_enumerate(vendor_id, product_id);
  std::vector<HidDeviceInfo> out;
  if (list == nullptr) {
    auto text = global_error();
    if (is_nothing_found(text)) return out;
    return rt::Err(text.value_or("(could not get error message)"));
  }
  // hidapi 0.13.1 also lists every collection nested in a top-level one, by the last usage
  // before it; only top-level application collections are devices, as the kernel and Windows
  // see them. Nothing is dropped from a node whose descriptor cannot be read.
  std::map<std::string, std::optional<std::set<UsagePair>>> named;  // by node path
  for (const hid_device_info* d = list; d != nullptr; d = d->next) {
    const std::string path = d->path != nullptr ? d->path : "";
    auto names = named.find(path);
    if (names == named.end()) {
      auto descriptor = report_descriptor(path);
      names =
          named
              .emplace(path, descriptor ? application_collection_usages(*descriptor) : std::nullopt)
              .first;
    }
    if (names->second && names->second->count({d->usage_page, d->usage}) == 0) continue;
    HidDeviceInfo e;
    e.path = path;
    e.vendor_id = d->vendor_id;
    e.product_id = d->product_id;
    e.usage_page = d->usage_page;
    e.usage = d->usage;
    e.interface_number = d->interface_number;
    // A node is listed once per collection: read its identity once.
    auto same_node = std::find_if(out.begin(), out.end(),
                                  [&](const HidDeviceInfo& o) { return o.path == e.path; });
    e.kernel_device = same_node != out.end() ? same_node->kernel_device : kernel_device(e.path);
    out.push_back(std::move(e));
  }
  hid_free_enumeration(list);
  return out;
}

std::unique_ptr<HidHandle> HidapiBackend::open_path(const char* path) {
  errno = 0;
  hid_device* dev = hid_open_path(path);
  last_open_error_ = dev == nullptr ? errno : 0;  // open(2)'s, which the library leaves in place
  if (dev == nullptr) return nullptr;
  return std::make_unique<HidapiHandle>(dev);
}

std::optional<std::string> HidapiBackend::global_error() { return utf8(hid_error(nullptr)); }

std::optional<std::vector<std::uint8_t>> HidapiBackend::report_descriptor(
    const std::string& node_path) {
  // /dev/hidrawN -> <sysfs>/class/hidraw/hidrawN/device/report_descriptor
  const std::string node = hidraw_node_name(node_path);
  if (node.empty()) return std::nullopt;
  std::ifstream in(sysfs_root_ / "class" / "hidraw" / node / "device" / "report_descriptor",
                   std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string HidapiBackend::kernel_device(const std::string& node_path) {
  const std::string node = hidraw_node_name(node_path);
  if (node.empty()) return {};
  const std::filesystem::path dir = sysfs_root_ / "class" / "hidraw" / node;
  std::error_code ec;
  const std::filesystem::path device = std::filesystem::canonical(dir / "device", ec);
  if (ec) return {};
  std::string devnum;
  std::ifstream(dir / "dev") >> devnum;
  if (devnum.empty()) return {};
  return devnum + " " + device.string();
}

std::string hidapi_error_text(const std::optional<std::string>& message) {
  return "hidapi error: " + message.value_or("(could not get error message)");
}

}  // namespace zq_hid_device

#include "zq_hid_device/report_descriptor.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace zq_hid_device {

std::optional<std::set<std::uint8_t>> input_report_ids(std::span<const std::uint8_t> d, std::uint16_t usage_page,
                                                       std::uint16_t usage) {
  struct Globals {
    std::uint32_t usage_page = 0;
    std::uint8_t report_id = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  // The first local usage since the last main item, its page in the high half.
  bool have_usage = false;
  std::uint32_t first_usage = 0;
  int depth = 0;
  bool inside = false;  // inside a matching top-level collection
  bool found = false;
  std::set<std::uint8_t> ids;

  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: skipped
      if (i + 2 >= d.size()) return std::nullopt;
      i += 3 + d[i + 1];
      continue;
    }
    const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + size > d.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < size; ++k) value |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    const int type = (prefix >> 2) & 3;
    const int tag = prefix >> 4;
    i += 1 + size;

    if (type == 1) {  // global
      if (tag == 0) g.usage_page = value;
      if (tag == 8) g.report_id = static_cast<std::uint8_t>(value);
      if (tag == 10) stack.push_back(g);
      if (tag == 11) {
        if (stack.empty()) return std::nullopt;
        g = stack.back();
        stack.pop_back();
      }
    } else if (type == 2) {  // local
      if (tag == 0 && !have_usage) {
        first_usage = size == 4 ? value : (g.usage_page << 16) | (value & 0xFFFF);
        have_usage = true;
      }
    } else if (type == 0) {  // main
      if (tag == 10) {  // collection
        if (depth == 0) {
          const std::uint32_t u = have_usage ? first_usage : 0;
          inside = (u >> 16) == usage_page && (u & 0xFFFF) == usage;
          found = found || inside;
        }
        ++depth;
      } else if (tag == 12) {  // end collection
        if (depth == 0) return std::nullopt;
        if (--depth == 0) inside = false;
      } else if (tag == 8 && inside) {  // input
        ids.insert(g.report_id);
      }
      have_usage = false;
    }
  }
  if (!found || depth != 0) return std::nullopt;
  return ids;
}

std::optional<std::set<std::uint8_t>> collection_input_report_ids(HidBackend& backend, const ZQDeviceInfo& info) {
  auto descriptor = backend.report_descriptor(info.hid_raw_path);
  if (!descriptor) return std::nullopt;
  return input_report_ids(*descriptor, info.usage_page, info.usage);
}

namespace {

class FilteredHandle final : public HidHandle {
 public:
  FilteredHandle(std::unique_ptr<HidHandle> inner, std::set<std::uint8_t> ids)
      : inner_(std::move(inner)), ids_(std::move(ids)) {}

  int write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  int read(std::span<std::uint8_t> buf) override { return read_timeout(buf, -1); }
  int send_feature_report(std::span<const std::uint8_t> data) override { return inner_->send_feature_report(data); }
  int get_feature_report(std::span<std::uint8_t> buf) override { return inner_->get_feature_report(buf); }
  std::optional<std::string> error() override { return inner_->error(); }

  int read_timeout(std::span<std::uint8_t> buf, int milliseconds) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    scratch_.resize(buf.size());
    int wait = milliseconds;
    for (;;) {
      const int n = inner_->read_timeout(scratch_, wait);
      if (n <= 0) return n;
      if (ids_.count(scratch_[0]) != 0) {
        std::copy_n(scratch_.begin(), n, buf.begin());
        return n;
      }
      if (milliseconds > 0) {  // what is left of the caller's time-out
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait = static_cast<int>(std::max<decltype(left)>(left, 0));
      }
    }
  }

 private:
  std::unique_ptr<HidHandle> inner_;
  std::set<std::uint8_t> ids_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<HidHandle> filter_input_reports(std::unique_ptr<HidHandle> handle, std::set<std::uint8_t> ids) {
  if (!handle || ids.count(0) != 0) return handle;
  return std::make_unique<FilteredHandle>(std::move(handle), std::move(ids));
}

}  // namespace zq_hid_device

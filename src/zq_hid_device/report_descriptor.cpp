#include "zq_hid_device/report_descriptor.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace zq_hid_device {

std::optional<CollectionReports> collection_reports(std::span<const std::uint8_t> d,
                                                    std::uint16_t usage_page, std::uint16_t usage) {
  struct Globals {
    std::uint32_t usage_page = 0;
    std::uint8_t report_id = 0;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  // The first local usage since the last main item, its page in the high half.
  bool have_usage = false;
  std::uint32_t first_usage = 0;
  int depth = 0;
  bool inside = false;  // inside a matching top-level collection
  bool found = false;
  CollectionReports out;
  std::map<std::uint8_t, std::size_t> feature_bits;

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
    for (std::size_t k = 0; k < size; ++k)
      value |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    const int type = (prefix >> 2) & 3;
    const int tag = prefix >> 4;
    i += 1 + size;

    if (type == 1) {  // global
      if (tag == 0) g.usage_page = value;
      if (tag == 7) g.report_size = value;
      if (tag == 8) g.report_id = static_cast<std::uint8_t>(value);
      if (tag == 9) g.report_count = value;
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
      if (tag == 10) {       // collection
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
        out.input_ids.insert(g.report_id);
      } else if (tag == 11 && inside) {  // feature
        feature_bits[g.report_id] += static_cast<std::size_t>(g.report_size) * g.report_count;
      }
      have_usage = false;
    }
  }
  if (!found || depth != 0) return std::nullopt;
  for (const auto& [id, bits] : feature_bits) out.feature_lengths[id] = (bits + 7) / 8;
  return out;
}

std::optional<std::set<std::uint8_t>> input_report_ids(std::span<const std::uint8_t> d,
                                                       std::uint16_t usage_page,
                                                       std::uint16_t usage) {
  auto r = collection_reports(d, usage_page, usage);
  if (!r) return std::nullopt;
  return std::move(r->input_ids);
}

std::optional<CollectionReports> collection_reports(HidBackend& backend, const ZQDeviceInfo& info) {
  auto descriptor = backend.report_descriptor(info.hid_raw_path);
  if (!descriptor) return std::nullopt;
  return collection_reports(*descriptor, info.usage_page, info.usage);
}

std::optional<std::set<std::uint8_t>> collection_input_report_ids(HidBackend& backend,
                                                                  const ZQDeviceInfo& info) {
  auto r = collection_reports(backend, info);
  if (!r) return std::nullopt;
  return std::move(r->input_ids);
}

namespace {

class CollectionHandle final : public HidHandle {
 public:
  CollectionHandle(std::unique_ptr<HidHandle> inner, CollectionReports reports)
      : inner_(std::move(inner)),
        filter_(!reports.input_ids.empty() && reports.input_ids.count(0) == 0),
        reports_(std::move(reports)) {}

  int write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  int read(std::span<std::uint8_t> buf) override { return read_timeout(buf, -1); }
  std::optional<std::string> error() override { return inner_->error(); }

  int send_feature_report(std::span<const std::uint8_t> data) override {
    const auto declared = declared_length(data);
    if (!declared) return inner_->send_feature_report(data);
    std::vector<std::uint8_t> fitted(1 + *declared, 0);
    std::copy_n(data.begin(), std::min(data.size(), fitted.size()), fitted.begin());
    return inner_->send_feature_report(fitted);
  }

  int get_feature_report(std::span<std::uint8_t> buf) override {
    const auto declared = declared_length(buf);
    if (!declared) return inner_->get_feature_report(buf);
    std::vector<std::uint8_t> fitted(1 + *declared, 0);
    fitted[0] = buf[0];
    const int n = inner_->get_feature_report(fitted);
    if (n < 0) return n;
    const std::size_t got = std::min({static_cast<std::size_t>(n), fitted.size(), buf.size()});
    std::copy_n(fitted.begin(), got, buf.begin());
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.end(), std::uint8_t{0});
    return static_cast<int>(got);
  }

  int read_timeout(std::span<std::uint8_t> buf, int milliseconds) override {
    if (!filter_) return inner_->read_timeout(buf, milliseconds);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    scratch_.resize(buf.size());
    int wait = milliseconds;
    for (;;) {
      const int n = inner_->read_timeout(scratch_, wait);
      if (n <= 0) return n;
      if (reports_.input_ids.count(scratch_[0]) != 0) {
        std::copy_n(scratch_.begin(), n, buf.begin());
        return n;
      }
      if (milliseconds > 0) {  // what is left of the caller's time-out
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait = static_cast<int>(std::max<decltype(left)>(left, 0));
      }
    }
  }

 private:
  std::optional<std::size_t> declared_length(std::span<const std::uint8_t> report) const {
    if (report.empty()) return std::nullopt;
    auto it = reports_.feature_lengths.find(report[0]);
    if (it == reports_.feature_lengths.end()) return std::nullopt;
    return it->second;
  }

  std::unique_ptr<HidHandle> inner_;
  const bool filter_;
  const CollectionReports reports_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<HidHandle> fit_to_collection(std::unique_ptr<HidHandle> handle,
                                             CollectionReports reports) {
  if (!handle) return handle;
  return std::make_unique<CollectionHandle>(std::move(handle), std::move(reports));
}

}  // namespace zq_hid_device

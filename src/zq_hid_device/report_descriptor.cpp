/*
 * Parses a HID report descriptor into its top-level collections, then answers which usages are
 * application collections and which reports one of them declares. The parser walks the items once,
 * carrying global state across main items and crediting reports in nested collections to the
 * outermost one. The queries share that parser and return nullopt for a malformed descriptor. The
 * declared reports can then be given to fit_to_collection, which wraps an open handle so that
 * feature reports get their declared length and input reports of other collections on the same
 * node are skipped.
 */
#include "zq_hid_device/report_descriptor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace zq_hid_device {

namespace {

// One top-level collection: its names and the reports declared inside it.
struct TopCollection {
  bool application = false;
  // The last usage before the Collection item, its page completed as hid-core completes it.
  std::optional<UsagePair> usage;
  // The same usage as hidapi 0.13.1 lists it: its low 16 bits under the value of the last Usage
  // Page item before it (hidapi reads no Push or Pop, and no page in a 4-byte usage).
  std::optional<UsagePair> listed;
  std::set<std::uint8_t> input_ids;
  std::map<std::uint8_t, std::uint64_t> feature_bits;  // the largest value once past 64 bits

  // Either name matches, since a caller may hold the usage as hidapi listed it. A collection
  // without a usage matches nothing.
  bool named(UsagePair u) const { return usage == u || listed == u; }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

// Rounds up to whole bytes: 9 bits give 2. Adding the remainder separately avoids the overflow
// that bits + 7 could cause. A saturated sum stays at the maximum, so it still reads as too long
// for any report.
std::size_t bytes_of_bits(std::uint64_t bits) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (bits == max) return std::numeric_limits<std::size_t>::max();
  const std::uint64_t bytes = bits / 8 + (bits % 8 != 0);
  return bytes > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                         : static_cast<std::size_t>(bytes);
}

// The top-level collections in order; nullopt when the descriptor is malformed as hid-core sees
// it (a truncated item, an unbalanced collection or Pop, a report id of 0 or above 255).
std::optional<std::vector<TopCollection>> top_level_collections(std::span<const std::uint8_t> d) {
  struct Globals {
    std::uint32_t usage_page = 0;
    std::uint8_t report_id = 0;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  std::uint16_t listed_page = 0;  // hidapi's
  // The last Usage item since the last main item.
  bool have_usage = false;
  std::uint32_t last_usage = 0;
  bool last_usage_extended = false;
  std::size_t depth = 0;
  std::vector<TopCollection> out;

  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: skipped
      // The size test comes first: it makes d[i + 1] readable and keeps the second subtraction
      // from wrapping. The header is three bytes, with the data length in the second.
      if (d.size() - i < 3 || d.size() - i - 3 < d[i + 1]) return std::nullopt;
      i += 3 + d[i + 1];
      continue;
    }
    // The two low prefix bits code the data size, with 3 meaning four bytes. The bytes 06 00 FF
    // thus read as size 2, type 1, tag 0 and the little-endian value 0xFF00: a Usage Page item.
    const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (d.size() - i - 1 < size) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < size; ++k)
      value |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    const int type = (prefix >> 2) & 3;
    const int tag = prefix >> 4;
    i += 1 + size;

    if (type == 1) {  // global
      if (tag == 0) {
        g.usage_page = value;
        listed_page = static_cast<std::uint16_t>(value);
      }
      if (tag == 7) g.report_size = value;
      if (tag == 8) {
        if (value == 0 || value > 0xFF) return std::nullopt;
        g.report_id = static_cast<std::uint8_t>(value);
      }
      if (tag == 9) g.report_count = value;
      if (tag == 10) stack.push_back(g);
      if (tag == 11) {
        if (stack.empty()) return std::nullopt;
        // Restores page, report id, size and count together, but not listed_page. After page 1,
        // Push, page 0xFF00 and Pop, a collection with usage 6 is {1, 6} in `usage` and {0xFF00,
        // 6} in `listed`.
        g = stack.back();
        stack.pop_back();
      }
    } else if (type == 2) {  // local
      if (tag == 0) {
        have_usage = true;
        last_usage = value;
        last_usage_extended = size == 4;
      }
    } else if (type == 0) {  // main
      if (tag == 10) {       // collection
        if (depth == 0) {
          TopCollection c;
          // The low byte of the item's data is the collection type; 1 is application.
          c.application = (value & 0xFF) == 1;
          if (have_usage) {
            const auto id = static_cast<std::uint16_t>(last_usage);
            // The page is taken here and not at the Usage item, so a Usage Page item between the
            // two still counts. A four-byte usage brings its own page: 0xFF000001 becomes page
            // 0xFF00, usage 1.
            c.usage = UsagePair{
                static_cast<std::uint16_t>(last_usage_extended ? last_usage >> 16 : g.usage_page),
                id};
            c.listed = UsagePair{listed_page, id};
          }
          out.push_back(std::move(c));
        }
        ++depth;
      } else if (tag == 12) {  // end collection
        if (depth == 0) return std::nullopt;
        --depth;
      } else if (tag == 8 && depth > 0) {  // input
        // While depth is above 0 no collection is appended, so out.back() is the enclosing
        // top-level one however deep the item lies. Id 0 stands for a descriptor that has declared
        // no report id so far.
        out.back().input_ids.insert(g.report_id);
      } else if (tag == 11 && depth > 0) {  // feature
        auto& bits = out.back().feature_bits[g.report_id];
        // One report may be built from several items, so their bits add up. Eight bits times 64
        // add 512 bits, or 64 bytes. The product of two 32-bit values fits in 64 bits; only the
        // sum can saturate.
        bits = saturating_add(bits, std::uint64_t{g.report_size} * g.report_count);
      }
      // Every main item ends the reach of local items, so a usage consumed by an input cannot name
      // a later collection. Globals stay.
      have_usage = false;
    }
  }
  if (depth != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<CollectionReports> collection_reports(std::span<const std::uint8_t> d,
                                                    std::uint16_t usage_page, std::uint16_t usage) {
  auto collections = top_level_collections(d);
  if (!collections) return std::nullopt;
  bool found = false;
  CollectionReports out;
  std::map<std::uint8_t, std::uint64_t> feature_bits;
  for (const TopCollection& c : *collections) {
    // Several collections may carry the same name; their reports are merged, and bits are summed
    // before rounding to bytes.
    if (!c.application || !c.named({usage_page, usage})) continue;
    found = true;
    out.input_ids.insert(c.input_ids.begin(), c.input_ids.end());
    for (const auto& [id, bits] : c.feature_bits)
      feature_bits[id] = saturating_add(feature_bits[id], bits);
  }
  if (!found) return std::nullopt;
  for (const auto& [id, bits] : feature_bits) out.feature_lengths[id] = bytes_of_bits(bits);
  return out;
}

std::optional<std::set<UsagePair>> application_collection_usages(std::span<const std::uint8_t> d) {
  auto collections = top_level_collections(d);
  if (!collections) return std::nullopt;
  std::set<UsagePair> out;
  for (const TopCollection& c : *collections) {
    if (!c.application) continue;
    // Both names go in, so that an enumeration entry is kept under either. An empty set differs
    // from nullopt: HidapiBackend::enumerate then drops all the node's entries, while nullopt
    // keeps them.
    if (c.usage) out.insert(*c.usage);
    if (c.listed) out.insert(*c.listed);
  }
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
  // An unreadable descriptor, a malformed one and one without the collection all end as nullopt.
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
  // Filtering needs numbered input reports: with no input ids, or with id 0 among them, the first
  // byte cannot tell whose report it is, and reads pass straight through.
  CollectionHandle(std::unique_ptr<HidHandle> inner, CollectionReports reports)
      : inner_(std::move(inner)),
        filter_(!reports.input_ids.empty() && reports.input_ids.count(0) == 0),
        reports_(std::move(reports)) {}

  int write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  // Goes through the filtering read, where -1 blocks until a report of this collection arrives.
  int read(std::span<std::uint8_t> buf) override { return read_timeout(buf, -1); }
  std::optional<std::string> error() override { return inner_->error(); }

  int send_feature_report(std::span<const std::uint8_t> data) override {
    const auto declared = declared_length(data);
    if (!declared) return inner_->send_feature_report(data);
    // The declared length leaves out the id byte, hence the 1. With 8 declared, a 5-byte buffer
    // goes out as 9 bytes with four zeros at the end, and a 12-byte one is cut to 9.
    std::vector<std::uint8_t> fitted(1 + *declared, 0);
    std::copy_n(data.begin(), std::min(data.size(), fitted.size()), fitted.begin());
    return inner_->send_feature_report(fitted);
  }

  int get_feature_report(std::span<std::uint8_t> buf) override {
    const auto declared = declared_length(buf);
    if (!declared) return inner_->get_feature_report(buf);
    std::vector<std::uint8_t> fitted(1 + *declared, 0);
    // The id tells the device which report to fetch. declared_length has already ruled out an
    // empty buf.
    fitted[0] = buf[0];
    const int n = inner_->get_feature_report(fitted);
    if (n < 0) return n;
    const std::size_t got = std::min({static_cast<std::size_t>(n), fitted.size(), buf.size()});
    std::copy_n(fitted.begin(), got, buf.begin());
    // The unfilled tail is cleared, so the caller's old bytes cannot pass for report data. The
    // return value counts only what was copied.
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.end(), std::uint8_t{0});
    return static_cast<int>(got);
  }

  int read_timeout(std::span<std::uint8_t> buf, int milliseconds) override {
    if (!filter_) return inner_->read_timeout(buf, milliseconds);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    // Reports are read here first, so a skipped one or a time-out leaves the caller's buffer
    // untouched.
    scratch_.resize(buf.size());
    int wait = milliseconds;
    for (;;) {
      const int n = inner_->read_timeout(scratch_, wait);
      if (n <= 0) return n;
      if (reports_.input_ids.count(scratch_[0]) != 0) {
        std::copy_n(scratch_.begin(), n, buf.begin());
        return n;
      }
      // Skipped reports must not restart the time-out. For 0 and negative values the wait stays as
      // given: keep polling until the queue is empty, or keep blocking.
      if (milliseconds > 0) {  // what is left of the caller's time-out
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Rounding up keeps a last fraction of a millisecond from becoming a poll. The clamp
        // matters because a negative wait would block; at 0, reports already queued are still
        // examined.
        wait = static_cast<int>(std::max<decltype(left)>(left, 0));
      }
    }
  }

 private:
  // The length to fit a report to, where hidraw can carry it.
  std::optional<std::size_t> declared_length(std::span<const std::uint8_t> report) const {
    if (report.empty()) return std::nullopt;
    auto it = reports_.feature_lengths.find(report[0]);
    if (it == reports_.feature_lengths.end()) return std::nullopt;
    // A zero or oversized length counts as undeclared, and the report passes through unfitted. One
    // byte of the limit is kept for the id.
    if (it->second == 0 || it->second > kHidrawMaxReport - 1) return std::nullopt;
    return it->second;
  }

  std::unique_ptr<HidHandle> inner_;
  // Must be declared before reports_: members initialise in this order, and filter_ reads the
  // constructor argument that reports_ then moves from.
  const bool filter_;
  const CollectionReports reports_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<HidHandle> fit_to_collection(std::unique_ptr<HidHandle> handle,
                                             CollectionReports reports) {
  // A failed open stays a null handle, so callers can wrap first and test afterwards.
  if (!handle) return handle;
  return std::make_unique<CollectionHandle>(std::move(handle), std::move(reports));
}

}  // namespace zq_hid_device

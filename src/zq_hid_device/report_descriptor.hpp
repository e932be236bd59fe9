#pragma once
// What a collection's reports look like, from the node's report descriptor. On Linux one hidraw
// node carries the input reports of every collection of its interface, so a handle opened for
// one collection must drop the reports of the others; and hidraw passes a feature report to the
// device at whatever length it is given, where the Windows HID stack sends the collection's
// declared length, which firmware may insist on.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"

namespace zq_hid_device {

// The reports declared inside the top-level collection(s) with one usage page and usage.
struct CollectionReports {
  std::set<std::uint8_t> input_ids;                     // 0 stands for reports without an id
  std::map<std::uint8_t, std::size_t> feature_lengths;  // bytes after the report id, by id
  bool operator==(const CollectionReports&) const = default;
};

// nullopt when the descriptor is malformed or declares no such collection: then nothing can be
// told apart.
std::optional<CollectionReports> collection_reports(std::span<const std::uint8_t> descriptor,
                                                    std::uint16_t usage_page, std::uint16_t usage);
std::optional<std::set<std::uint8_t>> input_report_ids(std::span<const std::uint8_t> descriptor,
                                                       std::uint16_t usage_page,
                                                       std::uint16_t usage);

// The same for a record, reading its node's descriptor through the backend (call it under the
// HID library lock, e.g. while opening). nullopt: nothing is known, every report goes as is.
std::optional<CollectionReports> collection_reports(HidBackend& backend, const ZQDeviceInfo& info);
std::optional<std::set<std::uint8_t>> collection_input_report_ids(HidBackend& backend,
                                                                  const ZQDeviceInfo& info);

// Wraps a node's handle for one collection:
// - its reads give only input reports whose id (byte 0) is the collection's; the others are
//   dropped as if they never arrived, and leave the caller's buffer untouched. A time-out keeps
//   its meaning: the wrapper waits at most as long as asked, in total. Reports without ids
//   cannot be told apart and all pass;
// - a feature report whose id the collection declares is sent, and asked for, at the declared
//   length after the id: the caller's bytes cut or padded with zeros, and what comes back copied
//   into the caller's buffer (zeros after it). The count is the library's, at most the buffer.
std::unique_ptr<HidHandle> fit_to_collection(std::unique_ptr<HidHandle> handle,
                                             CollectionReports reports);

}  // namespace zq_hid_device

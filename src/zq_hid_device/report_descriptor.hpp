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
#include <utility>

#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"

namespace zq_hid_device {

// The longest report the hidraw ioctls carry, report id included: their length field has 14
// bits.
inline constexpr std::size_t kHidrawMaxReport = 16383;

// A collection's usage page and usage.
using UsagePair = std::pair<std::uint16_t, std::uint16_t>;

// The reports declared inside the top-level collection(s) with one usage page and usage.
struct CollectionReports {
  std::set<std::uint8_t> input_ids;  // 0 stands for reports without an id
  // Bytes after the report id, by id, as the firmware declares them (summed without wrapping; a
  // sum past 64 bits stands as the largest size_t). Only what hidraw can carry is used.
  std::map<std::uint8_t, std::size_t> feature_lengths;
  bool operator==(const CollectionReports&) const = default;
};

// The descriptor is read as the kernel's hid-core reads it: the last usage page declared up to a
// main item completes the 1- and 2-byte usages before it, a 4-byte usage carries its own page.
// A collection is named by the last usage before its Collection item, as hidapi 0.13.1 names
// it; hidapi lists a 4-byte usage's low half under the usage page in force, so that name finds
// the collection too. Only top-level application collections are found: the reports of the
// collections nested in one are its own.
//
// nullopt when the descriptor is malformed or declares no such collection: then nothing can be
// told apart.
std::optional<CollectionReports> collection_reports(std::span<const std::uint8_t> descriptor,
                                                    std::uint16_t usage_page, std::uint16_t usage);
std::optional<std::set<std::uint8_t>> input_report_ids(std::span<const std::uint8_t> descriptor,
                                                       std::uint16_t usage_page,
                                                       std::uint16_t usage);
// Every name that finds a collection above (both names of each); nullopt when malformed.
std::optional<std::set<UsagePair>> application_collection_usages(
    std::span<const std::uint8_t> descriptor);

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
//   A declared length of no bytes, or longer than hidraw carries (kHidrawMaxReport with the id),
//   cannot be what the firmware insists on: such a report goes, and is asked for, as given.
std::unique_ptr<HidHandle> fit_to_collection(std::unique_ptr<HidHandle> handle,
                                             CollectionReports reports);

}  // namespace zq_hid_device

#pragma once
// Which input reports belong to which collection. On Linux one hidraw node carries the input
// reports of every collection of its interface, so a handle opened for one collection must drop
// the reports of the others; the report ids come from the node's report descriptor.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"

namespace zq_hid_device {

// The report ids of the input reports declared inside the top-level collection(s) with this
// usage page and usage (0 stands for reports without an id). nullopt when the descriptor is
// malformed or declares no such collection: then nothing can be told apart.
std::optional<std::set<std::uint8_t>> input_report_ids(std::span<const std::uint8_t> descriptor,
                                                       std::uint16_t usage_page, std::uint16_t usage);

// The same for a record, reading its node's descriptor through the backend (call it under the
// HID library lock, e.g. while opening). nullopt: no filtering is possible, pass every report.
std::optional<std::set<std::uint8_t>> collection_input_report_ids(HidBackend& backend, const ZQDeviceInfo& info);

// Wraps a handle so its reads give only input reports whose id (byte 0) is in `ids`; the others
// are dropped as if they never arrived, and the caller's buffer is left untouched by them. A
// time-out keeps its meaning: the wrapper waits at most as long as asked, in total. Reports
// without ids (`ids` holding 0) cannot be told apart: then the handle is returned unwrapped.
std::unique_ptr<HidHandle> filter_input_reports(std::unique_ptr<HidHandle> handle, std::set<std::uint8_t> ids);

}  // namespace zq_hid_device

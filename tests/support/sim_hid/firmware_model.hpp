#pragma once
// What a simulated device does with the reports the host sends it. One model per node; the
// simulator (or the simulated kernel) calls it for one report at a time (never concurrently for one node) and with none of
// its own locks held, so a model may push input reports from inside a call.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim_hid {

// Where a device's input reports go: the simulator's node, or a simulated kernel's hidraw node.
class InputSink {
 public:
  // An input report (byte 0 = report id when the device numbers its reports) reaches every
  // handle open on the node now. Returns how many got it.
  virtual std::size_t push_input(std::vector<std::uint8_t> report) = 0;

 protected:
  ~InputSink() = default;
};

class FirmwareModel {
 public:
  virtual ~FirmwareModel() = default;
  // A feature report set by the host (data[0] = report id). Returns the count the library
  // reports (normally data.size()), or -1 to fail the call.
  virtual int on_send_feature_report(InputSink& node, std::span<const std::uint8_t> data) {
    (void)node;
    return static_cast<int>(data.size());
  }
  // The host asks for a feature report: buf[0] holds the report id asked for; fill buf (it comes
  // zeroed after byte 0) and return the count given back, report id included, or -1 to fail.
  virtual int on_get_feature_report(InputSink& node, std::span<std::uint8_t> buf) {
    (void)node;
    return static_cast<int>(buf.size());
  }
  // An output report written by the host (data[0] = report id). Returns the count or -1.
  virtual int on_write(InputSink& node, std::span<const std::uint8_t> data) {
    (void)node;
    return static_cast<int>(data.size());
  }
};

}  // namespace sim_hid

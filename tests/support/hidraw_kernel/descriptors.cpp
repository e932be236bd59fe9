/*
 * Writes HID report descriptors item by item, combines them into specs of simulated USB and
 * Bluetooth devices, and reads a descriptor back into the byte size of each report. Call order is
 * part of the result: usage page, logical range, report size, count and id stay in force until
 * changed, so one field often relies on values set by an earlier one. The device builders hand the
 * firmware model to the interface that takes commands, and report_layout follows the same rules of
 * persistence when it adds up sizes.
 */
#include "tests/support/hidraw_kernel/descriptors.hpp"

namespace hidraw_sim {

namespace {
constexpr std::uint16_t kData = Descriptor::kData, kConst = Descriptor::kConstant,
                        kVar = Descriptor::kVariable;
constexpr std::uint16_t kRelative = 0x04;

Descriptor consumer_control(std::uint8_t id) {
  Descriptor d;
  d.usage_page(0x0C).usage(0x01).collection(Descriptor::Application).report_id(id);
  // The logical and usage ranges are equal, so the 16-bit value in the report is the usage itself,
  // with 0 for nothing pressed. The page, range and size stay set for whatever is appended after
  // this collection.
  d.usage_min(0)
      .usage_max(0x3FF)
      .logical_min(0)
      .logical_max(0x3FF)
      .report_size(16)
      .report_count(1)
      .input(kData);
  return d.end_collection();
}
}  // namespace

Descriptor& Descriptor::item(std::uint8_t prefix, std::uint32_t value) {
  // Picks the shortest encoding; the low two bits of the prefix hold its length, where code 3
  // stands for four bytes. 0x3FF gives length 2 and the bytes FF 03, and 0 still takes one byte.
  const int n = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
  bytes_.push_back(static_cast<std::uint8_t>(prefix | (n == 4 ? 3 : n)));
  for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}

Descriptor& Descriptor::signed_item(std::uint8_t prefix, std::int32_t value) {
  // The sign bit must survive, so the limits are narrower than for unsigned items: 127 fits in one
  // byte, but 255 takes two, FF 00, because a lone FF would read as -1. -32767 becomes 01 80.
  const int n = (value >= -128 && value <= 127) ? 1 : (value >= -32768 && value <= 32767) ? 2 : 4;
  bytes_.push_back(static_cast<std::uint8_t>(prefix | (n == 4 ? 3 : n)));
  const auto u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  return *this;
}

namespace {
// The eight modifier keys, a bit each.
void modifier_keys(Descriptor& d) {
  // Fills exactly one byte. Callers rely on the key page, the 0..1 range and the one-bit size
  // still being set afterwards.
  d.usage_page(0x07)
      .usage_min(0xE0)
      .usage_max(0xE7)
      .logical_min(0)
      .logical_max(1)
      .report_size(1)
      .report_count(8)
      .input(kVar);
}

// The boot keyboard's report: the modifiers, a reserved byte, five LEDs and six key codes.
void boot_keyboard_report(Descriptor& d) {
  modifier_keys(d);
  // Constant padding. Together with the modifiers before it and the six key codes below, the input
  // report comes to 1 + 1 + 6 = 8 bytes.
  d.report_count(1).report_size(8).input(kConst);
  // The LEDs take their 0..1 range from modifier_keys. Five LED bits and three of padding make one
  // output byte.
  d.usage_page(0x08).usage_min(1).usage_max(5).report_count(5).report_size(1).output(kVar);
  d.report_count(1).report_size(3).output(kConst);
  // The page, range and size must all be set again here, since the LED fields changed the page and
  // the size, and the range was still 0..1.
  d.usage_page(0x07)
      .usage_min(0)
      .usage_max(0xFF)
      .logical_min(0)
      .logical_max(255)
      .report_size(8)
      .report_count(6)
      .input(kData);
}
}  // namespace

Bytes boot_keyboard_descriptor() {
  Descriptor d;
  // No report id is given, so this report is unnumbered; the Bluetooth descriptor sets an id
  // before adding the same fields.
  d.usage_page(0x01).usage(0x06).collection(Descriptor::Application);
  boot_keyboard_report(d);
  return d.end_collection();
}

Bytes keyboard_events_descriptor() {
  Descriptor d;
  // Every key a bit.
  d.usage_page(0x01).usage(0x06).collection(Descriptor::Application).report_id(1);
  modifier_keys(d);
  // Page, range and bit size carry over from the modifiers. Usages 0 to 0x77 are 0x78 = 120 bits
  // or 15 bytes, which makes the report 16 bytes with the modifier byte.
  d.usage_min(0).usage_max(0x77).report_count(0x78).input(kVar);
  d.end_collection();
  d.append(consumer_control(2));
  d.usage_page(0x01).usage(0x80).collection(Descriptor::Application).report_id(3);
  // The range and size are stated again because consumer_control left 0..0x3FF and 16 bits in
  // force.
  d.usage_min(0x81)
      .usage_max(0x83)
      .logical_min(0)
      .logical_max(1)
      .report_size(1)
      .report_count(3)
      .input(kVar);
  // Pads the three bits above to a full byte; the report size is still 1.
  d.report_count(5).input(kConst);
  d.end_collection();
  // Two vendor collections with one usage pair: settings data, then the events.
  d.usage_page(0xFFFF).usage(0x01).collection(Descriptor::Application).report_id(4);
  d.bytes_of(0x02, 32).input(kVar).bytes_of(0x03, 32).feature(kVar);
  d.end_collection();
  d.usage_page(0xFFFF).usage(0x01).collection(Descriptor::Application).report_id(5);
  d.bytes_of(0x01, 64).input(kVar);
  return d.end_collection();
}

Bytes vendor_command_descriptor(std::uint16_t usage_page, std::uint16_t usage,
                                std::uint16_t feature_bytes) {
  Descriptor d;
  d.usage_page(usage_page).usage(usage).collection(Descriptor::Application);
  d.bytes_of(0x01, 64).input(kVar);
  d.bytes_of(0x02, feature_bytes).feature(kVar);
  return d.end_collection();
}

Bytes receiver_events_descriptor() {
  Descriptor d;
  d.usage_page(0x01).usage(0x02).collection(Descriptor::Application).report_id(1);
  d.usage(0x01).collection(Descriptor::Physical);
  d.usage_page(0x09)
      .usage_min(1)
      .usage_max(5)
      .logical_min(0)
      .logical_max(1)
      .report_size(1)
      .report_count(5)
      .input(kVar);
  // Five button bits and three of padding fill the first byte. With two 16-bit axes and an 8-bit
  // wheel, the mouse report is 1 + 4 + 1 = 6 bytes.
  d.report_count(3).input(kConst);
  // Two usages followed by a count of 2 assign the first field to X and the second to Y. The wheel
  // further down stays on this same page.
  d.usage_page(0x01)
      .usage(0x30)
      .usage(0x31)
      .logical_min(-32767)
      .logical_max(32767)
      .report_size(16)
      .report_count(2);
  d.input(kVar | kRelative);
  d.usage(0x38).logical_min(-127).logical_max(127).report_size(8).report_count(1).input(kVar |
                                                                                        kRelative);
  d.end_collection();
  d.end_collection();
  d.append(consumer_control(2));
  d.usage_page(0xFFFE).usage(0x01).collection(Descriptor::Application).report_id(5);
  d.bytes_of(0x01, 64).input(kVar);
  return d.end_collection();
}

Bytes ble_keyboard_descriptor(std::uint16_t vendor_page) {
  Descriptor d;
  d.usage_page(0x01).usage(0x06).collection(Descriptor::Application).report_id(1);
  boot_keyboard_report(d);
  d.end_collection();
  d.append(consumer_control(2));
  d.usage_page(vendor_page).usage(0x0202).collection(Descriptor::Application).report_id(6);
  d.bytes_of(0x01, 64).input(kVar);
  d.bytes_of(0x02, 66).output(kVar);
  return d.end_collection();
}

namespace {
// A keyboard-like USB device: the boot keyboard, the events interface, and the command
// interface answered by the model through a firmware that checks feature lengths.
DeviceSpec usb_device(std::uint16_t vid, std::uint16_t pid, std::string product, Bytes events,
                      std::shared_ptr<sim_hid::FirmwareModel> model) {
  DeviceSpec s;
  s.vid = vid;
  s.pid = pid;
  s.manufacturer = "Simulated";
  s.product = std::move(product);
  // The model moves into interface 2 alone; the keyboard and events interfaces have none.
  s.interfaces = {
      InterfaceSpec{0, boot_keyboard_descriptor(), nullptr, false},
      InterfaceSpec{1, std::move(events), nullptr, false},
      InterfaceSpec{2, vendor_command_descriptor(0xFFFF, 0x0002), std::move(model), true}};
  return s;
}
}  // namespace

DeviceSpec usb_keyboard(std::shared_ptr<sim_hid::FirmwareModel> model, std::uint16_t pid) {
  return usb_device(0xF0C3, pid, "USB Keyboard", keyboard_events_descriptor(), std::move(model));
}

DeviceSpec usb_receiver(std::shared_ptr<sim_hid::FirmwareModel> model, std::uint16_t pid) {
  return usb_device(0xF0D0, pid, "2.4G Receiver", receiver_events_descriptor(), std::move(model));
}

DeviceSpec ble_keyboard(std::shared_ptr<sim_hid::FirmwareModel> model, std::uint16_t vendor_page) {
  DeviceSpec s;
  s.bus = Bus::Bluetooth;
  s.vid = 0xF0B1;
  // The product id follows the vendor page: 0xFF66 gives 0x6101, and any other page gives 0x6001.
  s.pid = vendor_page == 0xFF66 ? 0x6101 : 0x6001;
  s.product = "BLE Keyboard";
  s.serial = "c0:ff:ee:00:00:01";
  // One interface carries keys, media controls and vendor reports, told apart by report id, where
  // the USB devices spread them over three.
  s.interfaces = {InterfaceSpec{0, ble_keyboard_descriptor(vendor_page), std::move(model), false}};
  return s;
}

DeviceSpec boot_device(std::shared_ptr<sim_hid::FirmwareModel> model, std::uint16_t pid) {
  DeviceSpec s;
  s.vid = 0xF0F1;
  s.pid = pid;
  s.manufacturer = "Simulated";
  s.product = "Boot Loader";
  s.interfaces = {
      InterfaceSpec{0, vendor_command_descriptor(0xFF01, 0x0001), std::move(model), true}};
  return s;
}

std::optional<std::size_t> ReportLayout::find(
    const std::vector<std::pair<std::uint8_t, std::size_t>>& v, std::uint8_t id) {
  // An absent id gives nullopt, which differs from a report that was declared with a size of 0.
  for (const auto& [i, n] : v)
    if (i == id) return n;
  return std::nullopt;
}

// Sizes count the fields only, not the leading id byte of numbered reports. Reports declared
// without an id are listed under id 0.
ReportLayout report_layout(const Bytes& d) {
  struct Globals {
    std::uint32_t size = 0, count = 0;
    std::uint8_t id = 0;
  };
  ReportLayout out;
  Globals g;
  std::vector<Globals> stack;
  std::vector<std::pair<std::uint8_t, std::size_t>> bits[3];  // input, output, feature
  auto add = [&](int type) {
    // A report is usually built from several items, so bits are summed per type and id. The boot
    // keyboard's input adds 8 + 8 + 48 = 64 bits.
    for (auto& [id, n] : bits[type])
      if (id == g.id) {
        n += static_cast<std::size_t>(g.size) * g.count;
        return;
      }
    bits[type].emplace_back(g.id, static_cast<std::size_t>(g.size) * g.count);
  };
  for (std::size_t i = 0; i < d.size();) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item
      // A long item has its data length in the second byte and a tag in the third, so the whole
      // item is 3 bytes plus that length. It is skipped without being read.
      i += 3 + (i + 1 < d.size() ? d[i + 1] : 0);
      continue;
    }
    const std::size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
    std::uint32_t v = 0;
    // If the descriptor ends inside an item, the missing bytes count as zero and the outer loop
    // then stops.
    for (std::size_t k = 0; k < n && i + 1 + k < d.size(); ++k)
      v |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    // The mask drops the length bits, so an item matches whatever its data size. Usages, ranges
    // and collections fall to the default, as they do not affect report sizes.
    switch (prefix & 0xFC) {
      case 0x74: g.size = v; break;
      case 0x94: g.count = v; break;
      case 0x84: g.id = static_cast<std::uint8_t>(v), out.numbered = true; break;
      case 0xA4: stack.push_back(g); break;
      case 0xB4:
        // Push and pop save and restore size, count and id together; a pop with nothing saved is
        // ignored.
        if (!stack.empty()) g = stack.back(), stack.pop_back();
        break;
      case 0x80: add(0); break;
      case 0x90: add(1); break;
      case 0xB0: add(2); break;
      default: break;
    }
    i += 1 + n;
  }
  auto to_bytes = [](std::vector<std::pair<std::uint8_t, std::size_t>> v) {
    // Rounding waits until the bits are summed. Rounding each item instead would turn the LED
    // report's 5 + 3 bits into two bytes rather than one.
    for (auto& [id, n] : v) n = (n + 7) / 8;
    return v;
  };
  out.input = to_bytes(bits[0]);
  out.output = to_bytes(bits[1]);
  out.feature = to_bytes(bits[2]);
  return out;
}

}  // namespace hidraw_sim

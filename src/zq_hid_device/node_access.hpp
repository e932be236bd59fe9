#pragma once
// Nodes this user may not open. A node left to root (udev without a rule for the product) fails
// every opening; that is worth one line saying what to do, not a failure line every second. The
// openers note each denied node here until it opens or leaves the listing, and the connection
// prints the explanation once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zq_hid_device/hid_backend.hpp"

namespace zq_hid_device {

// Whether an open failure's errno means the user lacks access.
bool is_access_denied(int error_number);

// The line that explains a denied node: its type, owner and mode, and the fix: the group that
// owns it (where that group may use it), or a udev rule for the product (vendor and product id
// from the listing) that gives the desktop's user access.
std::string access_notice(const std::string& node, std::optional<std::uint16_t> vendor_id,
                          std::optional<std::uint16_t> product_id);

// Bookkeeping by the openers and the listing.
void note_open_denied(const std::string& node, std::span<const HidDeviceInfo> listing);
void note_opened(const std::string& node);
void forget_absent_nodes(std::span<const HidDeviceInfo> listing);

// For the connection that met the failure: the explanation the first time after a denial of
// the node, an empty text once it was given, nullopt when the node's last opening was not
// denied. `access_denial_told` asks without taking it.
std::optional<std::string> take_access_notice(const std::string& node);
bool access_denial_told(const std::string& node);

}  // namespace zq_hid_device

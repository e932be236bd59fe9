#pragma once
// Decoding an HTTP body to UTF-8 text by the charset of its content type, the way browsers do:
// the labels of the WHATWG Encoding Standard, a byte-order mark that wins over the label, and
// U+FFFD for every malformed sequence, so decoding never fails.
#include <optional>
#include <string>
#include <string_view>

namespace get_weather {

// The `charset` parameter of a content-type value, or nothing when the value holds no such
// parameter or does not parse as a media type.
std::optional<std::string> charset_of(std::string_view content_type);

// The standard's name of the encoding a label selects ("utf-8" for a label naming none).
std::string encoding_name_for_label(std::string_view label);

// Decodes `body` with the encoding `label` selects, after byte-order-mark sniffing.
std::string decode_with_label(std::string_view body, std::string_view label);

// The whole rule for a response: the label from the content type (absent: "utf-8"), then
// decode_with_label.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace get_weather

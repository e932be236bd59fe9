/*
 * Checks how a response body becomes UTF-8 text, one step at a time: finding the charset in a
 * content type, mapping that label to an encoding name, and decoding bytes under it. The last test
 * joins the steps and pins the fallback to UTF-8 when no usable charset is given. Cases sit in
 * tables and print their input on failure, so a new one needs only a row.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "get_weather/charset.hpp"

using get_weather::charset_of;
using get_weather::decode_body;
using get_weather::decode_with_label;
using get_weather::encoding_name_for_label;

namespace {

// Two hex digits make one byte, so "c4e3" gives C4 E3. The i + 1 bound drops a trailing odd digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

TEST(Charset, FindsTheCharsetParameterOfAMediaType) {
  struct Case {
    std::string_view value;
    std::optional<std::string> charset;
  };
  // The parameter name matches in either case while the value keeps its own. A quoted value loses
  // its quotes and backslash escapes; one that never closes its quote counts as no charset.
  const Case cases[] = {
      {"text/plain; charset=gbk", "gbk"},
      {"text/html;charset=\"Shift_JIS\"", "Shift_JIS"},
      {"application/json; q=1; CHARSET=utf-16", "utf-16"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"  text/plain ; charset=koi8-r ", "koi8-r"},
      {"text/plain;", std::nullopt},
      {"text/plain", std::nullopt},
      {"text", std::nullopt},                 // no subtype: not a media type
      {"text/plain; charset", std::nullopt},  // a parameter without a value
      {"text/plain; charset=\"gbk", std::nullopt},
      {"/plain; charset=gbk", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(charset_of(c.value), c.charset) << c.value;
}

TEST(Charset, LabelsFollowTheEncodingStandard) {
  // Case and surrounding whitespace do not matter, but a space inside a label breaks the match:
  // "utf 8" falls back to utf-8 as an unknown label does.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"gbk", "gbk"},
      {"GB2312", "gbk"},
      {" Latin1 ", "windows-1252"},
      {"ascii", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"utf-16", "utf-16le"},
      {"\tUTF8\n", "utf-8"},
      {"sjis", "shift_jis"},
      {"iso-2022-kr", "replacement"},
      {"iso-8859-8-i", "iso-8859-8-i"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"korean", "euc-kr"},
      {"no-such-charset", "utf-8"},
      {"", "utf-8"},
      {"utf 8", "utf-8"},
  };
  for (auto& [label, name] : cases) EXPECT_EQ(encoding_name_for_label(label), name) << label;
}

TEST(Charset, DecodesToUtf8WithReplacementCharacters) {
  struct Case {
    std::string_view label;
    std::string_view hex;
    std::string_view text;
  };
  // A malformed sequence gives one U+FFFD for its longest valid start, not one per byte. In
  // c0afe282, C0 and AF can start nothing and count one each, while the cut sequence E2 82 counts
  // once, so three come out. In UTF-16 a lone surrogate or a left-over odd byte gives one.
  const Case cases[] = {
      // The multi-byte encodings, through glibc.
      {"gbk", "c4e3bac380", "你好€"},
      {"gbk", "8120", "\uFFFD "},  // a lead byte before ASCII: the ASCII byte survives
      {"gbk", "c4e381", "你\uFFFD"},
      {"gb18030", "8130d230", "\u0407"},
      {"big5", "a4a4", "中"},
      {"shift_jis", "82a0a0", "あ\uFFFD"},
      {"euc-kr", "b0a1", "가"},
      {"euc-jp", "a4a28fb0a1", "あ丂"},
      {"iso-2022-jp", "1b244224221b2842", "あ"},
      // Our own decoders.
      {"utf-8", "f0808041", "\uFFFD\uFFFD\uFFFDA"},
      {"utf-8", "eda080", "\uFFFD\uFFFD\uFFFD"},
      {"utf-8", "c0afe282", "\uFFFD\uFFFD\uFFFD"},
      {"utf-16le", "3dd800de", "😀"},
      {"utf-16le", "00d84100", "\uFFFDA"},
      {"utf-16be", "0041dc00", "A\uFFFD"},
      {"utf-16le", "410042", "A\uFFFD"},
      {"windows-1252", "636166e9808183", "café€\u0081ƒ"},
      {"iso-8859-1", "80", "€"},
      {"ibm866", "80af", "А\u043F"},
      {"koi8-u", "aebe", "ўЎ"},
      {"iso-8859-3", "a5", "\uFFFD"},
      {"windows-1251", "c098", "А\u0098"},
      {"x-user-defined", "4180ff", "A\uF780\uF7FF"},
      {"replacement", "414243", "\uFFFD"},
      {"replacement", "", ""},
      // A byte-order mark wins over the label and is dropped.
      {"gbk", "fffe41006d51", "A六"},
      {"windows-1252", "feff00410042", "AB"},
      {"gbk", "efbbbfe4bda0", "你"},
      {"utf-8", "efbbbf", ""},
  };
  for (auto& c : cases)
    EXPECT_EQ(decode_with_label(unhex(c.hex), c.label), c.text) << c.label << " " << c.hex;
}

TEST(Charset, TheBodyRuleDefaultsToUtf8) {
  // These bytes tell which decoder ran: in GBK they are one character, while in UTF-8 both are
  // lead bytes without a continuation, so each gives its own U+FFFD.
  const std::string gbk = unhex("c4e3");
  EXPECT_EQ(decode_body(gbk, "text/plain; charset=GBK"), "你");
  EXPECT_EQ(decode_body(gbk, std::nullopt), "\uFFFD\uFFFD");                // no content type
  EXPECT_EQ(decode_body(gbk, "text/plain; charset=nope"), "\uFFFD\uFFFD");  // unknown label
  EXPECT_EQ(decode_body(gbk, "not a media type; charset=gbk"), "\uFFFD\uFFFD");
  EXPECT_EQ(decode_body("h\xC3\xA9", "text/plain"), "hé");
}

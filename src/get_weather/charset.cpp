/*
 * Turns the bytes of a response body into UTF-8 text. The charset label is parsed out of the
 * content type, matched against the label table, and may then be overruled by a byte-order mark;
 * the kind of the encoding left standing picks one decoding loop. The decoders append to one
 * output string, mostly through put, and report no errors: bad input shows up as U+FFFD in the
 * text.
 */
#include "get_weather/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "get_weather/charset_tables.hpp"

namespace get_weather {
namespace {
using charset_data::Encoding;
using charset_data::Kind;

constexpr char32_t kReplacement = 0xFFFD;

// Writes one code point as one to four UTF-8 bytes, six bits to each continuation byte: 0x20AC
// becomes E2 82 AC. Nothing is checked here, so callers must not pass a surrogate or a value above
// 0x10FFFF.
void put(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const Encoding& utf8_encoding() {
  static const Encoding e{"utf-8", Kind::Utf8, -1, nullptr};
  return e;
}

// Trims ASCII whitespace, lower-cases ASCII letters and scans the table for an exact match, so
// table labels have to be lower case to be found. The result refers to static data and stays valid
// after the call.
const Encoding& encoding_for(std::string_view label) {
  while (!label.empty() && is_ascii_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_ws(label.back())) label.remove_suffix(1);
  std::string l;
  for (char c : label) l += lower(c);
  for (std::size_t i = 0; i < charset_data::kLabelCount; ++i)
    if (l == charset_data::kLabels[i].label) return charset_data::kLabels[i].encoding;
  return utf8_encoding();
}

// UTF-8 with the standard's error handling: each maximal invalid subpart gives one U+FFFD.
void decode_utf8(std::string_view in, std::string& out) {
  char32_t cp = 0;
  // needed is the number of continuation bytes the current lead byte asks for, seen how many have
  // arrived; needed == 0 means the next byte starts a character.
  int needed = 0, seen = 0;
  // Range allowed for the next continuation byte. Some lead bytes narrow it, and only for the byte
  // right after them.
  unsigned char lo = 0x80, hi = 0xBF;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 a byte below A0 would be an overlong form; after ED one above 9F would encode a
        // surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0 a byte below 90 would be overlong; after F4 one above 8F would pass U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        put(out, kReplacement);
      }
      continue;
    }
    // The broken sequence gives one U+FFFD and the byte that broke it is read again: E2 82 41
    // becomes U+FFFD and then "A". Stepping back cannot underflow, since a lead byte came before.
    if (b < lo || b > hi) {
      cp = 0;
      needed = seen = 0;
      lo = 0x80;
      hi = 0xBF;
      put(out, kReplacement);
      --i;  // the byte starts afresh
      continue;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      put(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) put(out, kReplacement);
}

void decode_utf16(std::string_view in, bool big_endian, std::string& out) {
  // A high surrogate waiting for its low half in the next unit.
  std::optional<char16_t> lead;
  std::size_t i = 0;
  // Written as i + 1 < size so that an empty input does not wrap around, and so that an odd last
  // byte leaves i short of the end for the check after the loop.
  for (; i + 1 < in.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(in[i]), b1 = static_cast<unsigned char>(in[i + 1]);
    char16_t unit =
        big_endian ? static_cast<char16_t>(b0 << 8 | b1) : static_cast<char16_t>(b1 << 8 | b0);
    if (lead) {
      char16_t l = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        put(out, 0x10000 + ((static_cast<char32_t>(l) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      put(out, kReplacement);  // the unit is taken on its own below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      put(out, kReplacement);
    } else {
      put(out, unit);
    }
  }
  // An unpaired lead and an odd last byte together still give a single U+FFFD.
  if (lead || i < in.size()) put(out, kReplacement);
}

// The table argument must be a valid row of kSingleByteHigh, so this may run only for SingleByte
// encodings; the others built here carry -1.
void decode_single_byte(std::string_view in, int table, std::string& out) {
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out += c;
    else
      put(out, charset_data::kSingleByteHigh[table][b - 0x80]);
  }
}

// glibc's converters know these encodings but stop at bad input: each stop becomes one U+FFFD
// and decoding goes on after the offending byte.
void decode_iconv(std::string_view in, const char* from, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    decode_utf8(in, out);  // not reached on glibc, which has every converter used
    return;
  }
  const bool gb18030 = std::string_view(from) == "GB18030";
  // iconv takes a non-const pointer but only advances it; the input bytes are not written.
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char buf[4096];
  for (;;) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r =
        left == 0 ? iconv(cd, nullptr, nullptr, &dst, &room) : iconv(cd, &src, &left, &dst, &room);
    // Saved at once, because the append below may change errno.
    int err = errno;
    // Appended even when the call failed: what was converted before the stop is already in buf.
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r != static_cast<std::size_t>(-1)) {
      if (left == 0) {
        // Flush a stateful converter's pending output once.
        dst = buf;
        room = sizeof buf;
        iconv(cd, nullptr, nullptr, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        break;
      }
      continue;
    }
    // The buffer was full. src and left already stand past the converted part, so the next round
    // resumes there.
    if (err == E2BIG) continue;
    if (err == EILSEQ) {
      // The standard's gb18030 decoder reads a lone 0x80 as the euro sign.
      put(out,
          gb18030 && static_cast<unsigned char>(*src) == 0x80 ? char32_t{0x20AC} : kReplacement);
      // Only one byte is skipped, so the bytes after it get their own chance to decode.
      ++src;
      --left;
      if (left == 0) break;
      continue;
    }
    put(out, kReplacement);  // EINVAL: the input ends inside a sequence
    break;
  }
  iconv_close(cd);
}

// Bytes from 0x7F up are refused as well; the casts matter because char may be signed.
bool is_token_char(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

// Walks the value with one cursor, i, which both lambdas advance: type, slash, subtype, then
// parameters. A syntax error anywhere drops the whole value, even when a charset was already
// found.
std::optional<std::string> charset_of(std::string_view v) {
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  // Returns an empty view, with i unmoved, when no token starts here; callers treat that as a
  // syntax error.
  auto token = [&] {
    std::size_t start = i;
    while (i < v.size() && is_token_char(v[i])) ++i;
    return v.substr(start, i - start);
  };
  for (char c : v)  // a header value that is not visible text is treated as absent
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
  skip_ws();
  if (token().empty() || i >= v.size() || v[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_ws();
    if (i == v.size()) break;
    if (v[i] != ';') return std::nullopt;
    ++i;
    skip_ws();
    // A trailing semicolon, as in "text/html;", is accepted.
    if (i == v.size()) break;
    std::string name;
    for (char c : token()) name += lower(c);
    if (name.empty() || i >= v.size() || v[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not close the
        // string.
        if (c == '\\' && i < v.size()) c = v[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(token());
      if (value.empty()) return std::nullopt;
    }
    // The first charset wins; later parameters are still parsed, since they can make the value
    // invalid.
    if (name == "charset" && !charset) charset = std::move(value);
  }
  return charset;
}

std::string encoding_name_for_label(std::string_view label) { return encoding_for(label).name; }

std::string decode_with_label(std::string_view body, std::string_view label) {
  // A copy, so that a byte-order mark can replace it without touching the table.
  Encoding enc = encoding_for(label);
  // A byte-order mark decides over the label and is not part of the text.
  if (body.starts_with("\xEF\xBB\xBF")) {
    enc = utf8_encoding();
    body.remove_prefix(3);
  } else if (body.starts_with("\xFE\xFF")) {
    enc = Encoding{"utf-16be", Kind::Utf16Be, -1, nullptr};
    body.remove_prefix(2);
  } else if (body.starts_with("\xFF\xFE")) {
    enc = Encoding{"utf-16le", Kind::Utf16Le, -1, nullptr};
    body.remove_prefix(2);
  }
  std::string out;
  out.reserve(body.size());
  switch (enc.kind) {
    case Kind::Utf8: decode_utf8(body, out); break;
    case Kind::Utf16Le: decode_utf16(body, false, out); break;
    case Kind::Utf16Be: decode_utf16(body, true, out); break;
    case Kind::SingleByte: decode_single_byte(body, enc.table, out); break;
    case Kind::Iconv: decode_iconv(body, enc.iconv_name, out); break;
    case Kind::Replacement:
      // The content is not decoded at all: a body of any length gives one U+FFFD, an empty one
      // stays empty.
      if (!body.empty()) put(out, kReplacement);
      break;
    case Kind::XUserDefined:
      for (char c : body) {
        auto b = static_cast<unsigned char>(c);
        // Bytes 0x80..0xFF map to U+F780..U+F7FF.
        put(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + b - 0x80u});
      }
      break;
  }
  return out;
}

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  std::optional<std::string> label;
  if (content_type) label = charset_of(*content_type);
  // The view points into label, which lives until the call returns.
  return decode_with_label(body, label ? std::string_view(*label) : std::string_view("utf-8"));
}

}  // namespace get_weather

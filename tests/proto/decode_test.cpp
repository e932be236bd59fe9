/*
 * Feeds hand-written wire bytes to the Protobuf decoders of the driver messages and checks the
 * exact error texts, the unusual input that must still be accepted, and the decoded values. The
 * two table tests go through decode_text, which picks a message type by name and reduces the
 * result to a string, so one table can mix many types. The value tests call decode_message for one
 * type and compare whole structs. A last group checks the parts of an error object and the debug
 * text of one message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "proto/driver.hpp"
#include "tests/proto/hex.hpp"

using test_hex::cat;
using test_hex::hex;

namespace {

// The decode error text of `bytes` read as request type `type`, or "" when it decodes.
std::string decode_text(const std::string& type, const std::vector<std::uint8_t>& bytes) {
  // Built once, on the first call. Each entry creates its own message when it runs, so no field
  // value can carry over from one table row to the next.
  static const std::map<std::string,
                        std::function<proto::DecodeResult(std::span<const std::uint8_t>)>>
      decoders = {
          {"Empty",
           [](auto in) {
             proto::Empty m;
             return proto::decode(in, m);
           }},
          {"GetItem",
           [](auto in) {
             proto::GetItem m;
             return proto::decode(in, m);
           }},
          {"DeleteItem",
           [](auto in) {
             proto::DeleteItem m;
             return proto::decode(in, m);
           }},
          {"GetAll",
           [](auto in) {
             proto::GetAll m;
             return proto::decode(in, m);
           }},
          {"InsertDb",
           [](auto in) {
             proto::InsertDb m;
             return proto::decode(in, m);
           }},
          {"OtaUpgrade",
           [](auto in) {
             proto::OtaUpgrade m;
             return proto::decode(in, m);
           }},
          {"MuteMicrophone",
           [](auto in) {
             proto::MuteMicrophone m;
             return proto::decode(in, m);
           }},
          {"WirelessLoopStatus",
           [](auto in) {
             proto::WirelessLoopStatus m;
             return proto::decode(in, m);
           }},
          {"ReadMsg",
           [](auto in) {
             proto::ReadMsg m;
             return proto::decode(in, m);
           }},
          {"SendMsg",
           [](auto in) {
             proto::SendMsg m;
             return proto::decode(in, m);
           }},
          {"SetLight",
           [](auto in) {
             proto::SetLight m;
             return proto::decode(in, m);
           }},
          {"WeatherReq",
           [](auto in) {
             proto::WeatherReq m;
             return proto::decode(in, m);
           }},
      };
  // A name with no entry makes at() throw std::out_of_range, so a misspelt type in a table fails
  // the test instead of looking like a clean decode. A new request type needs an entry above
  // before a table can use it.
  auto r = decoders.at(type)(bytes);
  return r ? std::string() : r.error().text();
}

// `depth` groups of field 9 inside each other, `inner` in the innermost.
std::vector<std::uint8_t> nested_groups(int depth, const std::vector<std::uint8_t>& inner = {}) {
  // Parentheses select the constructor that takes a count and a value. With depth 2 and inner 08
  // 01 the result is 4B 4B 08 01 4C 4C.
  std::vector<std::uint8_t> out(depth, 0x4B);  // field 9, start group
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), depth, 0x4C);  // field 9, end group
  return out;
}

// Starts every error in the table below, so the rows hold just what differs. ErrorTextWithoutNames
// spells it out in full and so pins the wording itself.
const std::string kPrefix = "failed to decode Protobuf message: ";

// Checks the texts word for word, including which errors carry a "Message.field: " part. That part
// appears once a key has matched a field of the message; errors in the key itself or in a skipped
// field have none.
TEST(ProtoDecode, ErrorTexts) {
  struct Case {
    const char* type;
    std::vector<std::uint8_t> bytes;
    std::string text;  // after the common prefix
  };
  // A key is field number * 8 + wire type, so 0E (14) is field 1 with type 6, and 02 is field 0
  // with type 2. Keys must fit 32 bits: 80 80 80 80 10 is 16 << 28, or 4294967296, one too many. A
  // tenth varint byte has room for one bit, so 01 passes there and 02 does not. The bad UTF-8 rows
  // cover an overlong form (C0 80), a surrogate (ED A0 80), a value above U+10FFFF (F4 90 80 80)
  // and a cut-off sequence (E8 B6).
  const Case cases[] = {
      // Key errors carry no message or field name.
      {"SendMsg", hex("80 80 80 80 10"), "invalid key value: 4294967296"},
      {"SendMsg", hex("FF FF FF FF FF FF FF FF FF 01"), "invalid key value: 18446744073709551615"},
      {"GetItem", hex("0E"), "invalid wire type value: 6"},
      {"Empty", hex("0F"), "invalid wire type value: 7"},
      {"ReadMsg", hex("00"), "invalid tag value: 0"},
      {"ReadMsg", hex("02 00"), "invalid tag value: 0"},
      {"Empty", hex("80"), "invalid varint"},
      {"Empty", hex("FF FF FF FF FF FF FF FF FF 02"), "invalid varint"},
      {"Empty", hex("FF FF FF FF FF FF FF FF FF FF 00"), "invalid varint"},
      // Skipping an undefined field: no names either.
      {"GetItem", hex("48 80"), "invalid varint"},
      {"GetItem", hex("4A 05 01"), "buffer underflow"},
      {"GetItem", hex("4D 01 02 03"), "buffer underflow"},
      {"GetItem", hex("49 01 02 03 04 05 06 07"), "buffer underflow"},
      {"GetItem", hex("4C"), "unexpected end group tag"},
      {"GetItem", hex("4B 54"), "unexpected end group tag"},
      {"GetItem", hex("4B"), "invalid varint"},
      {"Empty", hex("0B 0C 0C"), "unexpected end group tag"},
      {"Empty", nested_groups(101), "recursion limit reached"},
      {"GetItem", nested_groups(101, hex("08 01")), "recursion limit reached"},
      // A defined field names its message and field.
      {"GetItem", hex("08 01"),
       "GetItem.db_path: invalid wire type: Varint (expected LengthDelimited)"},
      {"MuteMicrophone", hex("0A 00"),
       "MuteMicrophone.need_mute: invalid wire type: LengthDelimited (expected Varint)"},
      {"SetLight", hex("19 00 00 00 00 00 00 00 00"),
       "SetLight.screen_id: invalid wire type: SixtyFourBit (expected Varint)"},
      {"SetLight", hex("1D 00 00 00 00"),
       "SetLight.screen_id: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"SendMsg", hex("13 14"),
       "SendMsg.msg: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"WirelessLoopStatus", hex("0C"),
       "WirelessLoopStatus.lock: invalid wire type: EndGroup (expected Varint)"},
      {"SendMsg", hex("0A 80"), "SendMsg.device_path: invalid varint"},
      {"SendMsg", hex("18 FF FF FF FF FF FF FF FF FF 02"),
       "SendMsg.check_sum_type: invalid varint"},
      {"SetLight", hex("20"), "SetLight.dangle_dev_type: invalid varint"},
      {"GetItem", hex("12 05 01"), "GetItem.key: buffer underflow"},
      {"OtaUpgrade", hex("12 FF FF FF FF FF FF FF FF FF 01"),
       "OtaUpgrade.file_buf: buffer underflow"},
      {"WeatherReq", hex("12 02 61"), "WeatherReq.address: buffer underflow"},
      {"SendMsg", hex("0A 01 FF"),
       "SendMsg.device_path: invalid string value: data is not UTF-8 encoded"},
      {"GetAll", hex("0A 02 C0 80"),
       "GetAll.db_path: invalid string value: data is not UTF-8 encoded"},
      {"InsertDb", hex("0A 03 ED A0 80"),
       "InsertDb.db_path: invalid string value: data is not UTF-8 encoded"},
      {"DeleteItem", hex("0A 04 F4 90 80 80"),
       "DeleteItem.db_path: invalid string value: data is not UTF-8 encoded"},
      {"WeatherReq", hex("0A 02 E8 B6"),
       "WeatherReq.language: invalid string value: data is not UTF-8 encoded"},
      {"OtaUpgrade", hex("0A 0A 61 61 61 61 61 61 61 61 61 80"),
       "OtaUpgrade.dev_path: invalid string value: data is not UTF-8 encoded"},
      // The first error stops the decode, even after good fields.
      {"ReadMsg", cat(hex("0A 01 61"), hex("0A 01 FE")),
       "ReadMsg.device_path: invalid string value: data is not UTF-8 encoded"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed type and bytes tell
  // which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.type, c.bytes), kPrefix + c.text)
        << c.type << " " << test_hex::to_hex(c.bytes);
  }
}

// The other side of the error table: input that looks odd but must decode. The first row has Empty
// skip one field of each non-group wire type: varint, 64-bit, length-delimited and 32-bit.
TEST(ProtoDecode, AcceptsWhatTheWireAllows) {
  struct Case {
    const char* type;
    std::vector<std::uint8_t> bytes;
  };
  // Fields inside a skipped group are not matched against the message. 08 01 is a wire type error
  // for GetItem at top level, yet is fine within the groups here. Depth 100 pairs with the failing
  // depth 101 in ErrorTexts, so the two tables fix the limit from both sides.
  const Case cases[] = {
      {"Empty", hex("08 96 01 11 01 02 03 04 05 06 07 08 1A 02 61 62 25 01 02 03 04")},
      {"Empty", hex("0B 08 01 13 1A 00 14 0C")},  // groups, nested, with fields inside
      {"Empty", nested_groups(100)},              // the deepest nesting accepted
      {"GetItem", nested_groups(100, hex("08 01 0A 00"))},
      {"GetItem", hex("0A 06 E8 B6 85 E6 97 B6")},  // multi-byte UTF-8
      {"GetItem", hex("0A 04 F0 9F 98 80")},        // four-byte UTF-8
      {"GetItem", hex("12 02 FF 00")},              // bytes are not checked
      {"SendMsg", hex("0A 00 12 00 18 00 20 00")},  // defaults written explicitly
      {"MuteMicrophone", hex("08 FF FF FF FF FF FF FF FF FF 01")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.type, c.bytes), "") << c.type << " " << test_hex::to_hex(c.bytes);
  }
}

TEST(ProtoDecode, EmptyBufferGivesDefaults) {
  // Starts with every field set to a non-default value, so the comparison below shows that decode
  // resets the target instead of merging into it.
  proto::SendMsg m{"x", {1}, 2, 3};
  EXPECT_TRUE(proto::decode({}, m).ok());
  EXPECT_EQ(m, proto::SendMsg{});
  auto r = proto::decode_message<proto::SetLight>({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, proto::SetLight{});
}

TEST(ProtoDecode, FieldValues) {
  // Enums keep any signed 32-bit number; uint32 and enums keep the low 32 bits.
  auto light = proto::decode_message<proto::SetLight>(
      hex("0A 01 61 10 FF FF FF FF FF FF FF FF FF 01 18 85 80 80 80 10 20 07"));
  // ASSERT ends the test before the dereference below, which needs a decoded value.
  ASSERT_TRUE(light.ok()) << light.error().text();
  // 85 80 80 80 10 encodes 2^32 + 5, and its low 32 bits give 5. The ten-byte light_type has all
  // 64 bits set and becomes -1. The outer parentheses keep the macro from splitting the braced
  // list at its commas.
  EXPECT_EQ(*light, (proto::SetLight{"a", -1, 5, 7}));

  auto seven = proto::decode_message<proto::SetLight>(hex("10 07 20 FF FF FF FF 0F"));
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(seven->light_type, 7);
  EXPECT_EQ(seven->dangle_dev_type, -1);  // 0xFFFFFFFF as five bytes

  // A bool is true for a nonzero varint, not just for 1.
  auto mute = proto::decode_message<proto::MuteMicrophone>(hex("08 02"));
  ASSERT_TRUE(mute.ok());
  EXPECT_TRUE(mute->need_mute);

  // Last occurrence wins, fields in any order, unknown fields skipped.
  auto send = proto::decode_message<proto::SendMsg>(
      hex("20 02 0A 01 61 4A 03 01 02 03 12 02 AA BB 0A 02 62 63 18 01 18 02"));
  ASSERT_TRUE(send.ok()) << send.error().text();
  // device_path comes twice, as "a" and then "bc", and the later one replaces the earlier instead
  // of being joined to it. check_sum_type likewise goes from 1 to 2. Key 4A is field 9, which
  // SendMsg does not define, so its three bytes are stepped over.
  EXPECT_EQ(*send, (proto::SendMsg{"bc", {0xAA, 0xBB}, 2, 2}));

  // Here the undefined field 9 comes first, so skipping it must leave the reader exactly at the
  // key of db_path.
  auto item = proto::decode_message<proto::GetItem>(hex("4A 02 01 02 0A 02 64 62 12 01 6B"));
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(*item, (proto::GetItem{"db", {'k'}}));

  // The fields arrive in the order 3, 2, 1, the reverse of the struct.
  auto insert = proto::decode_message<proto::InsertDb>(hex("1A 01 76 12 01 6B 0A 01 64"));
  ASSERT_TRUE(insert.ok());
  EXPECT_EQ(*insert, (proto::InsertDb{"d", {'k'}, {'v'}}));

  auto weather = proto::decode_message<proto::WeatherReq>(hex("12 02 62 6A 0A 02 7A 68"));
  ASSERT_TRUE(weather.ok());
  EXPECT_EQ(*weather, (proto::WeatherReq{"zh", "bj"}));
}

TEST(ProtoDecode, LargeBytesField) {
  const std::size_t n = 5 * 1024 * 1024;
  // Varint groups are least significant first: 80 80 C0 02 is (0x40 << 14) + (2 << 21) = 1048576 +
  // 4194304 = 5242880.
  std::vector<std::uint8_t> in = hex("0A 01 70 12 80 80 C0 02");  // length 5 MiB as a varint
  in.resize(in.size() + n, 0x5A);
  auto r = proto::decode_message<proto::OtaUpgrade>(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dev_path, "p");
  // The size must hold before back() is called, since back() on an empty vector is undefined.
  ASSERT_EQ(r->file_buf.size(), n);
  EXPECT_EQ(r->file_buf.back(), 0x5A);
}

TEST(ProtoDecode, ErrorTextWithoutNames) {
  // With null names the text goes straight from the prefix to the description, as for the key
  // errors in ErrorTexts.
  proto::DecodeError e{nullptr, nullptr, "buffer underflow"};
  EXPECT_EQ(e.text(), "failed to decode Protobuf message: buffer underflow");
  proto::ReadMsg m;
  auto r = proto::decode(hex("0A 01 FF"), m);
  ASSERT_FALSE(r.ok());
  // The names are C strings, so STREQ compares their characters; EXPECT_EQ would compare pointers.
  // The description stays free of prefix and names, which text() adds.
  EXPECT_STREQ(r.error().message, "ReadMsg");
  EXPECT_STREQ(r.error().field, "device_path");
  EXPECT_EQ(r.error().description, "invalid string value: data is not UTF-8 encoded");
}

TEST(ProtoDebug, ReadMsgForm) {
  EXPECT_EQ(proto::debug(proto::ReadMsg{"/dev/hidraw3#ff55:0202"}),
            R"(ReadMsg { device_path: "/dev/hidraw3#ff55:0202" })");
  // The input ends in a real newline, while the raw string expects a backslash followed by the
  // letter n.
  EXPECT_EQ(proto::debug(proto::ReadMsg{"a\"b\\c\n"}), R"(ReadMsg { device_path: "a\"b\\c\n" })");
}

}  // namespace

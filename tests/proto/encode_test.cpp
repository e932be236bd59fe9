/*
 * Encodes driver messages and compares the bytes, as hex text, with hand-worked wire forms, then
 * checks the debug text of the same kinds of message. The wire helper does the encoding for the
 * main table and also makes encode, encoded_len and encode_to agree on every message it is given.
 * A separate test covers nested lengths that need more than one varint byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/driver.hpp"
#include "tests/proto/hex.hpp"

using test_hex::hex;
using test_hex::to_hex;

namespace {

proto::Bytes b(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

template <class M>
std::string wire(const M& m) {
  auto out = proto::encode(m);
  // encoded_len must agree with what encode writes, and encode_to appends.
  EXPECT_EQ(out.size(), proto::encoded_len(m));
  // The marker byte stands for data already in the buffer. If encode_to cleared the buffer first,
  // the part after the marker would come out a byte short for a non-empty message.
  proto::Bytes appended = {0xEE};
  proto::encode_to(m, appended);
  EXPECT_EQ(proto::Bytes(appended.begin() + 1, appended.end()), out);
  return to_hex(out);
}

TEST(ProtoEncode, WireForms) {
  using namespace proto;
  // The table expects the bits 0x7FC00000 for this value, written little-endian as 00 00 C0 7F.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Device keyboard{.dev_type = 0, .path = "a", .battery = 100, .vid = 0x1234};
  // wire runs while the table is being built, so a failure of its own checks does not show the
  // `what` label.
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // In the first row the Device takes 3 + 2 + 3 = 8 bytes, its arm adds 0A 08 to make 10, and the
  // list adds 0A 0A before the type 10 01. Plain fields at their default are left out, but a list
  // element, a present submessage or a chosen arm is written even when empty, as 0A 00 or 12 00.
  // Floats are compared by value: -0 equals 0 and is dropped, NaN equals nothing and is kept. A
  // negative int32 or enum is sign-extended to 64 bits and takes ten bytes, while the uint32
  // 0xFFFFFFFF takes five.
  const Case cases[] = {
      {"worked example", wire(DeviceList{{ZqDev{keyboard}}, 1}),
       "0A 0A 0A 08 1A 01 61 28 64 38 B4 24 10 01"},
      {"empty MsgRes", wire(MsgRes{}), ""},
      {"MsgRes text", wire(MsgRes{"超时"}), "0A 06 E8 B6 85 E6 97 B6"},
      {"all-default replies",
       wire(ReadMsgRes{}) + wire(GetItemRes{}) + wire(GetAllRes{}) + wire(MicrophoneMuteRes{}) +
           wire(VersionRes{}) + wire(VenderRes{}) + wire(SystemInfoRes{}) + wire(Empty{}) +
           wire(Status24{}) + wire(Device{}) + wire(DangleCommon{}) + wire(ZqDev{}) +
           wire(DangleStatus{}),
       ""},
      {"GetAllRes with an empty item", wire(GetAllRes{{b("a"), {}, b("b")}, ""}),
       "0A 01 61 0A 00 0A 01 62"},
      {"GetAllRes error", wire(GetAllRes{{}, "e"}), "12 01 65"},
      {"Progress 0", wire(Progress{0.0f, ""}), ""},
      {"Progress -0 left out", wire(Progress{-0.0f, ""}), ""},
      {"Progress -1 with error", wire(Progress{-1.0f, "x"}), "0D 00 00 80 BF 12 01 78"},
      {"Progress NaN written", wire(Progress{nan, ""}), "0D 00 00 C0 7F"},
      {"Init with no devices", wire(DeviceList{{}, 0}), ""},
      {"Device id -1", wire(Device{.id = -1}), "20 FF FF FF FF FF FF FF FF FF 01"},
      {"Device all fields", wire(Device{2, true, "p", 7, 300, true, 1, 0xFFFFFFFF}),
       "08 02 10 01 1A 01 70 20 07 28 AC 02 30 01 38 01 40 FF FF FF FF 0F"},
      {"keyboard present, no arm", wire(DangleCommon{.keyboard = DangleStatus{}}), "0A 00"},
      {"keyboard Empty arm", wire(DangleCommon{.keyboard = DangleStatus{Empty{}}}), "0A 02 0A 00"},
      {"mouse Status arm, field 4 absent",
       wire(DangleCommon{.mouse = DangleStatus{Status24{50, true}},
                         .path = "r",
                         .keyboard_id = 1,
                         .mouse_id = 2,
                         .vid = 3,
                         .pid = 4}),
       "12 06 12 04 08 32 10 01 1A 01 72 28 01 30 02 38 03 40 04"},
      {"Status arm with empty Status24", wire(DangleStatus{Status24{}}), "12 00"},
      {"MicrophoneMuteRes true", wire(MicrophoneMuteRes{true, ""}), "08 01"},
      {"SystemInfoRes cpu 0.5", wire(SystemInfoRes{.cpu_usage = 0.5f}), "45 00 00 00 3F"},
      {"SystemInfoRes -0 temperature", wire(SystemInfoRes{.temperature = -0.0f}), ""},
      {"SystemInfoRes order", wire(SystemInfoRes{1, 2, 3, 4, 1.0f, 6, 7, nan}),
       "08 01 10 02 18 03 20 04 2D 00 00 80 3F 30 06 38 07 45 00 00 C0 7F"},
      {"SystemInfoRes u64", wire(SystemInfoRes{.disk_total = ~0ull}),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"ZqDev no arm in a list", wire(DeviceList{{ZqDev{}}, 0}), "0A 00"},
      {"empty DangleCommonDev arm", wire(ZqDev{DangleCommon{}}), "12 00"},
      {"ChangeType -1", wire(DeviceList{{}, -1}), "10 FF FF FF FF FF FF FF FF FF 01"},
      {"VenderRes", wire(VenderRes{{0, 0xFF}}), "0A 02 00 FF"},
      {"ReadMsgRes order", wire(ReadMsgRes{"e", {1}}), "0A 01 65 12 01 01"},
      {"GetItemRes order", wire(GetItemRes{{1}, "e"}), "0A 01 01 12 01 65"},
      {"VersionRes", wire(VersionRes{"1", "2"}), "0A 01 31 12 01 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ProtoEncode, LongLengthsUseMultiByteVarints) {
  proto::DeviceList list;
  // Each of these elements is 27 bytes: 12 for the path and 11 for the id make 23, then two bytes
  // for the arm and two for the list entry.
  for (int i = 0; i < 20; ++i) {
    list.dev_list.push_back(proto::ZqDev{proto::Device{.path = std::string(10, 'x'), .id = -1}});
  }
  // Its path needs 3 + 200 = 203 bytes, and the arm header brings that to 206. The list type stays
  // 0 and is not written, so this element ends the buffer and can be located by counting back from
  // the end.
  list.dev_list.push_back(proto::ZqDev{proto::Device{.path = std::string(200, 'y')}});
  auto out = proto::encode(list);
  EXPECT_EQ(out.size(), proto::encoded_len(list));
  // The last element: key, 2-byte length 206, arm key, 2-byte length 203, path key, 2-byte 200.
  const std::size_t last = out.size() - (3 + 206);
  // Each length counts the content after it, not its own header. 206 is 128 + 78, so its low byte
  // is 78 with the top bit set, CE, followed by 01.
  EXPECT_EQ(to_hex(proto::Bytes(out.begin() + last, out.begin() + last + 9)),
            "0A CE 01 0A CB 01 1A C8 01");
}

TEST(ProtoDebug, DeviceListForms) {
  using namespace proto;
  // One element for each state of the oneof: a Device, a DangleCommon and no arm at all. The
  // middle one also has a present and an absent submessage, which print as Some and None.
  DeviceList list{
      {ZqDev{Device{.path = "a", .battery = 100, .vid = 4660}},
       ZqDev{DangleCommon{.keyboard = DangleStatus{Empty{}}, .mouse = std::nullopt, .path = "r"}},
       ZqDev{}},
      1};
  EXPECT_EQ(
      debug(list),
      "DeviceList { dev_list: ["
      "ZqDev { oneof_dev: Some(Dev(Device { dev_type: TovKeyboard, is24: false, path: \"a\", id: 0, "
      "battery: 100, is_online: false, vid: 4660, pid: 0 })) }, "
      "ZqDev { oneof_dev: Some(DangleCommonDev(DangleCommon { keyboard: Some(DangleStatus { dangle_dev: "
      "Some(Empty(Empty)) }), mouse: None, path: \"r\", keyboard_id: 0, mouse_id: 0, vid: 0, pid: 0 })) }, "
      "ZqDev { oneof_dev: None }], r#type: Add }");
  // An enum number without a name prints as the number: 1 gives Add above, but 9 stays 9.
  EXPECT_EQ(debug(DeviceList{{}, 9}), "DeviceList { dev_list: [], r#type: 9 }");
  // The first 24 characters reach just past the enum value, so the check does not depend on the
  // other fields.
  EXPECT_EQ(debug(Device{.dev_type = -3}).substr(0, 24), "Device { dev_type: -3, i");
  EXPECT_EQ(debug(DangleStatus{Status24{5, true}}),
            "DangleStatus { dangle_dev: Some(Status(Status24 { battery: 5, is_online: true })) }");
  EXPECT_EQ(debug(DangleStatus{}), "DangleStatus { dangle_dev: None }");
  EXPECT_EQ(debug(Empty{}), "Empty");
  // A whole float keeps its ".0", and 0.1f below prints in short form, not with the extra digits
  // of its exact value.
  EXPECT_EQ(debug(Progress{-1.0f, "bad \"x\""}),
            "Progress { progress: -1.0, err: \"bad \\\"x\\\"\" }");
  EXPECT_EQ(debug(Progress{0.1f, ""}), "Progress { progress: 0.1, err: \"\" }");
}

}  // namespace

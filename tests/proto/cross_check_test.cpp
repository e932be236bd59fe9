// Our codec against libprotobuf classes generated from proto/driver.proto: replies we encode
// must be byte-identical to libprotobuf's and read back equal; requests libprotobuf writes must
// decode to the same values; and on damaged input we may only be stricter than libprotobuf in
// the places where our rules are (a defined field with the wrong wire type, a ten-byte
// varint whose last byte is above 1, a key above 32 bits, which libprotobuf cuts to 32 bits). libprotobuf writes a float -0.0 that we leave out, so
// the reference gets +0.0 in its place.
#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "driver.pb.h"
#include "proto/driver.hpp"
#include "tests/proto/hex.hpp"

namespace {

using Rng = std::mt19937_64;

// ---- random values ----
std::size_t rand_len(Rng& r) {
  // Three draws in ten give zero, which exercises fields left out for being empty; six give 1 to
  // 12 and one gives 100 to 399.
  const auto k = r() % 10;
  if (k < 3) return 0;
  if (k == 9) return 100 + r() % 300;  // lengths that need two-byte varints
  return 1 + r() % 12;
}
std::string rand_text(Rng& r) {
  // Each fragment is a complete UTF-8 sequence, so any concatenation is valid text that
  // libprotobuf accepts in a string field. The random length counts fragments, so the size in
  // bytes can be up to four times larger.
  static const char* fragments[] = {"a",  "Z", "/",  "#",  " ", "\"",  "\\",
                                    "\n", "é", "超", "时", "😀", "\x7f"};
  std::string s;
  for (std::size_t n = rand_len(r), i = 0; i < n; ++i) s += fragments[r() % std::size(fragments)];
  return s;
}
// Any byte value may occur here, since bytes fields, unlike string fields, carry no UTF-8 rule.
proto::Bytes rand_bytes(Rng& r) {
  proto::Bytes b(rand_len(r));
  for (auto& x : b) x = static_cast<std::uint8_t>(r());
  return b;
}
// Uniform 64-bit draws would nearly all need nine or ten varint bytes. The random shift of 0 to 63
// spreads values over every bit width, and zero gets its own case because a zero field is left out
// of the encoding.
std::uint64_t rand_u64(Rng& r) {
  switch (r() % 4) {
    case 0: return 0;
    case 1: return r() % 200;
    case 2: return r() >> (r() % 64);
    default: return r();
  }
}
std::uint32_t rand_u32(Rng& r) { return static_cast<std::uint32_t>(rand_u64(r)); }
std::int32_t rand_i32(Rng& r) {
  const auto k = r() % 5;
  if (k == 0) return 0;
  // Gives -2 to 5: the cast to signed comes before the subtraction, so the result can go below
  // zero. A negative value is sign-extended to 64 bits on the wire and takes ten varint bytes.
  if (k == 1) return static_cast<std::int32_t>(r() % 8) - 2;  // around the enum values
  return static_cast<std::int32_t>(rand_u32(r));
}
bool rand_bool(Rng& r) { return r() % 2; }
float rand_float(Rng& r) {
  switch (r() % 6) {
    case 0: return 0.0f;
    case 1: return -0.0f;
    case 2: return std::numeric_limits<float>::quiet_NaN();
    case 3: return -1.0f;
    case 4: return std::numeric_limits<float>::infinity();
    // Any bit pattern may come up, including subnormals and NaNs with unusual payloads; memcpy
    // carries the bits over without a numeric conversion.
    default: {
      auto bits = static_cast<std::uint32_t>(r());
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
  }
}

// ---- ours to the reference (replies) ----
std::string str(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }
// Negative zero compares equal to 0.0f, so both zeros become +0.0. A NaN compares unequal to
// everything and passes through unchanged.
float ref_float(float f) { return f == 0.0f ? 0.0f : f; }

// The to_ref overloads copy one of our replies field by field into the matching libprotobuf
// message, which the caller passes in fresh. Nested messages recurse through the mutable_
// accessors, and calling such an accessor is what makes a submessage present, even if every field
// in it stays zero.
void to_ref(const proto::Status24& m, driver::Status24& p) {
  p.set_battery(m.battery);
  p.set_is_online(m.is_online);
}
void to_ref(const proto::DangleStatus& m, driver::DangleStatus& p) {
  // The caller has already created p, so returning here leaves a submessage that is present but
  // has no choice made, which differs on the wire from an absent one.
  if (!m.dangle_dev) return;
  if (std::holds_alternative<proto::Empty>(*m.dangle_dev)) {
    // Called only for its effect: it selects this member of the oneof, and there is nothing to
    // fill in.
    p.mutable_empty();
  } else {
    to_ref(std::get<proto::Status24>(*m.dangle_dev), *p.mutable_status());
  }
}
void to_ref(const proto::Device& m, driver::Device& p) {
  // The cast keeps numbers that have no enum name, which rand_i32 produces on purpose; both
  // encoders must write them unchanged.
  p.set_dev_type(static_cast<driver::DeviceType>(m.dev_type));
  p.set_is24(m.is24);
  p.set_path(m.path);
  p.set_id(m.id);
  p.set_battery(m.battery);
  p.set_is_online(m.is_online);
  p.set_vid(m.vid);
  p.set_pid(m.pid);
}
void to_ref(const proto::DangleCommon& m, driver::DangleCommon& p) {
  // The test must come before mutable_keyboard(), which would create the submessage and turn an
  // absent status into an empty one.
  if (m.keyboard) to_ref(*m.keyboard, *p.mutable_keyboard());
  if (m.mouse) to_ref(*m.mouse, *p.mutable_mouse());
  p.set_path(m.path);
  p.set_keyboard_id(m.keyboard_id);
  p.set_mouse_id(m.mouse_id);
  p.set_vid(m.vid);
  p.set_pid(m.pid);
}
void to_ref(const proto::DeviceList& m, driver::DeviceList& p) {
  for (const auto& d : m.dev_list) {
    // The element is added before its content is looked at, so an entry with no device chosen
    // still takes its place in the list as an empty submessage.
    auto* e = p.add_dev_list();
    if (!d.oneof_dev) continue;
    if (const auto* dev = std::get_if<proto::Device>(&*d.oneof_dev)) {
      to_ref(*dev, *e->mutable_dev());
    } else {
      to_ref(std::get<proto::DangleCommon>(*d.oneof_dev), *e->mutable_dangle_common_dev());
    }
  }
  p.set_type(static_cast<driver::ChangeType>(m.type));
}
void to_ref(const proto::MsgRes& m, driver::MsgRes& p) { p.set_msg(m.msg); }
void to_ref(const proto::ReadMsgRes& m, driver::ReadMsgRes& p) {
  p.set_err(m.err);
  p.set_data(str(m.data));
}
void to_ref(const proto::GetItemRes& m, driver::GetItemRes& p) {
  p.set_value(str(m.value));
  p.set_err(m.err);
}
void to_ref(const proto::GetAllRes& m, driver::GetAllRes& p) {
  // Empty items are added as well: an element of a repeated field is written even when it has
  // length zero, unlike a single empty field.
  for (const auto& i : m.items) p.add_items(str(i));
  p.set_err(m.err);
}
void to_ref(const proto::MicrophoneMuteRes& m, driver::MicrophoneMuteRes& p) {
  p.set_is_mute(m.is_mute);
  p.set_err(m.err);
}
void to_ref(const proto::VersionRes& m, driver::VersionRes& p) {
  p.set_version(m.version);
  p.set_build_time(m.build_time);
}
void to_ref(const proto::VenderRes& m, driver::VenderRes& p) { p.set_data(str(m.data)); }
void to_ref(const proto::SystemInfoRes& m, driver::SystemInfoRes& p) {
  p.set_disk_total(m.disk_total);
  p.set_disk_available(m.disk_available);
  p.set_net_transmitted(m.net_transmitted);
  p.set_net_received(m.net_received);
  // Floats go through ref_float because rand_float can return -0.0, which libprotobuf would write
  // and our encoder leaves out.
  p.set_temperature(ref_float(m.temperature));
  p.set_mem_total(m.mem_total);
  p.set_mem_used(m.mem_used);
  p.set_cpu_usage(ref_float(m.cpu_usage));
}
void to_ref(const proto::Progress& m, driver::Progress& p) {
  p.set_progress(ref_float(m.progress));
  p.set_err(m.err);
}

// ---- random replies ----
proto::Status24 rand_status(Rng& r) { return {rand_u32(r), rand_bool(r)}; }
// Covers the four states that encode differently: no status at all, a status with nothing chosen,
// one holding Empty and one holding a Status24.
std::optional<proto::DangleStatus> rand_dangle_status(Rng& r) {
  switch (r() % 4) {
    case 0: return std::nullopt;
    case 1: return proto::DangleStatus{};
    case 2: return proto::DangleStatus{proto::Empty{}};
    default: return proto::DangleStatus{rand_status(r)};
  }
}
proto::DeviceList rand_device_list(Rng& r) {
  proto::DeviceList m;
  for (std::size_t n = r() % 5, i = 0; i < n; ++i) {
    proto::ZqDev z;
    switch (r() % 3) {
      // Leaves the oneof unset, so the list also carries entries without a device.
      case 0: break;
      case 1:
        z.oneof_dev = proto::Device{rand_i32(r), rand_bool(r), rand_text(r), rand_i32(r),
                                    rand_u32(r), rand_bool(r), rand_u32(r),  rand_u32(r)};
        break;
      default:
        z.oneof_dev = proto::DangleCommon{
            rand_dangle_status(r), rand_dangle_status(r), rand_text(r), rand_u32(r),
            rand_u32(r),           rand_u32(r),           rand_u32(r)};
    }
    m.dev_list.push_back(std::move(z));
  }
  m.type = rand_i32(r);
  return m;
}

// Encodes m with both codecs, requires identical bytes, then has libprotobuf parse our bytes and
// write them again. The ASSERT macros return from this function only, so a caller in a loop has to
// test HasFatalFailure itself.
template <class M, class P>
void check_reply(const M& m) {
  P ref;
  to_ref(m, ref);
  const auto ours = proto::encode(m);
  std::string ref_bytes;
  ASSERT_TRUE(ref.SerializeToString(&ref_bytes));
  // Comparing bytes rather than messages lets NaN fields match, since a NaN never equals itself.
  // The hex form makes a mismatch readable.
  ASSERT_EQ(test_hex::to_hex(ours),
            test_hex::to_hex(proto::Bytes(ref_bytes.begin(), ref_bytes.end())))
      << ref.ShortDebugString();
  P back;
  // Serializing does not prove that the bytes can be read, so our output is parsed as a receiver
  // would do it.
  ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  std::string again;
  ASSERT_TRUE(back.SerializeToString(&again));
  EXPECT_EQ(again, ref_bytes);
}

class ProtoCrossCheck : public ::testing::Test {
 protected:
  // libprotobuf logs every string it rejects; the rejections are what we test.
  void SetUp() override { google::protobuf::SetLogHandler(nullptr); }
};

TEST_F(ProtoCrossCheck, RepliesMatchByteForByte) {
  // The fixed seed makes each run draw the same values, so a failure repeats. Adding or reordering
  // draws changes every message after that point.
  Rng r(1234);
  for (int i = 0; i < 2000; ++i) {
    check_reply<proto::DeviceList, driver::DeviceList>(rand_device_list(r));
    check_reply<proto::SystemInfoRes, driver::SystemInfoRes>(
        proto::SystemInfoRes{rand_u64(r), rand_u64(r), rand_u64(r), rand_u64(r), rand_float(r),
                             rand_u64(r), rand_u64(r), rand_float(r)});
    check_reply<proto::Progress, driver::Progress>(proto::Progress{rand_float(r), rand_text(r)});
    check_reply<proto::MsgRes, driver::MsgRes>(proto::MsgRes{rand_text(r)});
    check_reply<proto::ReadMsgRes, driver::ReadMsgRes>(
        proto::ReadMsgRes{rand_text(r), rand_bytes(r)});
    check_reply<proto::GetItemRes, driver::GetItemRes>(
        proto::GetItemRes{rand_bytes(r), rand_text(r)});
    proto::GetAllRes all;
    for (std::size_t n = r() % 4, k = 0; k < n; ++k) all.items.push_back(rand_bytes(r));
    all.err = rand_text(r);
    check_reply<proto::GetAllRes, driver::GetAllRes>(all);
    check_reply<proto::MicrophoneMuteRes, driver::MicrophoneMuteRes>(
        proto::MicrophoneMuteRes{rand_bool(r), rand_text(r)});
    check_reply<proto::VersionRes, driver::VersionRes>(
        proto::VersionRes{rand_text(r), rand_text(r)});
    check_reply<proto::VenderRes, driver::VenderRes>(proto::VenderRes{rand_bytes(r)});
    // Stops at the first mismatch instead of repeating a similar failure for the remaining rounds.
    if (HasFatalFailure()) return;
  }
}

TEST_F(ProtoCrossCheck, NegativeZeroIsTheKnownDifference) {
  driver::Progress ref;
  ref.set_progress(-0.0f);
  const std::string ref_bytes = ref.SerializeAsString();
  // 0x0D is field 1 with wire type 5, from (1 << 3) | 5, and the four bytes after it are
  // 0x80000000 in little-endian order: only the sign bit is set.
  EXPECT_EQ(test_hex::to_hex(proto::Bytes(ref_bytes.begin(), ref_bytes.end())), "0D 00 00 00 80");
  EXPECT_TRUE(proto::encode(proto::Progress{-0.0f, ""}).empty());
}

// ---- requests: the reference writes, we read ----
struct Request {
  // Pairs serialized bytes with a check that hides the message type, so requests of different
  // types fit in one vector and the same check can run on both intact and damaged bytes.
  std::string bytes;
  std::function<void(std::span<const std::uint8_t>)> check;  // decodes and compares
};

// Builds a check that decodes the input with both codecs. If we accept, libprotobuf must accept
// too and from_ref of its result must equal ours; if only we reject, the error must be one of the
// known stricter rules; if both reject, the check passes. The returned function holds its own copy
// of from_ref, so it can outlive this call.
template <class M, class P>
std::function<void(std::span<const std::uint8_t>)> checker(std::function<M(const P&)> from_ref) {
  return [from_ref](std::span<const std::uint8_t> in) {
    P ref;
    const bool ref_ok = ref.ParseFromArray(in.data(), static_cast<int>(in.size()));
    M ours;
    const auto r = proto::decode(in, ours);
    const auto where = test_hex::to_hex(proto::Bytes(in.begin(), in.end()));
    if (r) {
      ASSERT_TRUE(ref_ok) << "we accept what libprotobuf rejects: " << where;
      ASSERT_EQ(ours, from_ref(ref)) << where;
      return;
    }
    if (ref_ok) {
      // The rules where we are stricter than libprotobuf.
      const proto::DecodeError& err = r.error();
      // The field must be set as well: an invalid wire type reported without a field is not one of
      // the allowed differences and fails the check.
      const bool wire_type =
          err.description.starts_with("invalid wire type: ") && err.field != nullptr;
      // Nine varint bytes carry 63 bits, so the tenth may add only bit 63; a last byte above 1
      // would not fit in 64 bits.
      const bool tenth_byte = err.description == "invalid varint";
      const bool long_key = err.description.starts_with("invalid key value: ");
      ASSERT_TRUE(wire_type || tenth_byte || long_key)
          << err.text() << " but libprotobuf accepts " << where;
    }
  };
}

proto::Bytes bytes_of(const std::string& s) { return proto::Bytes(s.begin(), s.end()); }

// Returns one request of each type with random fields. Each converter lambda reads the message
// libprotobuf parsed, not the random values set here, so the expected result is also right for
// damaged input, where the fields may have changed.
std::vector<Request> rand_requests(Rng& r) {
  std::vector<Request> out;
  {
    driver::SendMsg p;
    p.set_device_path(rand_text(r));
    p.set_msg(str(rand_bytes(r)));
    p.set_check_sum_type(static_cast<driver::CheckSumType>(rand_i32(r)));
    p.set_dangle_dev_type(static_cast<driver::DangleDevType>(rand_i32(r)));
    out.push_back({p.SerializeAsString(),
                   checker<proto::SendMsg, driver::SendMsg>([](const driver::SendMsg& p) {
                     // The initializers are positional, so their order has to follow the member
                     // order of proto::SendMsg; the other converters below depend on the same
                     // rule.
                     return proto::SendMsg{p.device_path(), bytes_of(p.msg()), p.check_sum_type(),
                                           p.dangle_dev_type()};
                   })});
  }
  {
    driver::SetLight p;
    p.set_device_path(rand_text(r));
    // The light type may be negative or have no enum name, so the decoder is also tested on
    // numbers it cannot map to a name.
    p.set_light_type(static_cast<driver::LightTypeCode>(rand_i32(r)));
    p.set_screen_id(rand_u32(r));
    p.set_dangle_dev_type(static_cast<driver::DangleDevType>(rand_i32(r)));
    out.push_back({p.SerializeAsString(),
                   checker<proto::SetLight, driver::SetLight>([](const driver::SetLight& p) {
                     return proto::SetLight{p.device_path(), p.light_type(), p.screen_id(),
                                            p.dangle_dev_type()};
                   })});
  }
  {
    driver::InsertDb p;
    p.set_db_path(rand_text(r));
    p.set_key(str(rand_bytes(r)));
    p.set_value(str(rand_bytes(r)));
    out.push_back({p.SerializeAsString(),
                   checker<proto::InsertDb, driver::InsertDb>([](const driver::InsertDb& p) {
                     return proto::InsertDb{p.db_path(), bytes_of(p.key()), bytes_of(p.value())};
                   })});
  }
  {
    driver::GetItem p;
    p.set_db_path(rand_text(r));
    p.set_key(str(rand_bytes(r)));
    out.push_back({p.SerializeAsString(),
                   checker<proto::GetItem, driver::GetItem>([](const driver::GetItem& p) {
                     return proto::GetItem{p.db_path(), bytes_of(p.key())};
                   })});
  }
  {
    driver::DeleteItem p;
    p.set_db_path(rand_text(r));
    p.set_key(str(rand_bytes(r)));
    out.push_back({p.SerializeAsString(),
                   checker<proto::DeleteItem, driver::DeleteItem>([](const driver::DeleteItem& p) {
                     return proto::DeleteItem{p.db_path(), bytes_of(p.key())};
                   })});
  }
  {
    driver::GetAll p;
    p.set_db_path(rand_text(r));
    out.push_back(
        {p.SerializeAsString(), checker<proto::GetAll, driver::GetAll>([](const driver::GetAll& p) {
           return proto::GetAll{p.db_path()};
         })});
  }
  {
    driver::OtaUpgrade p;
    p.set_dev_path(rand_text(r));
    p.set_file_buf(str(rand_bytes(r)));
    out.push_back({p.SerializeAsString(),
                   checker<proto::OtaUpgrade, driver::OtaUpgrade>([](const driver::OtaUpgrade& p) {
                     return proto::OtaUpgrade{p.dev_path(), bytes_of(p.file_buf())};
                   })});
  }
  {
    driver::MuteMicrophone p;
    p.set_need_mute(rand_bool(r));
    out.push_back({p.SerializeAsString(), checker<proto::MuteMicrophone, driver::MuteMicrophone>(
                                              [](const driver::MuteMicrophone& p) {
                                                return proto::MuteMicrophone{p.need_mute()};
                                              })});
  }
  {
    driver::WirelessLoopStatus p;
    p.set_lock(rand_bool(r));
    out.push_back(
        {p.SerializeAsString(), checker<proto::WirelessLoopStatus, driver::WirelessLoopStatus>(
                                    [](const driver::WirelessLoopStatus& p) {
                                      return proto::WirelessLoopStatus{p.lock()};
                                    })});
  }
  {
    driver::ReadMsg p;
    p.set_device_path(rand_text(r));
    out.push_back({p.SerializeAsString(),
                   checker<proto::ReadMsg, driver::ReadMsg>(
                       [](const driver::ReadMsg& p) { return proto::ReadMsg{p.device_path()}; })});
  }
  {
    driver::WeatherReq p;
    p.set_language(rand_text(r));
    p.set_address(rand_text(r));
    out.push_back({p.SerializeAsString(),
                   checker<proto::WeatherReq, driver::WeatherReq>([](const driver::WeatherReq& p) {
                     return proto::WeatherReq{p.language(), p.address()};
                   })});
  }
  // This request starts with no bytes at all, so its content comes only from the insertions and
  // fields that mutate adds.
  out.push_back({std::string(), checker<proto::Empty, driver::Empty>(
                                    [](const driver::Empty&) { return proto::Empty{}; })});
  return out;
}

// Damage that keeps most of the message: flip, insert, delete, truncate, or append a random
// field (any number, any wire type, sometimes a group or an over-long varint).
std::string mutate(std::string s, Rng& r) {
  // One to three rounds, which can build on each other: a later round may cut or flip a field that
  // an earlier one appended.
  const auto rounds = 1 + r() % 3;
  for (std::size_t k = 0; k < rounds; ++k) {
    switch (r() % 6) {
      case 0:
        if (!s.empty()) s[r() % s.size()] = static_cast<char>(r());
        break;
      case 1:
        // The position runs from 0 to the size inclusive, so a byte can also go at the end, and
        // the + 1 avoids a modulo by zero on an empty string.
        s.insert(s.begin() + static_cast<long>(r() % (s.size() + 1)), static_cast<char>(r()));
        break;
      case 2:
        if (!s.empty()) s.erase(r() % s.size(), 1);
        break;
      // The new length never exceeds the old one, so this truncates or, when the full size is
      // drawn, changes nothing.
      case 3: s.resize(r() % (s.size() + 1)); break;
      case 4: {
        const auto number = 1 + r() % 12;
        const auto wt = r() % 8;
        // The largest key is (12 << 3) | 7 = 103, below 128, so it fits in one byte without a
        // continuation bit. Wire type 3 opens a group, and 6 and 7 are not defined.
        s += static_cast<char>((number << 3) | wt);
        // Up to ten bytes follow, about half of them 0xFF. Since 0xFF has the continuation bit
        // set, long and unfinished varints come up often.
        for (std::size_t n = r() % 11, i = 0; i < n; ++i)
          s += static_cast<char>(r() % 2 ? 0xFF : r());
        break;
      }
      // 0x0A is field 1 with wire type 2 and 0x02 is its length. 0xC3 opens a two-byte UTF-8
      // sequence, but 0x28 is not a continuation byte.
      default: s += "\x0a\x02\xc3\x28"; break;  // a bad UTF-8 text in field 1
    }
  }
  return s;
}

TEST_F(ProtoCrossCheck, RequestsReadAsLibprotobufWroteThem) {
  Rng r(99);
  for (int i = 0; i < 1500; ++i) {
    for (auto& req : rand_requests(r)) {
      const auto bytes = bytes_of(req.bytes);
      req.check(bytes);
      const auto damaged = bytes_of(mutate(req.bytes, r));
      // The converter works from libprotobuf's parse of these same damaged bytes, so no knowledge
      // of what mutate did is needed.
      req.check(damaged);
      // A fatal failure inside the check leaves only the check, so the loops have to be ended
      // here.
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(ProtoCrossCheck, StricterThanLibprotobufOnlyWhereTheRulesSay) {
  // libprotobuf keeps a wrong-wire-type field as unknown and accepts a tenth varint byte of 2.
  driver::GetItem ref;
  // 0x08 is field 1 with wire type 0, a varint, where GetItem's fields are length-delimited and
  // need wire type 2.
  EXPECT_TRUE(ref.ParseFromString(std::string("\x08\x01", 2)));
  proto::GetItem ours;
  EXPECT_FALSE(proto::decode(test_hex::hex("08 01"), ours).ok());
  // 0x48 is field 9 as a varint. Nine FF bytes fill bits 0 to 62, and the 2 in the last byte would
  // land on bit 64, outside the value.
  const auto tenth = test_hex::hex("48 FF FF FF FF FF FF FF FF FF 02");
  EXPECT_TRUE(ref.ParseFromArray(tenth.data(), static_cast<int>(tenth.size())));
  EXPECT_FALSE(proto::decode(tenth, ours).ok());
  // The key is 0x11 << 28 = 0x110000000. Cut to 32 bits it becomes 0x10000000, which is field
  // 33554432 with wire type 0, and the final 00 is its value, so the shortened key still parses.
  const auto long_key = test_hex::hex("80 80 80 80 11 00");  // field 2^29 as a five-byte key, cut
  EXPECT_TRUE(ref.ParseFromArray(long_key.data(), static_cast<int>(long_key.size())));
  EXPECT_FALSE(proto::decode(long_key, ours).ok());
}

TEST_F(ProtoCrossCheck, GroupNestingLimitAgrees) {
  for (int depth : {99, 100, 101}) {
    // 0x4B opens a group in field 9, (9 << 3) | 3, and 0x4C closes it, (9 << 3) | 4. The input is
    // therefore depth nested groups around one small varint field, with each group properly
    // closed.
    std::string in(static_cast<std::size_t>(depth), '\x4b');
    in += "\x08\x01";
    in += std::string(static_cast<std::size_t>(depth), '\x4c');
    driver::GetItem ref;
    proto::GetItem ours;
    const auto bytes = proto::Bytes(in.begin(), in.end());
    // Only agreement is required, not a given verdict: the depths lie on both sides of
    // libprotobuf's default recursion limit of 100, so a limit that is off by one on our side
    // shows up here.
    EXPECT_EQ(ref.ParseFromString(in), proto::decode(bytes, ours).ok()) << depth;
  }
}

}  // namespace

/*
 * Checks the upgrade's pure building blocks without a central, a coroutine or a keyboard model.
 * The transfer plan is drained step by step and compared with lists written out by hand, which fix
 * the packet order, the indexes and the points where an answer is awaited. The remaining tests pin
 * exact bytes for packets and answers, the limits on sizes and file length, the comparison that
 * decides success, the progress values and the parsing of the switch setting.
 */
#include <gtest/gtest.h>

#include "ble_upgrade/ble_upgrade.hpp"
#include "ble_upgrade/protocol.hpp"
#include "ble_upgrade/transfer_plan.hpp"
#include "rt/debug.hpp"

namespace ble_upgrade {
namespace {

using K = TransferStep::Kind;

// Collects steps until next() returns an empty optional, which marks the end of the plan. B is the
// block size and P the packet size.
std::vector<TransferStep> plan(std::uint64_t len, std::uint16_t B, std::uint16_t P) {
  TransferPlan p(len, TransferSizes{B, P});
  std::vector<TransferStep> out;
  while (auto s = p.next()) out.push_back(*s);
  return out;
}

TransferStep D(std::uint64_t off, std::uint64_t n, std::uint16_t idx) {
  return {K::Data, off, n, idx, 0};
}
TransferStep C(std::uint64_t off, std::uint64_t n, std::uint16_t idx) {
  return {K::Closer, off, n, idx, 0};
}
TransferStep A() { return {K::Await}; }
// Carries just a block number; offset, length and index stay zero because a progress step sends
// nothing.
TransferStep Pr(std::uint64_t b) { return {K::Progress, 0, 0, 0, b}; }

TEST(UpgradeProtocol, TransferPlans) {
  struct Case {
    const char* what;
    std::uint64_t L;
    std::uint16_t B, P;
    std::vector<TransferStep> steps;
  };
  // In the first case, 10 bytes in blocks of 4 and packets of 3 give two full blocks of 3 + 1
  // bytes and a rest of 2. Indexes run on across blocks, and the rest gets a closer and an await
  // but no progress step. A rest of exactly one packet travels in the closer itself, and a rest of
  // zero still gets an empty one.
  const std::vector<Case> cases = {
      {"worked example",
       10,
       4,
       3,
       {D(0, 3, 0), C(3, 1, 1), A(), Pr(0), D(4, 3, 2), C(7, 1, 3), A(), Pr(1), C(8, 2, 4), A()}},
      {"block a multiple of the packet: empty closers still await",
       8,
       4,
       2,
       {D(0, 2, 0), D(2, 2, 1), C(4, 0, 2), A(), Pr(0), D(4, 2, 3), D(6, 2, 4), C(8, 0, 5), A(),
        Pr(1), C(8, 0, 6), A()}},
      {"rest equal to a packet: no tail data packet",
       7,
       4,
       3,
       {D(0, 3, 0), C(3, 1, 1), A(), Pr(0), C(4, 3, 2), A()}},
      {"rest of two packets: two tail packets and an empty closer",
       16,
       10,
       3,
       {D(0, 3, 0), D(3, 3, 1), D(6, 3, 2), C(9, 1, 3), A(), Pr(0), D(10, 3, 4), D(13, 3, 5),
        C(16, 0, 6), A()}},
      {"shorter than one block: only the tail", 5, 8, 2, {D(0, 2, 0), D(2, 2, 1), C(4, 1, 2), A()}},
      {"empty payload", 0, 4, 3, {C(0, 0, 0), A()}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.L, c.B, c.P), c.steps) << c.what;
}

TEST(UpgradeProtocol, PacketIndexWrapsAfter65536Packets) {
  // Each block sends two one-byte data packets and an empty closer, so 21846 blocks make 65538
  // packets and the final empty closer makes 65539, enough to pass the 16-bit limit.
  TransferPlan p(2 * 21846, TransferSizes{2, 1});  // two packets per block
  std::vector<std::uint16_t> idx;
  std::uint64_t bytes = 0;
  while (auto s = p.next()) {
    if (s->kind == K::Data || s->kind == K::Closer) {
      idx.push_back(s->index);
      bytes += s->length;
    }
  }
  ASSERT_GT(idx.size(), 65537u);
  EXPECT_EQ(idx[65535], 65535);
  EXPECT_EQ(idx[65536], 0);
  EXPECT_EQ(idx[65537], 1);
  // Empty closers add nothing, so the lengths must still sum to the whole payload after the wrap.
  EXPECT_EQ(bytes, 2u * 21846u);
}

TEST(UpgradeProtocol, CommandBytes) {
  // After 0xBA and the opcode comes the index, low byte first (0x0201 as 01 02), then a one-byte
  // length and the payload.
  EXPECT_EQ(make_packet(OTA_OP_DATA, 0x0201, Bytes{0xAA, 0xBB}),
            (Bytes{0xBA, 0x16, 0x01, 0x02, 0x02, 0xAA, 0xBB}));
  EXPECT_EQ(make_packet(OTA_OP_BLOCK_END, 7, {}), (Bytes{0xBA, 0x17, 0x07, 0x00, 0x00}));
  const Bytes ff{0xFF, 0xFF, 0xFF};
  EXPECT_EQ(payload_sum(ff), 765u);
  // Length and sum are four bytes each, low byte first: 3 is 03 00 00 00, and 765 is 0x02FD, so FD
  // 02 00 00.
  EXPECT_EQ(make_finish(3, payload_sum(ff)),
            (Bytes{0xBA, 0x18, 0x00, 0x03, 0, 0, 0, 0xFD, 0x02, 0, 0}));
  EXPECT_EQ(rt::debug_hex_list(Bytes{0xBA, 0x10}), "[ba, 10]");
  EXPECT_EQ(rt::debug_hex_list(Bytes{}), "[]");
}

TEST(UpgradeProtocol, SizeAnswerAndSizeChecks) {
  // Block size is read from bytes 3 and 4 (00 01 is 256), packet size from bytes 5 and 6 (64 00 is
  // 100). The trailing 0x99 is ignored; six bytes are too few.
  auto s = parse_size_answer(Bytes{0xBA, 0x11, 0x00, 0x00, 0x01, 0x64, 0x00, 0x99});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->block, 256);
  EXPECT_EQ(s->packet, 100);
  EXPECT_FALSE(parse_size_answer(Bytes{0xBA, 0x11, 0x00, 0x00, 0x01, 0x64}));

  // 255 is the largest packet size that fits the one-byte length field, which is why 256 is
  // refused below.
  EXPECT_TRUE(check_sizes({256, 255}).ok());
  EXPECT_TRUE(check_sizes({1, 1}).ok());
  for (TransferSizes bad : {TransferSizes{0, 10}, TransferSizes{10, 0}, TransferSizes{512, 256}}) {
    EXPECT_FALSE(check_sizes(bad).ok()) << bad.block << "/" << bad.packet;
  }
}

TEST(UpgradeProtocol, ImageCheckAcceptsEveryFileFromThePayloadOffsetOn) {
  EXPECT_FALSE(check_image(Bytes(OTA_PAYLOAD_OFFSET - 1)).ok());
  EXPECT_EQ(check_image(Bytes(1000)).error().text(),
            "firmware file too short: 1000 bytes, at least 130560 needed");
  // A file that ends exactly at the offset has an empty payload and is accepted.
  EXPECT_TRUE(check_image(Bytes(OTA_PAYLOAD_OFFSET)).ok());
  EXPECT_TRUE(check_image(Bytes(OTA_PAYLOAD_OFFSET + 1)).ok());
}

TEST(UpgradeProtocol, VerdictComparesTheLastNineBytes) {
  const Bytes finish = make_finish(10, 0x01020304);
  // Dropping the first two of the eleven bytes leaves the nine that are compared, so extra bytes
  // in front do no harm, while eight bytes or one changed bit fail.
  const Bytes tail(finish.begin() + 2, finish.end());
  Bytes longer{1, 2, 3};
  longer.insert(longer.end(), tail.begin(), tail.end());
  Bytes off_by_one = tail;
  off_by_one[8] ^= 1;
  EXPECT_TRUE(verdict(tail, finish));
  EXPECT_TRUE(verdict(finish, finish));
  EXPECT_TRUE(verdict(longer, finish));
  EXPECT_FALSE(verdict(Bytes(tail.begin() + 1, tail.end()), finish));
  EXPECT_FALSE(verdict(off_by_one, finish));
}

TEST(UpgradeProtocol, BlockProgressInSinglePrecision) {
  EXPECT_EQ(block_progress(0, 3), 0.0f);
  // Block progress is scaled to 0.9, so block 1 of 3 comes to about 0.3. The literals are exact
  // floats: this one lies one step below 0.3f, and reordering the arithmetic could shift it.
  EXPECT_EQ(block_progress(1, 3), 0.29999998f);
  EXPECT_EQ(block_progress(2, 3), 0.59999996f);
  EXPECT_LT(block_progress(1, 3), 0.3f);
}

TEST(UpgradeCall, EnterSequenceSetting) {
  const OtaEnterSequence want{0x01, 0x02, 0xAB, 0xcd, 0xEF};
  for (const char* ok : {"0102abcdef", "01:02:AB:CD:EF", "01 02 ab cd ef", "01-02-ab-cd-ef"}) {
    auto r = parse_ota_enter_sequence(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(*r, want) << ok;
  }
  // The last two are ten characters long, so they fail on the characters g and x rather than on
  // length.
  for (const char* bad : {"", "0102abcde", "0102abcdef01", "0102abcdeg", "0x0102abcd"}) {
    auto r = parse_ota_enter_sequence(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("DRIVER_OTA_ENTER_SEQUENCE must be ten hex digits"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace ble_upgrade

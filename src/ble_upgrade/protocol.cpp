/*
 * Builds the upgrade's packets and reads the keyboard's answers with stateless functions, all
 * multi-byte numbers being little-endian. check_sizes and check_image belong before the transfer,
 * because the packet code narrows values without testing them. The bytes from make_finish serve
 * twice: as the last command and as the pattern for verdict.
 */
#include "ble_upgrade/protocol.hpp"

#include <algorithm>

namespace ble_upgrade {

// Op 0x16, index 0x0102 and three bytes give BA 16 02 01 03 and then the data; empty data leaves a
// five-byte header.
Bytes make_packet(std::uint8_t op, std::uint16_t index, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(5 + data.size());
  out.push_back(OTA_HEAD);
  out.push_back(op);
  out.push_back(static_cast<std::uint8_t>(index & 0xFF));
  out.push_back(static_cast<std::uint8_t>(index >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

static void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes make_finish(std::uint32_t count, std::uint32_t sum) {
  Bytes out{OTA_HEAD, OTA_OP_FINISH, 0x00};
  put_u32(out, count);
  put_u32(out, sum);
  return out;
}

std::uint32_t payload_sum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : data) sum += b;
  return sum;
}

std::optional<TransferSizes> parse_size_answer(std::span<const std::uint8_t> a) {
  if (a.size() < 7) return std::nullopt;
  // Bytes 00 10 F0 00 at positions 3 to 6 give block 4096 and packet 240. Bytes 0 to 2 are not
  // examined, and extra ones are ignored.
  return TransferSizes{static_cast<std::uint16_t>(a[3] | (a[4] << 8)),
                       static_cast<std::uint16_t>(a[5] | (a[6] << 8))};
}

rt::Result<void> check_sizes(TransferSizes s) {
  if (s.block == 0 || s.packet == 0) {
    return rt::Err("the keyboard announced a block size of " + std::to_string(s.block) +
                   " and a packet size of " + std::to_string(s.packet) + "; neither may be 0");
  }
  // A packet size above the block size passes: with block 100 and packet 200, TransferPlan sends
  // the block in its closer alone.
  if (s.packet > 255) {
    return rt::Err("the keyboard announced a packet size of " + std::to_string(s.packet) +
                   ", more than a packet's length byte can carry (255)");
  }
  return rt::ok();
}

rt::Result<void> check_image(std::span<const std::uint8_t> file) {
  // Must come first, since the unsigned subtraction below would wrap for a shorter file.
  if (file.size() < OTA_PAYLOAD_OFFSET) {
    return rt::Err("firmware file too short: " + std::to_string(file.size()) + " bytes, at least " +
                   std::to_string(OTA_PAYLOAD_OFFSET) + " needed");
  }
  if (file.size() - OTA_PAYLOAD_OFFSET > 0xFFFFFFFFull) {
    return rt::Err("firmware file too large: " + std::to_string(file.size()) + " bytes");
  }
  return rt::ok();
}

bool verdict(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> finish) {
  // Guards the iterator arithmetic below, which needs 9 answer bytes and the full 11 of
  // make_finish.
  if (answer.size() < 9 || finish.size() < 11) return false;
  return std::equal(answer.end() - 9, answer.end(), finish.begin() + 2, finish.begin() + 11);
}

// Block 9 of 10 gives 8.1 / 10 = 0.81. blocks must not be 0; TransferPlan yields a Progress step
// only when there is a full block.
float block_progress(std::uint64_t b, std::uint64_t blocks) {
  const float fb = static_cast<float>(b);
  const float fblocks = static_cast<float>(blocks);
  const float scaled = fb * 0.9f;  // kept in a float, so no wider intermediate creeps in
  return scaled / fblocks;
}

}  // namespace ble_upgrade

#pragma once
// The bytes of a firmware upgrade over Bluetooth LE: the peripheral's name and GATT layout, the
// commands, how the image is cut into blocks and packets, and what is read from the answers.
// No I/O here; the upgrade task walks through it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace ble_upgrade {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view OTA_PERIPHERAL_NAME = "RA DA DAD";
inline constexpr std::string_view OTA_SERVICE_UUID = "49535343-fe7d-4ae5-8fa9-9fafd205e455";
inline constexpr std::string_view OTA_WRITE_UUID = "49535343-8841-43f4-a8d4-ecbe34729bb3";
inline constexpr std::string_view OTA_NOTIFY_UUID = "49535343-1e4d-4bd9-ba61-23c647249616";

// The first part of a firmware file is never sent: the payload starts here.
inline constexpr std::size_t OTA_PAYLOAD_OFFSET = 130560;

inline constexpr std::uint8_t OTA_HEAD = 0xBA;
inline constexpr std::uint8_t OTA_OP_HELLO = 0x10;
inline constexpr std::uint8_t OTA_OP_GET_SIZE = 0x11;
inline constexpr std::uint8_t OTA_OP_START = 0x15;
inline constexpr std::uint8_t OTA_OP_DATA = 0x16;
inline constexpr std::uint8_t OTA_OP_BLOCK_END = 0x17;
inline constexpr std::uint8_t OTA_OP_FINISH = 0x18;

inline const Bytes OTA_CMD_HELLO{OTA_HEAD, OTA_OP_HELLO};
inline const Bytes OTA_CMD_GET_SIZE{OTA_HEAD, OTA_OP_GET_SIZE};
inline const Bytes OTA_CMD_START{OTA_HEAD, OTA_OP_START};

// Data packet (op 0x16) or block closer (op 0x17): head, op, index (u16 LE), length n, n bytes.
// n must fit its byte (checked by the caller through check_sizes).
Bytes make_packet(std::uint8_t op, std::uint16_t index, std::span<const std::uint8_t> data);

// The final command: BA 18 00, count (u32 LE), sum (u32 LE).
Bytes make_finish(std::uint32_t count, std::uint32_t sum);

// Sum of the bytes, each unsigned, modulo 2^32.
std::uint32_t payload_sum(std::span<const std::uint8_t> data);

struct TransferSizes {
  std::uint16_t block;   // B: payload bytes between two acknowledgements
  std::uint16_t packet;  // P: payload bytes in one data packet
};

// B from bytes 3-4 and P from bytes 5-6 (LE) of the size answer; nullopt when it is shorter
// than 7 bytes.
std::optional<TransferSizes> parse_size_answer(std::span<const std::uint8_t> answer);

// Refuses sizes the transfer cannot use: a zero block or packet size (a division by zero), and
// a packet size over 255 (its length byte could not carry it).
rt::Result<void> check_sizes(TransferSizes s);

// The whole file must reach the payload offset; a file of exactly that size has an empty payload.
rt::Result<void> check_image(std::span<const std::uint8_t> file);

// The upgrade is verified when the answer has at least 9 bytes and its last 9 equal bytes 2 to
// 10 of the final command.
bool verdict(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> finish);

// Progress of block b of `blocks`, in 32-bit floats: (b * 0.9f) / blocks.
float block_progress(std::uint64_t b, std::uint64_t blocks);

}  // namespace ble_upgrade

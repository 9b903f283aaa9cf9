/*
 * Maps a key to its cluster slot by hashing its tag, or the whole key, with a table-driven CRC.
 */
#include "probe/cluster/key_slot.h"

#include <array>

namespace cluster {

namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    // Each entry is the CRC of one byte: 1 starts as 0x0100, reaches 0x8000 after seven shifts,
    // and the eighth gives 0x1021.
    auto crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kTable = MakeTable();

}  // namespace

uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xff]);
  }
  return crc;
}

std::string_view HashTag(std::string_view key) {
  auto open = key.find('{');
  if (open == std::string_view::npos) return key;
  auto close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  // An inner brace belongs to the tag: "a{{b}}c" yields "{b".
  return key.substr(open + 1, close - open - 1);
}

int KeySlot(std::string_view key) {
  return Crc16(HashTag(key)) % kSlotCount;
}

}  // namespace cluster

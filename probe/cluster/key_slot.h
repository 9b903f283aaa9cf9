#pragma once

#include <cstdint>
#include <string_view>

namespace cluster {

inline constexpr int kSlotCount = 16384;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t Crc16(std::string_view bytes);

// The part of a key that is hashed: the text between the first "{" and the
// first "}" after it when that is not empty, else the whole key.
std::string_view HashTag(std::string_view key);

// The cluster slot of a key.
int KeySlot(std::string_view key);

}  // namespace cluster

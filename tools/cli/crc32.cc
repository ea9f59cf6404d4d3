/*
 * Computes a CRC-32 byte by byte through a table of 256 entries built on the first call, and
 * formats it as hex.
 */
#include "crc32.h"

#include <array>
#include <cstdio>

namespace persist_cli {

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Undoes the closing inversion of an earlier result, so a buffer fed in pieces gives the same
  // value as in one call.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string Crc32Hex(const std::vector<uint8_t>& bytes) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", Crc32(bytes.data(), bytes.size()));
  return buf;
}

}  // namespace persist_cli

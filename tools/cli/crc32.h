// The CRC-32 the export manifest and the demo's PNG carry (ISO-HDLC, as zlib computes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace persist_cli {

// Of size bytes, continuing crc (0 to start).
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
// As eight lower-case hex digits.
std::string Crc32Hex(const std::vector<uint8_t>& bytes);

}  // namespace persist_cli

// Writes a whole compound file in one go: the FAT, the DIFAT, the directory, the mini FAT, the
// mini stream and then each large stream, every chain in consecutive sectors. Metadata that
// spans more than one FAT sector's range leaves the last eighth of each of its ranges free, and
// the data starts in a range of its own: the new copies that later commits write then find room
// among the metadata, in the ranges of the few FAT sectors the header lists. Otherwise the file
// has no free sector. Each storage's tree is balanced and coloured so that the checker's strict
// red-black rules hold. Used for the copies that compact and repair make.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace persist_cli {

struct PackNode {
  std::u16string name;  // unused for the root
  bool storage = false;
  // Storages only: streams carry neither a CLSID nor times.
  std::array<uint8_t, 16> clsid{};
  uint32_t state_bits = 0;
  uint64_t creation_time = 0, modification_time = 0;
  std::vector<PackNode> children;  // storages; names unique in the format's sense
  // Streams: the size, and a reader that fills buf with n bytes at offset (throws on failure).
  uint64_t size = 0;
  std::function<void(uint64_t offset, uint8_t* buf, size_t n)> read;
};

// Writes the file for root (the root storage) to fd, which must be an empty file open for
// writing, in format version major (3 or 4). Throws std::runtime_error on a write failure or a
// tree the format cannot hold. Does not sync.
void WritePacked(int fd, uint16_t major, const PackNode& root);

}  // namespace persist_cli

// The images a file may be left in by a power cut, replayed from a MemEnv log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cfb/testing/mem_env.h"

namespace cfb {

// One file as a machine that loses power may leave it, modelled on SQLite's crash simulation:
// bytes made durable by the last sync stay, and of the writes since then any subset may have
// reached the disk, in any order, each torn at 512-byte boundaries of the file. So a pending write
// is cut into pieces, one per 512-byte unit of the file that it touches, and an image is the
// durable bytes with a chosen sequence of pieces applied in that order (a later piece overwrites
// an earlier one); the file grows, zero-filled, to the end of the last byte applied. A 512-byte
// write at a 512-byte boundary, such as the header write of a compound file, is one piece: it
// lands whole or not at all.
//
// A truncation is taken as durable at once, together with every write before it (the engine
// truncates only when it creates a file, before its first write).
class PowerLossFile {
 public:
  static constexpr uint64_t kUnit = 512;

  struct Piece {
    uint64_t offset = 0;
    size_t write = 0;  // index of the pending write it comes from
    size_t begin = 0;  // its bytes within that write: [begin, begin + size)
    size_t size = 0;
  };

  PowerLossFile() = default;
  explicit PowerLossFile(std::vector<uint8_t> durable) : durable_(std::move(durable)) {}

  // Replays one log entry of this file: a write becomes pending, a sync makes everything pending
  // durable, a truncation as described above.
  void Apply(const MemEnv::LogEntry& entry);
  void Write(uint64_t offset, const uint8_t* data, size_t n);
  void Sync();
  void Truncate(uint64_t size);

  const std::vector<uint8_t>& durable() const { return durable_; }
  // The pieces of the pending writes, in write order.
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The durable bytes with pieces()[i] applied for each i of order, in that order.
  std::vector<uint8_t> Image(const std::vector<size_t>& order) const;
  // What a process (not the machine) sees: every pending write applied in order.
  std::vector<uint8_t> Current() const;

 private:
  std::vector<uint8_t> durable_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<uint64_t> offsets_;
  std::vector<Piece> pieces_;
};

}  // namespace cfb

// PowerLossFile: pending writes cut into 512-byte pieces, applied in a chosen order.

#include "cfb/testing/power_loss_file.h"

#include <algorithm>

namespace cfb {

// Replays a file's log into durable bytes and pending writes, the latter also cut into pieces.
// Write extends writes_, offsets_ and pieces_ together; Sync folds them into durable_ and empties
// all three. Image and Current build fresh copies and change neither part.
void PowerLossFile::Apply(const MemEnv::LogEntry& entry) {
  switch (entry.kind) {
    case MemEnv::LogEntry::Kind::kWrite: Write(entry.offset, entry.data.data(), entry.data.size()); break;
    case MemEnv::LogEntry::Kind::kTruncate: Truncate(entry.offset); break;
    case MemEnv::LogEntry::Kind::kSync: Sync(); break;
  }
}

void PowerLossFile::Write(uint64_t offset, const uint8_t* data, size_t n) {
  if (n == 0) return;
  const size_t index = writes_.size();
  writes_.emplace_back(data, data + n);
  offsets_.push_back(offset);
  for (size_t begin = 0; begin < n;) {
    const uint64_t at = offset + begin;
    // The first piece stops at the next unit boundary: 600 bytes at offset 500 give pieces of 12,
    // 512 and 76.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(n - begin, kUnit - at % kUnit));
    pieces_.push_back(Piece{at, index, begin, size});
    begin += size;
  }
}

void PowerLossFile::Sync() {
  durable_ = Current();
  writes_.clear();
  offsets_.clear();
  pieces_.clear();
}

void PowerLossFile::Truncate(uint64_t size) {
  // Syncing first leaves no earlier write pending that could later be applied over the new size.
  Sync();
  durable_.resize(static_cast<size_t>(size));
}

std::vector<uint8_t> PowerLossFile::Image(const std::vector<size_t>& order) const {
  std::vector<uint8_t> image = durable_;
  for (size_t i : order) {
    // An index that names no piece makes at() throw std::out_of_range.
    const Piece& p = pieces_.at(i);
    const uint64_t end = p.offset + p.size;
    if (image.size() < end) image.resize(static_cast<size_t>(end));
    std::copy_n(writes_[p.write].data() + p.begin, p.size, image.data() + p.offset);
  }
  return image;
}

std::vector<uint8_t> PowerLossFile::Current() const {
  std::vector<uint8_t> image = durable_;
  for (size_t w = 0; w < writes_.size(); ++w) {
    const uint64_t end = offsets_[w] + writes_[w].size();
    if (image.size() < end) image.resize(static_cast<size_t>(end));
    std::copy(writes_[w].begin(), writes_[w].end(), image.data() + offsets_[w]);
  }
  return image;
}

}  // namespace cfb

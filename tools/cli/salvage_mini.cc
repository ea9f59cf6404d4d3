// The mini FAT and the mini stream, from the root entry.
#include <algorithm>

#include "salvager.h"

namespace persist_cli::salvaging {

// Returning early leaves ministream_ null, which is how ClaimStreams knows to drop each non-empty
// stream below the cutoff.
void Salvager::ReadMini() {
  if (Type(0) != kRoot) {
    Note("directory: entry 0 is not the root entry; the mini stream, and so every stream below 4096 bytes, is lost");
    return;
  }
  std::string why;
  std::vector<uint32_t> chain = WalkStructure(minifat_start_, &why);
  if (!why.empty()) Note("mini FAT: " + why + "; mini sectors past what it covers are lost");
  for (uint32_t s : chain) {
    std::vector<uint8_t> buf = ReadSector(s);
    for (uint32_t j = 0; j < per_; ++j) minifat_.push_back(Load32(buf.data() + 4 * j));
  }
  const uint64_t size = Size(0);
  const uint64_t need = Units(size, ssize_);
  why.clear();
  std::vector<uint32_t> stream;
  uint32_t cur = Start(0);
  while (stream.size() < need && cur != kEndOfChain) {
    // The first sector is exempt from the stream_starts_ test because WalkDirectory records the
    // root entry's own start there; a later sector in that set begins some large stream, so the
    // chain has strayed.
    if (!FreeForStructure(cur) || (!stream.empty() && stream_starts_.count(cur))) {
      why = "its chain breaks at " + IdText(cur);
      break;
    }
    TakeForStructure(cur);
    stream.push_back(cur);
    cur = Next(cur);
  }
  if (stream.size() < need) {
    Note("mini stream: " + (why.empty() ? "its chain is shorter than its size" : why) + "; mini sectors past its " +
         std::to_string(stream.size()) + " sound sectors are lost");
  }
  ministream_ = std::make_shared<std::vector<uint32_t>>(std::move(stream));
  // With 512-byte sectors and a size of 600, two sectors hold 16 mini sectors but the size covers
  // only 10, so 10 count.
  const uint64_t present =
      std::min<uint64_t>(ministream_->size() * (ssize_ / kMiniSectorSize), Units(size, kMiniSectorSize));
  // WalkChain takes this length as the limit for mini sector ids, so capping it at the mini FAT's
  // entries keeps its minifat_ lookups in range.
  mini_owner_.assign(size_t(std::min<uint64_t>(present, minifat_.size())), kNobody);
}

}  // namespace persist_cli::salvaging

// The repair reader's raw side: the header, the DIFAT and FAT, and which sectors the file's
// structures hold.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common.h"
#include "files.h"
#include "salvager.h"

namespace persist_cli::salvaging {

std::string IdText(uint32_t id) {
  switch (id) {
    case kFreeSect: return "FREESECT";
    case kEndOfChain: return "ENDOFCHAIN";
    case kFatSect: return "FATSECT";
    case kDifSect: return "DIFSECT";
    case kUnknown: return "a FAT entry that cannot be read";
    default: break;
  }
  return id > kMaxRegSect ? "a reserved id" : "sector " + std::to_string(id);
}

void Salvager::Hopeless(const std::string& why) {
  throw CliError(kExitDamaged, shown_ + ": damaged beyond repair: " + why + "; nothing can be salvaged");
}

// A structure may also end in a sector of the file the FAT does not describe (its chain cannot
// go on from there); those few are kept in beyond_.
bool Salvager::FreeForStructure(uint32_t sector) const {
  return Usable(sector) ? owner_[sector] == kNobody : InFile(sector) && !beyond_.count(sector);
}

void Salvager::TakeForStructure(uint32_t sector) {
  if (Usable(sector)) {
    owner_[sector] = kStructure;
  } else {
    beyond_.insert(sector);
  }
}

std::string Salvager::NotFree(uint32_t sector) const {
  if (!InFile(sector)) return IdText(sector) + (sector <= kMaxRegSect ? ", which is not in the file" : "");
  return "sector " + std::to_string(sector) + ", which is taken (a loop or a shared sector)";
}

std::vector<uint8_t> Salvager::ReadSector(uint32_t sector) const {
  std::vector<uint8_t> buf(ssize_);
  src_->Read(Offset(sector), buf.data(), ssize_);
  return buf;
}

void Salvager::ReadHeader() {
  if (src_->size < 512) Hopeless("the file is shorter than its header");
  uint8_t h[512];
  src_->Read(0, h, sizeof h);
  const uint16_t major = Load16(h + kHdrMajorVersion), shift = Load16(h + kHdrSectorShift);
  if (shift == 9 || shift == 12) {
    shift_ = shift;
  } else if (major == 3 || major == 4) {
    shift_ = major == 3 ? 9 : 12;
    Note("header: the sector size is unreadable; taken from the format version");
  } else {
    Hopeless("neither the sector size nor the format version can be read");
  }
  ssize_ = 1u << shift_;
  per_ = ssize_ / 4;
  out_.major = shift_ == 9 ? 3 : 4;
  src_->shift = shift_;
  sectors_ = src_->size <= ssize_ ? 0 : Units(src_->size - ssize_, ssize_);
  sectors_ = std::min<uint64_t>(sectors_, uint64_t{kMaxRegSect} + 1);
  fat_count_ = Load32(h + kHdrFatSectors);
  dir_start_ = Load32(h + kHdrFirstDir);
  minifat_start_ = Load32(h + kHdrFirstMiniFat);
  difat_start_ = Load32(h + kHdrFirstDifat);
  difat_count_ = Load32(h + kHdrDifatSectors);
  for (int i = 0; i < int(kHeaderDifatEntries); ++i) difat_.push_back(Load32(h + kHdrDifat + 4 * i));
}

// Reads the DIFAT and the FAT sectors it lists. Only then is owner_ sized, by the sectors the
// FAT describes: a sparse file of any length costs what its FAT holds.
void Salvager::ReadFat() {
  std::set<uint32_t> taken;  // DIFAT and FAT sectors
  uint32_t cur = difat_start_;
  for (uint32_t n = 0; n < difat_count_ && cur != kEndOfChain; ++n) {
    if (!InFile(cur) || taken.count(cur)) {
      Note("DIFAT: its chain breaks at " + IdText(cur) + "; FAT sectors it lists past there are lost");
      break;
    }
    taken.insert(cur);
    std::vector<uint8_t> buf = ReadSector(cur);
    for (uint32_t i = 0; i + 1 < per_; ++i) difat_.push_back(Load32(buf.data() + 4 * i));
    cur = Load32(buf.data() + 4 * (per_ - 1));
  }
  const uint64_t covering = (sectors_ + per_ - 1) / per_;  // FAT sectors the file's sectors need
  const size_t nfat = size_t(std::min<uint64_t>({fat_count_, difat_.size(), covering}));
  fat_.assign(nfat * per_, kUnknown);
  size_t unreadable = 0;
  for (size_t i = 0; i < nfat; ++i) {
    const uint32_t id = difat_[i];
    if (!InFile(id) || taken.count(id)) {
      ++unreadable;
      continue;
    }
    taken.insert(id);
    std::vector<uint8_t> buf = ReadSector(id);
    for (uint32_t j = 0; j < per_; ++j) fat_[i * per_ + j] = Load32(buf.data() + 4 * j);
  }
  if (unreadable > 0) {
    Note("FAT: " + std::to_string(unreadable) + " of its sectors cannot be found; chains through them are lost");
  }
  owner_.assign(size_t(std::min<uint64_t>(fat_.size(), sectors_)), kNobody);
  for (uint32_t t : taken) {
    if (Usable(t)) owner_[t] = kStructure;
  }
}

// Follows a structure's chain as far as it is sound, claiming it; why says where it broke.
std::vector<uint32_t> Salvager::WalkStructure(uint32_t start, std::string* why) {
  std::vector<uint32_t> chain;
  for (uint32_t cur = start; cur != kEndOfChain; cur = Next(cur)) {
    if (!FreeForStructure(cur)) {
      *why = "its chain reaches " + NotFree(cur);
      break;
    }
    if (stream_starts_.count(cur)) {
      *why = "its chain reaches sector " + std::to_string(cur) + ", where a stream starts";
      break;
    }
    TakeForStructure(cur);
    chain.push_back(cur);
  }
  return chain;
}

}  // namespace persist_cli::salvaging

/*
 * Rebuilds the FAT in memory and then follows chains through it. Load collects the FAT sectors'
 * locations from the header and the DIFAT chain and copies those sectors into fat_; it must run
 * before CheckMarks and Walk, which read that table. Each sector accepted on the way is claimed in
 * owners_, and that shared record is how loops and sectors claimed twice are noticed. Damage is
 * reported and whatever was gathered stays in use, while a failed read ends the loading.
 */
#include "checker/fat.h"

#include <algorithm>
#include <utility>

#include "checker/layout.h"
#include "checker/text.h"

namespace cfb::checker {

void FatTable::Load() {
  std::vector<uint8_t> buf(geo_.sector_size);
  difat_ = geo_.header_difat;
  if (!WalkDifat(&buf)) return;
  LoadFatSectors(CountFatSectors(), &buf);
}

std::string FatTable::BadId(uint32_t id) const {
  // Marker values lie above any sector number, so they are tested first to be shown by name.
  if (id > kMaxRegSect) return SectorName(id);
  if (id >= geo_.sectors) {
    // The signed cast lets a file without sectors print -1 instead of wrapping around.
    return Format("sector %u, beyond the file's last sector %lld", id, static_cast<long long>(geo_.sectors) - 1);
  }
  return std::string();
}

bool FatTable::WalkDifat(std::vector<uint8_t>* buf) {
  if (geo_.difat_count == 0) {
    if (geo_.difat_start != kEndOfChain) {
      out_->Problem("DIFAT: no DIFAT sectors, but the first DIFAT sector is " + SectorName(geo_.difat_start) +
                    " instead of ENDOFCHAIN");
    }
    return true;
  }
  uint32_t cur = geo_.difat_start;
  uint32_t prev = kNoStream;
  // The second bound keeps a huge count in the header from setting the length of the walk.
  for (uint64_t n = 0; n < geo_.difat_count && n < geo_.sectors; ++n) {
    std::string problem = DifatLinkProblem(n, prev, cur);
    if (!problem.empty()) {
      out_->Problem(std::move(problem));
      // True despite the problem: the entries read so far still lead to FAT sectors. False is kept
      // for a failed read.
      return true;
    }
    owners_.Set(cur, kOwnerDifat);
    difat_sectors_.push_back(cur);
    prev = cur;
    if (!ReadDifatSector(cur, buf, &cur)) return false;
  }
  // Only a walk that reached the claimed count can tell whether its last link ends the chain.
  if (difat_sectors_.size() == geo_.difat_count && cur != kEndOfChain) CheckDifatEnd(prev, cur);
  return true;
}

std::string FatTable::DifatLinkProblem(uint64_t n, uint32_t prev, uint32_t cur) const {
  if (cur == kEndOfChain) {
    return Format("DIFAT: the chain ends after %llu sectors, the header claims %u", static_cast<unsigned long long>(n),
                  geo_.difat_count);
  }
  std::string bad = BadId(cur);
  if (!bad.empty()) {
    std::string where = prev == kNoStream ? "the first DIFAT sector is " : Format("DIFAT sector %u links to ", prev);
    return "DIFAT: " + where + bad;
  }
  // The first sector cannot match, as nothing is claimed yet, so prev is a real sector in this
  // message.
  if (owners_.Get(cur) == kOwnerDifat) {
    return Format("DIFAT: the chain loops: DIFAT sector %u links back to sector %u", prev, cur);
  }
  return std::string();
}

// Appends the sector's DIFAT entries; *next is its link to the next DIFAT sector.
bool FatTable::ReadDifatSector(uint32_t id, std::vector<uint8_t>* buf, uint32_t* next) {
  if (!ReadSector(src_, geo_, id, buf->data())) return false;
  const uint8_t* p = buf->data();
  // The last slot is the link, not an entry: with 128 slots, 127 are entries and the link is at
  // byte 508.
  for (uint32_t i = 0; i + 1 < geo_.per_sector; ++i) difat_.push_back(Le32(p + 4 * i));
  *next = Le32(p + 4 * (geo_.per_sector - 1));
  return true;
}

// The last DIFAT sector the header counts links on instead of ending the chain.
void FatTable::CheckDifatEnd(uint32_t prev, uint32_t cur) {
  // The range test comes first so that a marker or an id outside the file is not looked up as an
  // owner.
  if (cur < geo_.sectors && owners_.Get(cur) == kOwnerDifat) {
    out_->Problem(Format("DIFAT: the chain loops: the last DIFAT sector %u links back to sector %u", prev, cur));
  } else {
    out_->Problem(
        Format("DIFAT: the last DIFAT sector %u links to %s instead of ENDOFCHAIN", prev, SectorName(cur).c_str()));
  }
}

size_t FatTable::CountFatSectors() {
  // Takes the smaller of claim and supply. With 2 claimed and 109 entries, indices 2 to 108 must
  // be FREESECT.
  size_t count = std::min<size_t>(geo_.fat_count, difat_.size());
  if (geo_.fat_count > difat_.size()) {
    out_->Problem(
        Format("DIFAT: %u FAT sectors claimed, the DIFAT holds only %zu entries", geo_.fat_count, difat_.size()));
  }
  std::vector<uint32_t> unused_not_free;
  for (size_t i = count; i < difat_.size(); ++i) {
    if (difat_[i] != kFreeSect) unused_not_free.push_back(static_cast<uint32_t>(i));
  }
  if (!unused_not_free.empty()) {
    out_->Warning("DIFAT: " + Subject("entry", unused_not_free, "", "") +
                  Format(", past the %zu FAT sectors, ", count) + (unused_not_free.size() == 1 ? "is" : "are") +
                  " not FREESECT");
  }
  return count;
}

bool FatTable::LoadFatSectors(size_t count, std::vector<uint8_t>* buf) {
  // Filled with FREESECT so that a skipped FAT sector leaves a free range and the later ones keep
  // their place. With 128 entries per sector, losing FAT sector 1 leaves 128 to 255 free, and FAT
  // sector 2 still starts at 256.
  fat_.assign(count * geo_.per_sector, kFreeSect);
  for (size_t i = 0; i < count; ++i) {
    uint32_t id = difat_[i];
    std::string bad = BadId(id);
    if (!bad.empty()) {
      out_->Problem(Format("DIFAT: entry %zu, the location of FAT sector %zu, is ", i, i) + bad);
      continue;
    }
    uint32_t owner = owners_.Get(id);
    if (owner != kOwnerNone) {
      out_->Problem(Format("DIFAT: FAT sector %zu is sector %u, which is already ", i, id) +
                    (owner == kOwnerFat ? std::string("a FAT sector") : "used by " + OwnerName(owner, paths_)));
      continue;
    }
    owners_.Set(id, kOwnerFat);
    fat_sectors_.push_back(id);
    if (!ReadSector(src_, geo_, id, buf->data())) return false;
    for (uint32_t j = 0; j < geo_.per_sector; ++j) fat_[i * geo_.per_sector + j] = Le32(buf->data() + 4 * j);
  }
  return true;
}

void FatTable::CheckMarks() {
  CheckMark(fat_sectors_, kFatSect, "FAT", "FATSECT");
  CheckMark(difat_sectors_, kDifSect, "DIFAT", "DIFSECT");
}

void FatTable::CheckMark(const std::vector<uint32_t>& ids, uint32_t mark, const char* what, const char* name) {
  for (uint32_t id : ids) {
    // A sector the FAT does not cover has no mark to compare and is passed over.
    if (id < fat_.size() && fat_[id] != mark) {
      out_->Problem(Format("FAT: %s sector %u is marked %s, must be %s", what, id, SectorName(fat_[id]).c_str(), name));
    }
  }
}

// Returns the sectors claimed up to the first bad link, with complete set only when ENDOFCHAIN was
// met. A start of ENDOFCHAIN gives an empty, complete chain. Claims made before a bad link stay.
Chain FatTable::Walk(uint32_t start, uint32_t owner, const std::string& what) {
  Chain chain;
  uint32_t cur = start;
  uint32_t prev = kNoStream;
  while (cur != kEndOfChain) {
    std::string problem = LinkProblem(prev, cur, owner);
    if (!problem.empty()) {
      out_->Problem(what + problem);
      return chain;
    }
    owners_.Set(cur, owner);
    chain.sectors.push_back(cur);
    prev = cur;
    // In range, because LinkProblem has already refused any id past the table.
    cur = fat_[cur];
  }
  chain.complete = true;
  return chain;
}

// Why the chain of owner cannot go on from prev to cur, or empty when it can.
std::string FatTable::LinkProblem(uint32_t prev, uint32_t cur, uint32_t owner) const {
  std::string where = prev == kNoStream ? ": the first sector is " : Format(": sector %u links to ", prev);
  std::string bad = BadId(cur);
  if (!bad.empty()) return where + bad;
  // An id can lie inside the file and still be past the table when FAT sectors are too few.
  if (cur >= fat_.size()) return where + Format("sector %u, which the FAT does not cover", cur);
  uint32_t held = owners_.Get(cur);
  // Meeting the same owner counts as a loop, so each chain needs an owner value of its own and can
  // be walked only once.
  if (held == owner) return Format(": the chain loops: sector %u links back to sector %u", prev, cur);
  if (held != kOwnerNone) return where + Format("sector %u, which belongs to ", cur) + OwnerName(held, paths_);
  return std::string();
}

}  // namespace cfb::checker

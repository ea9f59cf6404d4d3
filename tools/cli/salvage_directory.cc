// The directory as far as its chain holds, and its lost rest when exactly one unclaimed chain reads
// as directory entries.
#include <set>

#include "salvager.h"

namespace persist_cli::salvaging {

// A sector that can hold directory entries: at least one well-formed entry in use, or none in
// use at all. A stream's bytes almost never pass; a stream of zeros does, so the directory's
// walk also stops at the first sector of a stream it has read the entry of.
bool Salvager::LooksLikeDirectory(const std::vector<uint8_t>& buf) const {
  bool used = false, all_unused = true;
  for (size_t at = 0; at + kDirEntrySize <= buf.size(); at += kDirEntrySize) {
    const uint8_t* e = buf.data() + at;
    const uint8_t type = e[kEntryType];
    all_unused &= type == 0;
    if (type != kStorage && type != kStream && type != kRoot) continue;
    const uint16_t length = Load16(e + kEntryNameBytes);
    if (length < 2 || length > 64 || length % 2 != 0 || Load16(e + length - 2) != 0 || e[kEntryColor] > 1) continue;
    bool inner_zero = false;
    for (int k = 0; k + 1 < length / 2; ++k) inner_zero |= Load16(e + 2 * k) == 0;
    if (!inner_zero) used = true;
  }
  return used || all_unused;
}

// The directory's chain, claimed, from start on; why says where it broke.
void Salvager::WalkDirectory(uint32_t start, std::string* why, std::vector<uint32_t>* chain) {
  for (uint32_t cur = start; cur != kEndOfChain; cur = Next(cur)) {
    if (!FreeForStructure(cur)) {
      *why = "its chain reaches " + NotFree(cur);
      return;
    }
    if (stream_starts_.count(cur)) {
      *why = "its chain reaches sector " + std::to_string(cur) + ", where a stream it lists starts";
      return;
    }
    std::vector<uint8_t> buf = ReadSector(cur);
    if (!chain->empty() && !LooksLikeDirectory(buf)) {
      *why = "its chain reaches sector " + std::to_string(cur) + ", which holds no directory entries";
      return;
    }
    TakeForStructure(cur);
    chain->push_back(cur);
    dir_.insert(dir_.end(), buf.begin(), buf.end());
    for (size_t at = 0; at + kDirEntrySize <= buf.size(); at += kDirEntrySize) {
      const uint8_t* e = buf.data() + at;
      const bool big = e[kEntryType] == kStream && SizeOf(e) >= kMiniStreamCutoff;
      if (big || e[kEntryType] == kRoot) stream_starts_.insert(Load32(e + kEntryStart));
    }
  }
}

// Some entry's link names an entry past the directory's end: the directory lost sectors.
bool Salvager::LinksPastEnd() const {
  const uint32_t n = uint32_t(dir_.size() / kDirEntrySize);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t type = E(i)[kEntryType];
    if (type != kStorage && type != kStream && type != kRoot) continue;
    for (uint32_t l : {Left(i), Right(i), Child(i)}) {
      if (l != kNoStream && l >= n && InFileReach(l)) return true;
    }
  }
  return false;
}

// Where the directory's chain broke, its rest is a chain no FAT link and no entry leads to.
// Returns the one such chain of unclaimed sectors that reads as directory entries, holding no
// second root entry, or nothing when there is none or (*several) more than one. A candidate that
// another candidate's entry names as a large stream's first sector is that stream's data (a copy
// of directory entries, say), not the rest.
std::vector<uint32_t> Salvager::FindDirectoryRest(bool* several) {
  // Only sectors of the file can lead anywhere: the FAT's last sector may hold stray values for
  // sectors past the file's end, and no chain passes through those.
  std::vector<uint8_t> led_to(owner_.size(), 0);
  for (uint32_t s = 0; s < owner_.size(); ++s) {
    if (fat_[s] < led_to.size()) led_to[fat_[s]] = 1;
  }
  struct Candidate {
    std::vector<uint32_t> chain;
    std::set<uint32_t> starts;  // first sectors of the large streams its entries list
  };
  constexpr size_t kMostCandidates = 8;
  std::vector<Candidate> found;
  for (uint32_t s = 0; s < owner_.size() && found.size() < kMostCandidates; ++s) {
    if (owner_[s] != kNobody || led_to[s] || stream_starts_.count(s) || s == minifat_start_) continue;
    if (fat_[s] != kEndOfChain && !Usable(fat_[s])) continue;  // free, or not a chain
    Candidate c;
    std::set<uint32_t> seen;
    bool sound = true, used = false;
    for (uint32_t cur = s; cur != kEndOfChain && sound; cur = Next(cur)) {
      sound = Usable(cur) && owner_[cur] == kNobody && seen.insert(cur).second;
      if (!sound) break;
      std::vector<uint8_t> buf = ReadSector(cur);
      sound = LooksLikeDirectory(buf);
      for (size_t at = 0; at + kDirEntrySize <= buf.size(); at += kDirEntrySize) {
        const uint8_t* e = buf.data() + at;
        used |= e[kEntryType] != 0;
        // Only entry 0 is the root: a rest that holds another is some stream's copy of a directory.
        sound &= e[kEntryType] != kRoot;
        if (e[kEntryType] == kStream && SizeOf(e) >= kMiniStreamCutoff) c.starts.insert(Load32(e + kEntryStart));
      }
      c.chain.push_back(cur);
    }
    if (!sound || !used) continue;
    found.push_back(std::move(c));
  }
  std::vector<const Candidate*> left;
  for (const Candidate& c : found) {
    bool data = false;
    for (const Candidate& other : found) data |= &other != &c && other.starts.count(c.chain[0]) > 0;
    if (!data) left.push_back(&c);
  }
  *several = left.size() > 1 || (left.empty() && !found.empty());
  return left.size() == 1 ? left[0]->chain : std::vector<uint32_t>();
}

void Salvager::ReadDirectory() {
  std::string why;
  std::vector<uint32_t> chain;
  WalkDirectory(dir_start_, &why, &chain);
  if (chain.empty()) Hopeless("the directory cannot be found (" + (why.empty() ? "no directory sector" : why) + ")");
  // A broken chain, or one that ends before entries it links to: look for the rest once.
  if (!why.empty() || LinksPastEnd()) {
    const size_t sound = chain.size();
    bool several = false;
    std::vector<uint32_t> rest = FindDirectoryRest(&several);
    if (!rest.empty()) {
      for (uint32_t s : rest) {
        owner_[s] = kStructure;
        std::vector<uint8_t> buf = ReadSector(s);
        dir_.insert(dir_.end(), buf.begin(), buf.end());
      }
      Note("directory: " + (why.empty() ? std::string("its chain ends early") : why) + " after " +
           std::to_string(sound) + " sectors; its other " + std::to_string(rest.size()) +
           " were found as the one unclaimed chain that reads as directory entries");
    } else {
      // Some sectors are gone, or cannot be told apart, or a chain that ended well has links past
      // its end that no sector answers: whether those links are bad or name entries whose sectors
      // were lost, the file cannot tell, so the list of what is lost cannot be called complete.
      out_.complete = false;
      Note("directory: " + (why.empty() ? std::string("its chain ends before entries it links to") : why) +
           "; entries past its " + std::to_string(sound) + " sound sectors are lost, and no element can name them");
    }
  }
  entries_ = uint32_t(dir_.size() / kDirEntrySize);
  item_of_.assign(entries_, -1);
}

// Version 3 sizes are 32 bits: the high half is ignored, as the engine and the checker do.
uint64_t Salvager::SizeOf(const uint8_t* e) const {
  const uint64_t size = Load64(e + kEntrySize);
  return out_.major == 3 ? (size & 0xFFFFFFFF) : size;
}

// The name up to its terminator; false when there is none within 32 units.
bool Salvager::Name(uint32_t i, std::u16string* name) const {
  name->clear();
  for (int k = 0; k < 32; ++k) {
    char16_t unit = Load16(E(i) + 2 * k);
    if (unit == 0) return true;
    *name += unit;
  }
  return false;
}

}  // namespace persist_cli::salvaging

/*
 * Reads the directory chain into one contiguous buffer, so an entry id is an index into it, and
 * builds names and paths for messages. Name and Describe index unchecked: they need a successful
 * Load and an id below count().
 */
#include "checker/entries.h"

#include "checker/printable.h"
#include "checker/text.h"

namespace cfb::checker {

bool Entries::Load(FatTable* fat) {
  Chain chain = fat->Walk(geo_.dir_start, kOwnerDirectory, "directory");
  sectors_ = chain.sectors.size();
  if (geo_.major != 3 && geo_.dir_count != sectors_) {
    out_->Warning(Format("header: %u directory sectors claimed, the directory chain holds %zu", geo_.dir_count,
                         chain.sectors.size()));
  }
  if (chain.sectors.empty()) {
    out_->Problem("directory: no directory sector, so no root entry");
    return false;
  }
  bytes_.resize(chain.sectors.size() * geo_.sector_size);
  // Chain order, not sector number, places the bytes: with 512-byte sectors, chain 5, 2 puts
  // sector 5 at offset 0 and sector 2 at 512.
  for (size_t i = 0; i < chain.sectors.size(); ++i) {
    if (!ReadSector(src_, geo_, chain.sectors[i], bytes_.data() + i * geo_.sector_size)) return false;
  }
  count_ = static_cast<uint32_t>(bytes_.size() / kEntrySize);
  parent_.assign(count_, kNoStream);
  reached_.assign(count_, 0);
  return true;
}

std::u16string Entries::Name(uint32_t i) const {
  const uint8_t* p = Bytes(i);
  std::u16string name;
  for (int k = 0; k < 32; ++k) {
    char16_t unit = Le16(p + 2 * k);
    if (unit == 0) break;
    name += unit;
  }
  return name;
}

std::string Entries::Path(uint32_t i) const {
  if (i == 0) return "/";
  // Parents form a tree: each entry is reached once, from a storage reached before it.
  std::vector<std::string> parts;
  // An unreached entry's parent is kNoStream, which ends the climb, leaving just its own name.
  // Parts gather leaf first: "b", then "a", gives "/a/b".
  for (uint32_t n = 0; i != 0 && i < count_ && n < count_; ++n) {
    parts.push_back(Printable(Name(i)));
    i = parent_[i];
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path.append("/").append(*it);
  return path;
}

std::string Entries::Describe(uint32_t i) const { return Format("entry %u ('", i) + Printable(Name(i)) + "')"; }

}  // namespace cfb::checker

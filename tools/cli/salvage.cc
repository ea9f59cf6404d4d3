#include "salvage.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>

#include "cfb/name.h"
#include "common.h"
#include "files.h"
#include "raw_format.h"

namespace persist_cli {

namespace {

using namespace raw;

constexpr uint32_t kUnknown = 0xFFFFFFFB;  // a FAT entry whose FAT sector cannot be read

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

// Owners of sectors and mini sectors.
enum : uint32_t { kNobody = 0, kStructure = 1, kFirstEntry = 2 };

// What the readers of kept streams share: the open file and the sector size.
struct Source {
  cfb::File* file;
  uint64_t size;
  uint32_t shift;
  // Bytes past the file's end read as zero: a short last sector counts, zero-padded.
  void Read(uint64_t offset, uint8_t* buf, size_t n) const {
    if (offset >= size) {
      std::memset(buf, 0, n);
      return;
    }
    if (n > size - offset) {
      std::memset(buf + (size - offset), 0, n - size_t(size - offset));
      n = size_t(size - offset);
    }
    for (size_t done = 0; done < n;) {
      size_t got = 0;
      cfb::Status s = file->ReadAt(offset + done, buf + done, n - done, &got);
      if (!s.ok()) throw std::runtime_error("reading the original: " + Explain(s));
      if (got == 0) throw std::runtime_error("reading the original: it ends early");
      done += got;
    }
  }
};

class Salvager {
 public:
  Salvager(cfb::File* file, const std::string& shown) : shown_(shown) {
    src_ = std::make_shared<Source>();
    src_->file = file;
    cfb::Status s = file->Size(&src_->size);
    if (!s.ok()) ThrowStatus(shown, s);
  }

  Salvage Run() {
    ReadHeader();
    ReadFat();
    ReadDirectory();
    ReadMini();
    WalkTree();
    ClaimStreams();
    Build();
    return std::move(out_);
  }

 private:
  [[noreturn]] void Hopeless(const std::string& why) {
    throw CliError(kExitDamaged, shown_ + ": damaged beyond repair: " + why + "; nothing can be salvaged");
  }
  void Note(std::string line) { out_.notes.push_back(std::move(line)); }

  uint64_t Offset(uint32_t sector) const { return (uint64_t(sector) + 1) << shift_; }
  // A sector's first byte lies in the file (a short last one reads zero-padded).
  bool InFile(uint32_t sector) const { return sector < sectors_; }
  // A sector a chain may hold: in the file, with its FAT entry known (owner_ covers exactly those).
  bool Usable(uint32_t sector) const { return sector < owner_.size(); }
  // A structure may also end in a sector of the file the FAT does not describe (its chain cannot
  // go on from there); those few are kept in beyond_.
  bool FreeForStructure(uint32_t sector) const {
    return Usable(sector) ? owner_[sector] == kNobody : InFile(sector) && !beyond_.count(sector);
  }
  void TakeForStructure(uint32_t sector) {
    if (Usable(sector)) {
      owner_[sector] = kStructure;
    } else {
      beyond_.insert(sector);
    }
  }
  std::string NotFree(uint32_t sector) const {
    if (!InFile(sector)) return IdText(sector) + (sector <= kMaxRegSect ? ", which is not in the file" : "");
    return "sector " + std::to_string(sector) + ", which is taken (a loop or a shared sector)";
  }
  std::vector<uint8_t> ReadSector(uint32_t sector) const {
    std::vector<uint8_t> buf(ssize_);
    src_->Read(Offset(sector), buf.data(), ssize_);
    return buf;
  }

  void ReadHeader() {
    if (src_->size < 512) Hopeless("the file is shorter than its header");
    uint8_t h[512];
    src_->Read(0, h, sizeof h);
    const uint16_t major = Le16(h + kHdrMajorVersion), shift = Le16(h + kHdrSectorShift);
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
    sectors_ = src_->size <= ssize_ ? 0 : UnitsFor(src_->size - ssize_, ssize_);
    sectors_ = std::min<uint64_t>(sectors_, uint64_t{kMaxRegSect} + 1);
    fat_count_ = Le32(h + kHdrFatSectors);
    dir_start_ = Le32(h + kHdrFirstDir);
    minifat_start_ = Le32(h + kHdrFirstMiniFat);
    difat_start_ = Le32(h + kHdrFirstDifat);
    difat_count_ = Le32(h + kHdrDifatSectors);
    for (int i = 0; i < int(kHeaderDifatEntries); ++i) difat_.push_back(Le32(h + kHdrDifat + 4 * i));
  }

  // Reads the DIFAT and the FAT sectors it lists. Only then is owner_ sized, by the sectors the
  // FAT describes: a sparse file of any length costs what its FAT holds.
  void ReadFat() {
    std::set<uint32_t> taken;  // DIFAT and FAT sectors
    uint32_t cur = difat_start_;
    for (uint32_t n = 0; n < difat_count_ && cur != kEndOfChain; ++n) {
      if (!InFile(cur) || taken.count(cur)) {
        Note("DIFAT: its chain breaks at " + IdText(cur) + "; FAT sectors it lists past there are lost");
        break;
      }
      taken.insert(cur);
      std::vector<uint8_t> buf = ReadSector(cur);
      for (uint32_t i = 0; i + 1 < per_; ++i) difat_.push_back(Le32(buf.data() + 4 * i));
      cur = Le32(buf.data() + 4 * (per_ - 1));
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
      for (uint32_t j = 0; j < per_; ++j) fat_[i * per_ + j] = Le32(buf.data() + 4 * j);
    }
    if (unreadable > 0) {
      Note("FAT: " + std::to_string(unreadable) + " of its sectors cannot be found; chains through them are lost");
    }
    owner_.assign(size_t(std::min<uint64_t>(fat_.size(), sectors_)), kNobody);
    for (uint32_t t : taken) {
      if (Usable(t)) owner_[t] = kStructure;
    }
  }

  uint32_t Next(uint32_t sector) const { return sector < fat_.size() ? fat_[sector] : kUnknown; }

  // Follows a structure's chain as far as it is sound, claiming it; why says where it broke.
  std::vector<uint32_t> WalkStructure(uint32_t start, std::string* why) {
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

  // A sector that can hold directory entries: at least one well-formed entry in use, or none in
  // use at all. A stream's bytes almost never pass; a stream of zeros does, so the directory's
  // walk also stops at the first sector of a stream it has read the entry of.
  bool LooksLikeDirectory(const std::vector<uint8_t>& buf) const {
    bool used = false, all_unused = true;
    for (size_t at = 0; at + kEntrySize <= buf.size(); at += kEntrySize) {
      const uint8_t* e = buf.data() + at;
      const uint8_t type = e[kEntType];
      all_unused &= type == 0;
      if (type != kStorage && type != kStream && type != kRoot) continue;
      const uint16_t length = Le16(e + kEntNameLength);
      if (length < 2 || length > 64 || length % 2 != 0 || Le16(e + length - 2) != 0 || e[kEntColor] > 1) continue;
      bool inner_zero = false;
      for (int k = 0; k + 1 < length / 2; ++k) inner_zero |= Le16(e + 2 * k) == 0;
      if (!inner_zero) used = true;
    }
    return used || all_unused;
  }

  // The directory's chain, claimed, from start on; why says where it broke.
  void WalkDirectory(uint32_t start, std::string* why, std::vector<uint32_t>* chain) {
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
      for (size_t at = 0; at + kEntrySize <= buf.size(); at += kEntrySize) {
        const uint8_t* e = buf.data() + at;
        if (e[kEntType] == kStream && Le64(e + kEntStreamSize) >= kMiniStreamCutoff) stream_starts_.insert(Le32(e + kEntStart));
        if (e[kEntType] == kRoot) stream_starts_.insert(Le32(e + kEntStart));
      }
    }
  }

  // Some entry's link names an entry past the directory's end: the directory lost sectors.
  bool LinksPastEnd() const {
    const uint32_t n = uint32_t(dir_.size() / kEntrySize);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t type = E(i)[kEntType];
      if (type != kStorage && type != kStream && type != kRoot) continue;
      for (uint32_t l : {Left(i), Right(i), Child(i)}) {
        if (l != kNoStream && l >= n && l <= kMaxRegSect) return true;
      }
    }
    return false;
  }

  // Where the directory's chain broke, its rest is a chain no FAT link and no entry leads to.
  // Returns the one such chain of unclaimed sectors that reads as directory entries, or nothing
  // when there is none or (*several) more than one.
  std::vector<uint32_t> FindDirectoryRest(bool* several) {
    std::vector<uint8_t> led_to(owner_.size(), 0);
    for (uint32_t v : fat_) {
      if (v < led_to.size()) led_to[v] = 1;
    }
    std::vector<uint32_t> found;
    int candidates = 0;
    for (uint32_t s = 0; s < owner_.size() && candidates < 2; ++s) {
      if (owner_[s] != kNobody || led_to[s] || stream_starts_.count(s) || s == minifat_start_) continue;
      if (fat_[s] != kEndOfChain && !Usable(fat_[s])) continue;  // free, or not a chain
      std::vector<uint32_t> chain;
      std::set<uint32_t> seen;
      bool sound = true, used = false;
      for (uint32_t cur = s; cur != kEndOfChain && sound; cur = Next(cur)) {
        sound = Usable(cur) && owner_[cur] == kNobody && seen.insert(cur).second;
        if (!sound) break;
        std::vector<uint8_t> buf = ReadSector(cur);
        sound = LooksLikeDirectory(buf);
        for (size_t at = kEntType; at < buf.size(); at += kEntrySize) used |= buf[at] != 0;
        chain.push_back(cur);
      }
      if (!sound || !used) continue;
      ++candidates;
      found = std::move(chain);
    }
    *several = candidates > 1;
    return candidates == 1 ? found : std::vector<uint32_t>();
  }

  void ReadDirectory() {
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
      } else if (!why.empty() || several) {
        // Some sectors are gone for sure (or cannot be told apart): links past the end name lost
        // entries. A chain that ended well with nothing to continue it has bad links instead.
        out_.complete = false;
        Note("directory: " + (why.empty() ? std::string("its chain ends before entries it links to") : why) +
             "; entries past its " + std::to_string(sound) + " sound sectors are lost, and no element can name them");
      }
    }
    entries_ = uint32_t(dir_.size() / kEntrySize);
    item_of_.assign(entries_, -1);
  }

  const uint8_t* E(uint32_t i) const { return dir_.data() + size_t(i) * kEntrySize; }
  uint8_t Type(uint32_t i) const { return E(i)[kEntType]; }
  uint32_t Left(uint32_t i) const { return Le32(E(i) + kEntLeft); }
  uint32_t Right(uint32_t i) const { return Le32(E(i) + kEntRight); }
  uint32_t Child(uint32_t i) const { return Le32(E(i) + kEntChild); }
  uint32_t Start(uint32_t i) const { return Le32(E(i) + kEntStart); }
  uint64_t Size(uint32_t i) const {
    uint64_t size = Le64(E(i) + kEntStreamSize);
    return out_.major == 3 ? (size & 0xFFFFFFFF) : size;
  }
  // The name up to its terminator; false when there is none within 32 units.
  bool Name(uint32_t i, std::u16string* name) const {
    name->clear();
    for (int k = 0; k < 32; ++k) {
      char16_t unit = Le16(E(i) + 2 * k);
      if (unit == 0) return true;
      *name += unit;
    }
    return false;
  }

  void ReadMini() {
    if (Type(0) != kRoot) {
      Note("directory: entry 0 is not the root entry; the mini stream, and so every stream below 4096 bytes, is lost");
      return;
    }
    std::string why;
    std::vector<uint32_t> chain = WalkStructure(minifat_start_, &why);
    if (!why.empty()) Note("mini FAT: " + why + "; mini sectors past what it covers are lost");
    for (uint32_t s : chain) {
      std::vector<uint8_t> buf = ReadSector(s);
      for (uint32_t j = 0; j < per_; ++j) minifat_.push_back(Le32(buf.data() + 4 * j));
    }
    const uint64_t size = Size(0);
    const uint64_t need = UnitsFor(size, ssize_);
    why.clear();
    std::vector<uint32_t> stream;
    uint32_t cur = Start(0);
    while (stream.size() < need && cur != kEndOfChain) {
      if (!FreeForStructure(cur) || (!stream.empty() && stream_starts_.count(cur))) {
        why = "its chain breaks at " + IdText(cur);
        break;
      }
      TakeForStructure(cur);
      stream.push_back(cur);
      cur = Next(cur);
    }
    if (stream.size() < need) {
      Note("mini stream: " + (why.empty() ? "its chain is shorter than its size" : why) +
           "; mini sectors past its " + std::to_string(stream.size()) + " sound sectors are lost");
    }
    ministream_ = std::make_shared<std::vector<uint32_t>>(std::move(stream));
    const uint64_t present = std::min<uint64_t>(ministream_->size() * (ssize_ / kMiniSectorSize), UnitsFor(size, kMiniSectorSize));
    mini_owner_.assign(size_t(std::min<uint64_t>(present, minifat_.size())), kNobody);
  }

  // --- the tree ------------------------------------------------------------------------------

  struct Item {
    Item(uint32_t e, int p, bool s) : entry(e), parent(p), storage(s) {}
    uint32_t entry;
    int parent;  // item index; -1 for the root's children
    std::string path;
    bool storage;
    std::u16string name;
    bool kept = true;
    std::string why;
    std::shared_ptr<std::vector<uint32_t>> chain;  // streams: sectors or mini sectors
    bool mini = false;
    bool placeholder = false;  // an entry not in the directory as found: only its number is known
  };

  std::string PathOf(int parent, const std::u16string& name) const {
    return (parent < 0 ? std::string() : items_[parent].path) + "/" + Utf16ToUtf8(name);
  }
  std::string Where(int storage) const { return storage < 0 ? "the root" : "'" + items_[storage].path + "'"; }

  // Walks the tree of children of entry `from` (a storage), as the children of item `parent`.
  using NameMap = std::map<std::u16string, int, bool (*)(const std::u16string&, const std::u16string&)>;
  static bool NameLess(const std::u16string& a, const std::u16string& b) { return cfb::CompareNames(a, b) < 0; }
  NameMap& NamesOf(int parent) { return names_.try_emplace(parent, NameLess).first->second; }

  // Which storage each entry belongs to, before anything is kept: every storage's tree is
  // walked and every link that reaches an entry is recorded with whether the entry's name fits
  // the order of the tree at that place. One storage reaching it, or one whose order it fits,
  // owns it; otherwise it is in doubt. A link back to the storage itself or to one above it is a
  // loop, not a second home.
  static constexpr uint32_t kNoOwner = 0xFFFFFFFF, kInDoubt = 0xFFFFFFFE;
  void DecideOwners() {
    owner_of_.assign(entries_, kNoOwner);
    if (Type(0) != kRoot && Type(0) != kStorage) return;
    struct Reach {
      uint32_t storage;
      bool fits;
    };
    std::map<uint32_t, std::vector<Reach>> reaches;
    std::vector<uint32_t> above(entries_, kNoOwner);  // the storage that first reached a storage
    std::vector<uint8_t> walked(entries_, 0);
    std::vector<uint32_t> storages{0};
    walked[0] = 1;
    for (size_t next = 0; next < storages.size(); ++next) {
      const uint32_t storage = storages[next];
      struct Node {
        uint32_t link, low, high;  // the names it must lie between (entries; kNoOwner: no bound)
      };
      std::vector<Node> nodes{{Child(storage), kNoOwner, kNoOwner}};
      std::set<uint32_t> seen;
      std::vector<uint32_t> here;  // entries this tree reaches that another had reached before
      bool cycle = false;          // the tree holds this storage or one above it
      while (!nodes.empty()) {
        const Node n = nodes.back();
        nodes.pop_back();
        const uint32_t l = n.link;
        if (l >= entries_ || l == 0 || (Type(l) != kStorage && Type(l) != kStream)) continue;
        if (l == storage || (Type(l) == kStorage && walked[l] && IsAbove(l, storage, above))) {
          cycle = true;
          continue;
        }
        if (!seen.insert(l).second) continue;
        std::u16string name, bound;
        Name(l, &name);
        bool fits = true;
        if (n.low != kNoOwner) fits &= Name(n.low, &bound) && cfb::CompareNames(bound, name) < 0;
        if (n.high != kNoOwner) fits &= Name(n.high, &bound) && cfb::CompareNames(name, bound) < 0;
        std::vector<Reach>& r = reaches[l];
        if (r.size() < 3) {  // a third reach changes no decision
          r.push_back({storage, fits});
          if (r.size() > 1) here.push_back(l);
        }
        nodes.push_back({Left(l), n.low, l});
        nodes.push_back({Right(l), l, n.high});
        if (Type(l) == kStorage && !walked[l]) {
          walked[l] = 1;
          above[l] = storage;
          storages.push_back(l);
        }
      }
      // A tree that leads back up is a loop: what it shares with trees above is theirs.
      if (cycle) {
        for (uint32_t l : here) reaches[l].pop_back();
      }
    }
    for (const auto& [entry, r] : reaches) {
      if (r.size() == 1) {
        owner_of_[entry] = r[0].storage;
        continue;
      }
      owner_of_[entry] = kInDoubt;
      int fitting = 0;
      for (const Reach& x : r) fitting += x.fits;
      for (const Reach& x : r) {
        if (fitting == 1 && x.fits) owner_of_[entry] = x.storage;
        doubt_[entry].push_back(x.storage);
      }
    }
  }

  // Storage s is target or lies below it, by the links that first reached each storage.
  static bool IsAbove(uint32_t target, uint32_t s, const std::vector<uint32_t>& above) {
    for (size_t steps = 0; s != kNoOwner && steps <= above.size(); ++steps, s = above[s]) {
      if (s == target) return true;
    }
    return false;
  }

  std::string StorageName(uint32_t entry) const {
    if (entry == 0) return "the root";
    const int item = entry < item_of_.size() ? item_of_[entry] : -1;
    if (item >= 0) return "'" + items_[item].path + "'";
    std::u16string name;
    Name(entry, &name);
    return "storage '" + Utf16ToUtf8(name) + "' (entry " + std::to_string(entry) + ")";
  }

  // Walks the tree of children of entry `from` (a storage), as the children of item `parent`;
  // with `first`, the tree that starts at that entry instead, whose top entries get `placed` as
  // their note.
  void WalkChildren(uint32_t from, int parent, bool lost, const std::string& lost_why, uint32_t first = kNoStream,
                    const std::string& placed = "") {
    struct Level {
      uint32_t from;
      int parent;
      bool lost;
      std::string why;
    };
    std::vector<Level> storages{{from, parent, lost, lost_why}};
    while (!storages.empty()) {
      Level level = std::move(storages.back());
      storages.pop_back();
      NameMap& names = NamesOf(level.parent);
      const bool top = first != kNoStream && level.from == from && level.parent == parent;
      std::vector<uint32_t> links{top ? first : Child(level.from)};
      while (!links.empty()) {
        const uint32_t link = links.back();
        links.pop_back();
        if (link == kNoStream) continue;
        const std::string here = Where(level.parent);
        if (link >= entries_) {
          broken_.insert(level.parent);
          if (!out_.complete && link <= kMaxRegSect) {
            LostPlaceholder(link, here);
          } else {
            Note("directory: a link in " + here + " points to entry " + std::to_string(link) +
                 ", which is not in the directory; what it held is lost");
          }
          continue;
        }
        if (owner_of_[link] == kInDoubt) {
          if (!reached_.count(link)) InDoubt(link, &links);
          continue;
        }
        if (owner_of_[link] != kNoOwner && owner_of_[link] != level.from) {
          broken_.insert(level.parent);
          Note("directory: a link in " + here + " points to entry " + std::to_string(link) + ", which belongs to " +
               StorageName(owner_of_[link]) + "; it stays there");
          continue;
        }
        if (reached_.count(link) || link == 0) {
          broken_.insert(level.parent);
          Note("directory: a link in " + here + " points back to entry " + std::to_string(link) + " (a loop)");
          continue;
        }
        const uint8_t type = Type(link);
        if (type != kStorage && type != kStream) {
          broken_.insert(level.parent);
          Note("directory: a link in " + here + " points to entry " + std::to_string(link) + " of type " +
               std::to_string(type) + "; what it held is lost");
          continue;
        }
        reached_.insert(link);
        links.push_back(Left(link));
        links.push_back(Right(link));
        Item item(link, level.parent, type == kStorage);
        const bool terminated = Name(link, &item.name);
        item.path = PathOf(level.parent, item.name);
        if (level.lost) {
          item.kept = false;
          item.why = level.why;
        } else if (!terminated || !cfb::IsValidName(item.name)) {
          item.kept = false;
          item.why = "its name is not a valid element name";
        } else if (names.count(item.name)) {
          item.kept = false;
          item.why = "another element of " + here + " has the same name (entry " +
                     std::to_string(items_[names[item.name]].entry) + ")";
        } else if (top) {
          item.why = placed;
        }
        const int index = int(items_.size());
        if (item.kept) names[item.name] = index;
        item_of_[link] = index;
        items_.push_back(std::move(item));
        if (type == kStorage) {
          const Item& it = items_.back();
          storages.push_back({link, index, !it.kept, it.kept ? std::string() : "its storage '" + it.path + "' is lost"});
        }
      }
    }
  }

  // An entry two storages reach, its name fitting both: lost, with its subtree; its siblings
  // are walked on, as each may be owned by one storage.
  void InDoubt(uint32_t link, std::vector<uint32_t>* links) {
    reached_.insert(link);
    links->push_back(Left(link));
    links->push_back(Right(link));
    Item item(link, -1, Type(link) == kStorage);
    Name(link, &item.name);
    item.path = "?/" + Utf16ToUtf8(item.name);
    item.kept = false;
    std::string from;
    for (uint32_t st : doubt_[link]) from += (from.empty() ? "" : " and ") + StorageName(st);
    item.why = "both " + from + " link to it and its name fits either; where it belongs cannot be told";
    const int index = int(items_.size());
    item_of_[link] = index;
    items_.push_back(std::move(item));
    if (Type(link) == kStorage) WalkChildren(link, index, true, "its storage '" + items_[index].path + "' is in doubt");
  }

  // An entry in a part of the directory that cannot be found, named by a link to it.
  void LostPlaceholder(uint32_t link, const std::string& here) {
    if (!placeholders_.insert(link).second) return;
    Item item(link, -1, false);
    item.path = "?/(entry " + std::to_string(link) + ")";
    item.kept = false;
    item.why = "a link in " + here + " names it, but its directory sector cannot be found";
    item.placeholder = true;
    items_.push_back(std::move(item));
  }

  void WalkTree() {
    DecideOwners();
    if (Type(0) == kRoot || Type(0) == kStorage) {
      WalkChildren(0, -1, false, "");
    } else {
      Note("directory: entry 0 is no root entry; its storages are found by scanning the directory");
    }
    // Storages no link reaches: first those no other unreached entry links to (the tops of
    // lost subtrees), then any left.
    std::vector<uint8_t> linked(entries_, 0);
    for (uint32_t i = 1; i < entries_; ++i) {
      if (reached_.count(i) || (Type(i) != kStorage && Type(i) != kStream)) continue;
      for (uint32_t l : {Left(i), Right(i), Child(i)}) {
        if (l < entries_) linked[l] = 1;
      }
    }
    // When the links of one storage alone are broken, what no link reaches is taken to be its. A
    // storage whose link led to an entry in doubt is not counted: which of the two lost what
    // cannot be told, so nothing is filed into either by it.
    if (broken_.size() == 1) {
      const int target = *broken_.begin();
      const bool lost = target >= 0 && !items_[target].kept;
      const std::string where = target < 0 ? "the root" : "'" + items_[target].path + "'";
      for (uint32_t i = 1; i < entries_; ++i) {
        if (reached_.count(i) || linked[i] || (Type(i) != kStorage && Type(i) != kStream)) continue;
        WalkChildren(target < 0 ? 0 : items_[target].entry, target, lost, lost ? "its storage " + where + " is lost" : "", i,
                     "no link reached it; found in the directory and put back into " + where +
                         ", whose links are broken");
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t i = 1; i < entries_; ++i) {
        if (reached_.count(i) || Type(i) != kStorage || (pass == 0 && linked[i])) continue;
        PlaceOrphan(i);
      }
    }
    for (uint32_t i = 1; i < entries_; ++i) {
      if (reached_.count(i) || Type(i) != kStream) continue;
      Item item(i, -1, false);
      Name(i, &item.name);
      item.path = "?/" + Utf16ToUtf8(item.name);
      item.kept = false;
      item.why = "no storage links to it, so where it belongs is unknown";
      item_of_[i] = int(items_.size());
      items_.push_back(std::move(item));
    }
  }

  void PlaceOrphan(uint32_t i) {
    reached_.insert(i);
    Item item(i, -1, true);
    const bool terminated = Name(i, &item.name);
    item.path = PathOf(-1, item.name);
    if (!terminated || !cfb::IsValidName(item.name)) {
      item.kept = false;
      item.why = "its name is not a valid element name";
    } else if (NamesOf(-1).count(item.name)) {
      item.kept = false;
      item.why = "no link reaches it, and the root already holds an element of its name";
    } else {
      item.why = "no link reached it; found in the directory and put in the root";
    }
    const int index = int(items_.size());
    item_of_[i] = index;
    if (item.kept) NamesOf(-1)[item.name] = index;
    const bool kept = item.kept;
    const std::string path = item.path;
    items_.push_back(std::move(item));
    WalkChildren(i, index, !kept, "its storage '" + path + "' is lost");
  }

  // --- streams -------------------------------------------------------------------------------

  // A stream's chain as its links give it, claiming nothing yet. why is empty when the chain is
  // sound: exactly the units its size needs, ending there, none of them the file's structures.
  struct Walk {
    int item;
    std::vector<uint32_t> units;
    std::string why;
  };

  // Walks every kept stream's chain in one space (sectors or mini sectors), then keeps a stream
  // only when its chain is sound and every unit it shares with another chain is its by right:
  // against a chain that is not sound it always is; of two sound chains, the one that starts at
  // the shared run keeps it (the other reached it through a link of its own). Directory order
  // decides nothing.
  void ClaimStreams() {
    std::vector<Walk> regular, mini;
    for (uint32_t e = 0; e < entries_; ++e) {
      if (item_of_[e] < 0) continue;
      Item& item = items_[item_of_[e]];
      if (item.storage || !item.kept) continue;
      item.chain = std::make_shared<std::vector<uint32_t>>();
      const uint64_t size = Size(e);
      if (size == 0) continue;
      item.mini = size < kMiniStreamCutoff;
      if (item.mini && !ministream_) {
        item.kept = false;
        item.why = "it lies in the mini stream, which is lost";
        continue;
      }
      Walk w{item_of_[e], {}, ""};
      if (item.mini) {
        WalkChain(Start(e), UnitsFor(size, kMiniSectorSize), true, uint32_t(mini.size()), &w);
        mini.push_back(std::move(w));
      } else {
        WalkChain(Start(e), UnitsFor(size, ssize_), false, uint32_t(regular.size()), &w);
        regular.push_back(std::move(w));
      }
    }
    Settle(&regular, false);
    Settle(&mini, true);
  }

  void WalkChain(uint32_t cur, uint64_t need, bool mini, uint32_t me, Walk* w) {
    std::vector<uint32_t>& stamp = mini ? mini_owner_ : owner_;
    const uint64_t space = stamp.size();
    const std::string unit = mini ? "mini sector " : "sector ";
    const std::string chain = mini ? "its mini chain " : "its chain ";
    const uint32_t mark = kFirstEntry + me;  // this walk's stamp; structures keep theirs
    while (w->units.size() < need) {
      if (cur == kEndOfChain) {
        w->why = "its size needs " + std::to_string(need) + " " + (mini ? "mini sectors" : "sectors") + ", " + chain +
                 "holds " + std::to_string(w->units.size());
        break;
      }
      if (cur >= space) {
        w->why = chain + "reaches " + (cur > kMaxRegSect ? IdText(cur)
                                                         : unit + std::to_string(cur) + (mini ? ", which is not in the mini stream"
                                                                                              : ", past what the FAT and the file hold"));
        break;
      }
      if (stamp[cur] == kStructure) {
        w->why = chain + "reaches sector " + std::to_string(cur) + ", which belongs to the file's own structures";
        break;
      }
      if (stamp[cur] == mark) {
        w->why = chain + "loops";
        break;
      }
      stamp[cur] = mark;
      w->units.push_back(cur);
      cur = mini ? minifat_[cur] : Next(cur);
    }
    if (w->why.empty() && cur != kEndOfChain) {
      w->why = chain + "goes on past its size" + (cur <= kMaxRegSect ? ", into " + unit + std::to_string(cur) : std::string());
    }
    // Stamps are per walk only: the next walk's loop check must not see this one's.
    for (uint32_t u : w->units) stamp[u] = kNobody;
  }

  void Settle(std::vector<Walk>* walks, bool mini) {
    std::vector<uint32_t>& owner = mini ? mini_owner_ : owner_;
    const std::string unit = mini ? "mini sector" : "sector";
    // Who claims each unit: the first walk in owner, the others in `others`.
    std::map<uint32_t, std::vector<uint32_t>> others;
    for (uint32_t k = 0; k < walks->size(); ++k) {
      for (uint32_t u : (*walks)[k].units) {
        if (owner[u] == kNobody) {
          owner[u] = kFirstEntry + k;
        } else if (owner[u] != kFirstEntry + k) {
          std::vector<uint32_t>& o = others[u];
          if (o.empty() || o.back() != k) o.push_back(k);
        }
      }
    }
    std::vector<std::string> lose(walks->size());
    for (uint32_t k = 0; k < walks->size(); ++k) {
      if (!(*walks)[k].why.empty()) lose[k] = (*walks)[k].why;
    }
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    for (const auto& [u, o] : others) {
      std::vector<uint32_t> all{owner[u] - kFirstEntry};
      all.insert(all.end(), o.begin(), o.end());
      // Many chains through one unit: none of them is told apart, and the pairs, which grow as
      // the square of their number, are not formed (a bound on work for hostile files).
      if (all.size() > 16) {
        for (uint32_t k : all) {
          if (lose[k].empty()) lose[k] = "its chain shares " + unit + " " + std::to_string(u) + " with more than 15 other streams";
        }
        continue;
      }
      for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = i + 1; j < all.size(); ++j) pairs.insert({std::min(all[i], all[j]), std::max(all[i], all[j])});
      }
    }
    auto contains = [](const Walk& w, uint32_t u) { return std::find(w.units.begin(), w.units.end(), u) != w.units.end(); };
    for (const auto& [a, b] : pairs) {
      const Walk &wa = (*walks)[a], &wb = (*walks)[b];
      const bool sound_a = wa.why.empty(), sound_b = wb.why.empty();
      const std::string name_a = "'" + items_[wa.item].path + "'", name_b = "'" + items_[wb.item].path + "'";
      if (sound_a != sound_b) {
        const uint32_t loser = sound_a ? b : a;
        if (lose[loser].empty()) lose[loser] = "its chain runs into that of " + (sound_a ? name_a : name_b) + ", whose links are sound";
        continue;
      }
      if (!sound_a) continue;  // both lost already
      const bool a_starts = contains(wb, wa.units.front()), b_starts = contains(wa, wb.units.front());
      if (a_starts != b_starts) {
        const uint32_t loser = a_starts ? b : a;
        if (lose[loser].empty()) {
          lose[loser] = "a link of its chain leads into " + (a_starts ? name_a : name_b) + ", which starts there and holds its size";
        }
        continue;
      }
      // Both enter the shared run through a link. Chains are written in runs: the one that enters
      // it from the sector just before keeps it.
      auto runs_in = [&](const Walk& w, const Walk& other) {
        for (size_t i = 1; i < w.units.size(); ++i) {
          if (contains(other, w.units[i])) return w.units[i - 1] + 1 == w.units[i];
        }
        return false;
      };
      const bool a_runs = !a_starts && runs_in(wa, wb), b_runs = !b_starts && runs_in(wb, wa);
      if (a_runs != b_runs) {
        const uint32_t loser = a_runs ? b : a;
        if (lose[loser].empty()) {
          lose[loser] = "a link of its chain leads into the chain of " + (a_runs ? name_a : name_b) + ", which runs on there from the sector before";
        }
        continue;
      }
      for (uint32_t k : {a, b}) {
        if (lose[k].empty()) lose[k] = "its chain shares " + unit + "s with " + (k == a ? name_b : name_a) + "; whose they are cannot be told";
      }
    }
    for (uint32_t k = 0; k < walks->size(); ++k) {
      Item& item = items_[(*walks)[k].item];
      if (!lose[k].empty()) {
        item.kept = false;
        item.why = lose[k];
      } else {
        *item.chain = (*walks)[k].units;
      }
    }
  }

  // --- the result ----------------------------------------------------------------------------

  void Build() {
    out_.root.storage = true;
    // The root's CLSID, state bits and times go along when entry 0 is the root.
    if (Type(0) == kRoot) {
      memcpy(out_.root.clsid.data(), E(0) + kEntClsid, 16);
      out_.root.state_bits = Le32(E(0) + kEntStateBits);
      out_.root.modification_time = Le64(E(0) + kEntModified);
    }
    // Children before their storages' nodes move: gather indices per parent first.
    std::vector<std::vector<int>> kids(items_.size());
    std::vector<int> top;
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& it = items_[i];
      if (!it.kept) continue;
      (it.parent < 0 ? top : kids[it.parent]).push_back(int(i));
    }
    struct Pending {
      const std::vector<int>* list;
      PackNode* node;
    };
    std::vector<Pending> stack{{&top, &out_.root}};
    while (!stack.empty()) {
      Pending p = stack.back();
      stack.pop_back();
      p.node->children.resize(p.list->size());
      for (size_t k = 0; k < p.list->size(); ++k) {
        const Item& it = items_[(*p.list)[k]];
        PackNode& node = p.node->children[k];
        node.name = it.name;
        node.storage = it.storage;
        if (it.storage) {
          memcpy(node.clsid.data(), E(it.entry) + kEntClsid, 16);
          node.state_bits = Le32(E(it.entry) + kEntStateBits);
          node.creation_time = Le64(E(it.entry) + kEntCreated);
          node.modification_time = Le64(E(it.entry) + kEntModified);
          stack.push_back({&kids[(*p.list)[k]], &node});
        } else {
          node.size = Size(it.entry);
          node.read = Reader(it);
        }
      }
    }
    for (const Item& it : items_) {
      SalvagedElement el;
      el.entry = it.entry;
      el.path = it.path;
      el.storage = it.storage;
      el.unread = it.placeholder;
      el.size = it.storage || it.placeholder ? 0 : Size(it.entry);
      el.kept = it.kept;
      el.why = it.why;
      out_.elements.push_back(std::move(el));
    }
    std::sort(out_.elements.begin(), out_.elements.end(),
              [](const SalvagedElement& a, const SalvagedElement& b) { return a.entry < b.entry; });
  }

  std::function<void(uint64_t, uint8_t*, size_t)> Reader(const Item& it) const {
    std::shared_ptr<Source> src = src_;
    std::shared_ptr<std::vector<uint32_t>> chain = it.chain;
    const uint32_t shift = shift_;
    if (!it.mini) {
      return [src, chain, shift](uint64_t offset, uint8_t* buf, size_t n) {
        const uint64_t ssize = uint64_t{1} << shift;
        while (n > 0) {
          const uint64_t index = offset >> shift, within = offset & (ssize - 1);
          const size_t len = size_t(std::min<uint64_t>(n, ssize - within));
          src->Read(((uint64_t((*chain)[index]) + 1) << shift) + within, buf, len);
          buf += len;
          n -= len;
          offset += len;
        }
      };
    }
    std::shared_ptr<std::vector<uint32_t>> mini = ministream_;
    return [src, chain, mini, shift](uint64_t offset, uint8_t* buf, size_t n) {
      const uint64_t ssize = uint64_t{1} << shift;
      while (n > 0) {
        const uint64_t index = offset / kMiniSectorSize, within = offset % kMiniSectorSize;
        const size_t len = size_t(std::min<uint64_t>(n, kMiniSectorSize - within));
        const uint64_t at = uint64_t((*chain)[index]) * kMiniSectorSize + within;  // in the mini stream
        src->Read(((uint64_t((*mini)[at >> shift]) + 1) << shift) + (at & (ssize - 1)), buf, len);
        buf += len;
        n -= len;
        offset += len;
      }
    };
  }

  std::string shown_;
  std::shared_ptr<Source> src_;
  Salvage out_;
  uint32_t shift_ = 9, ssize_ = 512, per_ = 128;
  uint64_t sectors_ = 0;
  uint32_t fat_count_ = 0, dir_start_ = kEndOfChain, minifat_start_ = kEndOfChain;
  uint32_t difat_start_ = kEndOfChain, difat_count_ = 0;
  std::vector<uint32_t> owner_, difat_, fat_;
  std::vector<uint8_t> dir_;
  uint32_t entries_ = 0;
  std::vector<uint32_t> minifat_, mini_owner_;
  std::shared_ptr<std::vector<uint32_t>> ministream_;
  std::vector<Item> items_;
  std::vector<int> item_of_;
  std::set<uint32_t> reached_;
  std::set<int> broken_;  // storages (items; -1 the root) with a broken link in their tree
  std::vector<uint32_t> owner_of_;  // per entry: its storage's entry, kNoOwner or kInDoubt
  std::map<uint32_t, std::vector<uint32_t>> doubt_;  // entries in doubt: the storages that reach them
  std::set<uint32_t> placeholders_;
  std::set<uint32_t> beyond_;  // structure sectors past what the FAT describes
  std::set<uint32_t> stream_starts_;  // first sectors of the regular streams the directory lists
  std::map<int, NameMap> names_;
};

}  // namespace

Salvage SalvageFile(cfb::File* file, const std::string& shown) { return Salvager(file, shown).Run(); }

bool Salvage::Partial() const {
  if (!complete) return true;
  for (const SalvagedElement& e : elements) {
    if (!e.kept) return true;
  }
  return false;
}

}  // namespace persist_cli

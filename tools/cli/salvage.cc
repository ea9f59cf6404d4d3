/*
 * Turns the raw sectors of a damaged compound file into a PackNode tree of what can be kept, plus
 * a list of the elements found and notes on the damage. The sector tables are read first, then
 * directory entries become items, then the kept streams claim their sectors. An owner table
 * settles conflicts: a sector goes to whoever claims it first, and structures claim before
 * streams. Damage costs only what depends on it unless the header or the directory is unusable; a
 * failing read throws. Stream contents are not loaded here: the nodes carry readers that fetch
 * them from the file later.
 */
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

namespace persist_cli {

namespace {

constexpr uint32_t kMaxRegSect = 0xFFFFFFFA, kEndOfChain = 0xFFFFFFFE, kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
// Neither kEndOfChain nor a possible sector number, so a chain that runs into it counts as broken
// and not as finished.
constexpr uint32_t kUnknown = 0xFFFFFFFB;  // a FAT entry whose FAT sector cannot be read
constexpr uint64_t kCutoff = 4096, kMini = 64, kEntry = 128;
constexpr uint8_t kStorage = 1, kStream = 2, kRoot = 5;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

// The units of `unit` bytes that hold `bytes`, for any size an entry may claim (up to 2^64 - 1).
uint64_t UnitsFor(uint64_t bytes, uint64_t unit) { return bytes / unit + (bytes % unit != 0); }

std::string IdText(uint32_t id) {
  switch (id) {
    case kFreeSect: return "FREESECT";
    case kEndOfChain: return "ENDOFCHAIN";
    case 0xFFFFFFFD: return "FATSECT";
    case 0xFFFFFFFC: return "DIFSECT";
    case kUnknown: return "a FAT entry that cannot be read";
    default: break;
  }
  return id > kMaxRegSect ? "a reserved id" : "sector " + std::to_string(id);
}

// Owners of sectors and mini sectors.
enum : uint32_t { kNobody = 0, kStructure = 1, kFirstEntry = 2 };

// What the readers of kept streams share: the open file and the sector size.
struct Source {
  // Not owned. The readers in the result keep using it, so it must outlive them.
  cfb::File* file;
  uint64_t size;
  uint32_t shift;
  void Read(uint64_t offset, uint8_t* buf, size_t n) const {
    // ReadAt may deliver fewer bytes than asked, so the loop goes on until n are there; zero bytes
    // with an ok status means the end of the file.
    for (size_t done = 0; done < n;) {
      size_t got = 0;
      cfb::Status s = file->ReadAt(offset + done, buf + done, n - done, &got);
      if (!s.ok()) throw std::runtime_error("reading the original: " + Explain(s));
      if (got == 0) throw std::runtime_error("reading the original: it ends early");
      done += got;
    }
  }
};

// Works through one file, once: Run moves the result out. Each step relies on the tables the steps
// before it filled.
class Salvager {
 public:
  Salvager(cfb::File* file, const std::string& shown) : shown_(shown) {
    src_ = std::make_shared<Source>();
    src_->file = file;
    cfb::Status s = file->Size(&src_->size);
    if (!s.ok()) ThrowStatus(shown, s);
  }

  // The order matters. The FAT is needed to follow the directory's chain, and the directory's
  // entry 0 holds the start of the mini stream. All structures must have claimed their sectors
  // before ClaimStreams, or a damaged stream could take a sector they use. WalkTree comes before
  // it because only kept items may claim.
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

  // The header takes up the first sector's space, so sector 0 starts one sector into the file.
  // With 512 byte sectors, sector 3 starts at 4 * 512 = 2048.
  uint64_t Offset(uint32_t sector) const { return (uint64_t(sector) + 1) << shift_; }
  // A sector lies whole in the file.
  bool Whole(uint32_t sector) const { return sector < sectors_ && Offset(sector) + ssize_ <= src_->size; }
  std::vector<uint8_t> ReadSector(uint32_t sector) const {
    std::vector<uint8_t> buf(ssize_);
    src_->Read(Offset(sector), buf.data(), ssize_);
    return buf;
  }

  void ReadHeader() {
    // The fields read below reach exactly to byte 512: the 109 FAT sector ids start at 76 and take
    // 436 bytes.
    if (src_->size < 512) Hopeless("the file is shorter than its header");
    uint8_t h[512];
    src_->Read(0, h, sizeof h);
    const uint16_t major = Le16(h + 26), shift = Le16(h + 30);
    // A usable sector shift wins over the format version, which is consulted only when the shift
    // is neither 9 nor 12.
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
    // Follows the sector size, not the version field, so the two agree in the copy. Size also
    // depends on it.
    out_.major = shift_ == 9 ? 3 : 4;
    src_->shift = shift_;
    // A file of 2100 bytes with 512 byte sectors has (2100 - 512) >> 9 = 3 whole sectors; the 52
    // bytes left over are not counted.
    sectors_ = src_->size <= ssize_ ? 0 : (src_->size - ssize_) >> shift_;  // whole sectors only
    // Caps the count so that ids above kMaxRegSect fail every test against sectors_, however large
    // the file is.
    sectors_ = std::min<uint64_t>(sectors_, uint64_t{kMaxRegSect} + 1);
    owner_.assign(sectors_, kNobody);
    fat_count_ = Le32(h + 44);
    dir_start_ = Le32(h + 48);
    minifat_start_ = Le32(h + 60);
    difat_start_ = Le32(h + 68);
    difat_count_ = Le32(h + 72);
    // The header lists the first 109 FAT sectors; ReadFat appends those listed in DIFAT sectors,
    // so the position in difat_ is the FAT sector's index.
    for (int i = 0; i < 109; ++i) difat_.push_back(Le32(h + 76 + 4 * i));
  }

  void ReadFat() {
    uint32_t cur = difat_start_;
    // The header's count limits the walk, and claiming each sector makes a loop show up as a
    // sector already taken.
    for (uint32_t n = 0; n < difat_count_ && cur != kEndOfChain; ++n) {
      if (!Whole(cur) || owner_[cur] != kNobody) {
        Note("DIFAT: its chain breaks at " + IdText(cur) + "; FAT sectors it lists past there are lost");
        break;
      }
      owner_[cur] = kStructure;
      std::vector<uint8_t> buf = ReadSector(cur);
      // The last slot of a DIFAT sector is the link to the next one, so a 512 byte sector lists
      // 127 FAT sectors, not 128.
      for (uint32_t i = 0; i + 1 < per_; ++i) difat_.push_back(Le32(buf.data() + 4 * i));
      cur = Le32(buf.data() + 4 * (per_ - 1));
    }
    const uint64_t covering = (sectors_ + per_ - 1) / per_;  // FAT sectors the file's sectors need
    // The smallest of three limits: the header's count, the ids listed, and what the file's length
    // calls for. A wild count in the header therefore cannot blow up the table. For 300 sectors at
    // 128 entries each, covering is 3.
    const size_t nfat = size_t(std::min<uint64_t>({fat_count_, difat_.size(), covering}));
    // Filled with kUnknown first, so a FAT sector that cannot be read leaves a gap of the right
    // width and the entries of later FAT sectors keep their positions.
    fat_.assign(nfat * per_, kUnknown);
    size_t unreadable = 0;
    for (size_t i = 0; i < nfat; ++i) {
      const uint32_t id = difat_[i];
      // Whole must be tested first: it is what keeps the index into owner_ in range.
      if (!Whole(id) || owner_[id] != kNobody) {
        ++unreadable;
        continue;
      }
      owner_[id] = kStructure;
      std::vector<uint8_t> buf = ReadSector(id);
      for (uint32_t j = 0; j < per_; ++j) fat_[i * per_ + j] = Le32(buf.data() + 4 * j);
    }
    if (unreadable > 0) {
      Note("FAT: " + std::to_string(unreadable) + " of its sectors cannot be found; chains through them are lost");
    }
  }

  // A sector beyond the table gets kUnknown, the same as one whose FAT sector was unreadable, so
  // callers need no separate check.
  uint32_t Next(uint32_t sector) const { return sector < fat_.size() ? fat_[sector] : kUnknown; }

  // Follows a structure's chain as far as it is sound, claiming it; why says where it broke.
  std::vector<uint32_t> WalkStructure(uint32_t start, std::string* why) {
    std::vector<uint32_t> chain;
    // Sectors are claimed while walking, so a chain that returns to its own start is caught by the
    // owner test. A start of kEndOfChain gives an empty chain and leaves why untouched.
    for (uint32_t cur = start; cur != kEndOfChain; cur = Next(cur)) {
      if (!Whole(cur)) {
        *why = "its chain reaches " + IdText(cur) + ", which is not in the file";
        break;
      }
      if (owner_[cur] != kNobody) {
        *why = "its chain reaches sector " + std::to_string(cur) + ", which is taken (a loop or a shared sector)";
        break;
      }
      owner_[cur] = kStructure;
      chain.push_back(cur);
    }
    return chain;
  }

  void ReadDirectory() {
    std::string why;
    std::vector<uint32_t> chain = WalkStructure(dir_start_, &why);
    // Without one directory sector there is nothing to work from. Past this point dir_ holds at
    // least four entries, so later steps may read entry 0 unchecked.
    if (chain.empty()) Hopeless("the directory cannot be found (" + (why.empty() ? "no directory sector" : why) + ")");
    if (!why.empty()) {
      Note("directory: " + why + "; entries past its " + std::to_string(chain.size()) + " sound sectors are lost");
    }
    dir_.reserve(chain.size() * ssize_);
    for (uint32_t s : chain) {
      std::vector<uint8_t> buf = ReadSector(s);
      dir_.insert(dir_.end(), buf.begin(), buf.end());
    }
    entries_ = uint32_t(dir_.size() / kEntry);
    item_of_.assign(entries_, -1);
  }

  // This and the accessors below do no range check; the caller must make sure that i is less than
  // entries_.
  const uint8_t* E(uint32_t i) const { return dir_.data() + size_t(i) * kEntry; }
  uint8_t Type(uint32_t i) const { return E(i)[66]; }
  uint32_t Left(uint32_t i) const { return Le32(E(i) + 68); }
  uint32_t Right(uint32_t i) const { return Le32(E(i) + 72); }
  uint32_t Child(uint32_t i) const { return Le32(E(i) + 76); }
  uint32_t Start(uint32_t i) const { return Le32(E(i) + 116); }
  uint64_t Size(uint32_t i) const {
    // In format version 3 only the low 32 bits count as the size, and the upper half is ignored.
    uint64_t size = Le64(E(i) + 120);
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
      // Returning here leaves ministream_ null, which is how ClaimMini knows that small streams
      // are lost.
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
    // Stops as soon as the root entry's size is covered, so sectors chained after that are not
    // claimed and stay open to streams.
    while (stream.size() < need && cur != kEndOfChain) {
      if (!Whole(cur) || owner_[cur] != kNobody) {
        why = "its chain breaks at " + IdText(cur);
        break;
      }
      owner_[cur] = kStructure;
      stream.push_back(cur);
      cur = Next(cur);
    }
    if (stream.size() < need) {
      Note("mini stream: " + (why.empty() ? "its chain is shorter than its size" : why) +
           "; mini sectors past its " + std::to_string(stream.size()) + " sound sectors are lost");
    }
    // Shared because the readers of small streams need the list after the Salvager is gone.
    ministream_ = std::make_shared<std::vector<uint32_t>>(std::move(stream));
    // A mini sector counts only if the sectors found, the root entry's size and the mini FAT all
    // cover it. With a size of 1000 the root claims 16 mini sectors, but if just one 512 byte
    // sector was found, 8 remain. ClaimMini can then check a number against this one table.
    const uint64_t present = std::min<uint64_t>(ministream_->size() * (ssize_ / kMini), UnitsFor(size, kMini));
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
  };

  // The parent must already be in items_, as its path is the prefix; the walks add a storage
  // before its children.
  std::string PathOf(int parent, const std::u16string& name) const {
    return (parent < 0 ? std::string() : items_[parent].path) + "/" + Utf16ToUtf8(name);
  }
  std::string Where(int storage) const { return storage < 0 ? "the root" : "'" + items_[storage].path + "'"; }

  // Walks the tree of children of entry `from` (a storage), as the children of item `parent`.
  using NameMap = std::map<std::u16string, int, bool (*)(const std::u16string&, const std::u16string&)>;
  // Names that CompareNames finds equal share one key, so the duplicate test follows the format's
  // comparison and not plain equality.
  static bool NameLess(const std::u16string& a, const std::u16string& b) { return cfb::CompareNames(a, b) < 0; }
  // Makes the map on first use. References into a std::map survive later insertions, so
  // WalkChildren can hold one while other storages get theirs.
  NameMap& NamesOf(int parent) { return names_.try_emplace(parent, NameLess).first->second; }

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
    // An explicit stack instead of recursion, so a very deep tree in a damaged directory cannot
    // exhaust the call stack.
    std::vector<Level> storages{{from, parent, lost, lost_why}};
    while (!storages.empty()) {
      Level level = std::move(storages.back());
      storages.pop_back();
      NameMap& names = NamesOf(level.parent);
      // True only for the level the call began with. Storages found below it start from their own
      // child link and get no placed note.
      const bool top = first != kNoStream && level.from == from && level.parent == parent;
      std::vector<uint32_t> links{top ? first : Child(level.from)};
      while (!links.empty()) {
        const uint32_t link = links.back();
        links.pop_back();
        if (link == kNoStream) continue;
        const std::string here = Where(level.parent);
        if (link >= entries_) {
          // Recorded per storage, not per link: WalkTree uses the set to see whether exactly one
          // storage has broken links.
          broken_.insert(level.parent);
          Note("directory: a link in " + here + " points to entry " + std::to_string(link) +
               ", which is not in the directory; what it held is lost");
          continue;
        }
        // An entry is visited once at most, which ends the walk even when links form a loop. Entry
        // 0 is never a valid target, as it is the root.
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
        // The siblings are queued before this entry is judged, so a bad name or a duplicate costs
        // only the element itself and what it holds.
        links.push_back(Left(link));
        links.push_back(Right(link));
        Item item(link, level.parent, type == kStorage);
        const bool terminated = Name(link, &item.name);
        item.path = PathOf(level.parent, item.name);
        // The first reason that applies is the one reported. A lost storage comes first, since
        // nothing under it can be kept whatever its own state.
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
        // Only kept elements occupy a name, so a lost one does not push out a later element of the
        // same name.
        if (item.kept) names[item.name] = index;
        item_of_[link] = index;
        items_.push_back(std::move(item));
        if (type == kStorage) {
          const Item& it = items_.back();
          // Lost storages are walked too, so that what they hold is listed. If '/a' is lost,
          // '/a/b' gives '/a' as its reason, and '/a/b/c' gives '/a/b'.
          storages.push_back({link, index, !it.kept, it.kept ? std::string() : "its storage '" + it.path + "' is lost"});
        }
      }
    }
  }

  void WalkTree() {
    // A plain storage type is accepted for walking the tree, although ReadMini insists on the root
    // type before it uses the mini stream.
    if (Type(0) == kRoot || Type(0) == kStorage) {
      WalkChildren(0, -1, false, "");
    } else {
      Note("directory: entry 0 is no root entry; its storages are found by scanning the directory");
    }
    // Storages no link reaches: first those no other unreached entry links to (the tops of
    // lost subtrees), then any left.
    std::vector<uint8_t> linked(entries_, 0);
    // Marks what unreached entries link to. An unreached entry without a mark is the top of a
    // detached subtree; its marked relatives should come along with it or be placed later.
    for (uint32_t i = 1; i < entries_; ++i) {
      if (reached_.count(i) || (Type(i) != kStorage && Type(i) != kStream)) continue;
      for (uint32_t l : {Left(i), Right(i), Child(i)}) {
        if (l < entries_) linked[l] = 1;
      }
    }
    // When the links of one storage alone are broken, what no link reaches is taken to be its.
    if (broken_.size() == 1) {
      const int target = *broken_.begin();
      const bool lost = target >= 0 && !items_[target].kept;
      const std::string where = target < 0 ? "the root" : "'" + items_[target].path + "'";
      for (uint32_t i = 1; i < entries_; ++i) {
        if (reached_.count(i) || linked[i] || (Type(i) != kStorage && Type(i) != kStream)) continue;
        // Passing the target's own entry and item makes this the top level of the walk, which then
        // starts at i and follows its sibling links too. If the target is itself lost, what is
        // found is listed as lost with it.
        WalkChildren(target < 0 ? 0 : items_[target].entry, target, lost, lost ? "its storage " + where + " is lost" : "", i,
                     "no link reached it; found in the directory and put back into " + where +
                         ", whose links are broken");
      }
    }
    // PlaceOrphan follows a storage's child link but not its siblings, so a storage that hangs off
    // another as a sibling waits for the second pass. So do storages that link to each other in a
    // ring: each is marked, and the first pass skips them all.
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t i = 1; i < entries_; ++i) {
        if (reached_.count(i) || Type(i) != kStorage || (pass == 0 && linked[i])) continue;
        PlaceOrphan(i);
      }
    }
    // Unlike a storage, a stream left over is not put in the root. It is listed as lost, with '?'
    // in place of the unknown parent.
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
    // Marked before the walk below, so a link from its own subtree back to it is reported as a
    // loop.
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
    // Copied out because the item is moved into items_ before the walk needs them.
    const bool kept = item.kept;
    const std::string path = item.path;
    items_.push_back(std::move(item));
    // Runs for a lost orphan as well, so its contents are listed as lost under it instead of being
    // placed in the root one by one.
    WalkChildren(i, index, !kept, "its storage '" + path + "' is lost");
  }

  // --- streams -------------------------------------------------------------------------------

  // In directory order, as the checker claims them: a sector goes to the first stream that needs it.
  void ClaimStreams() {
    for (uint32_t e = 0; e < entries_; ++e) {
      // No item means entry 0 or an entry that no walk or scan took up, such as an unused one.
      if (item_of_[e] < 0) continue;
      Item& item = items_[item_of_[e]];
      if (item.storage || !item.kept) continue;
      const uint64_t size = Size(e);
      // Set even for an empty stream, so that each kept stream has a chain, if one without
      // sectors.
      item.chain = std::make_shared<std::vector<uint32_t>>();
      if (size == 0) continue;
      // Unique to the entry and above the two fixed codes: entry 5 becomes owner 7. OwnerName
      // undoes this.
      const uint32_t owner = kFirstEntry + e;
      // A size of 4095 is looked up in the mini stream, 4096 in ordinary sectors.
      std::string why = size < kCutoff ? ClaimMini(e, size, owner, item.chain.get()) : ClaimFat(e, size, owner, item.chain.get());
      item.mini = size < kCutoff;
      if (!why.empty()) {
        item.kept = false;
        item.why = why;
      }
    }
  }

  // Claims the sectors of one large stream and fills chain. Returns an empty string on success,
  // else the reason, in which case nothing stays claimed.
  std::string ClaimFat(uint32_t e, uint64_t size, uint32_t owner, std::vector<uint32_t>* chain) {
    const uint64_t need = UnitsFor(size, ssize_);
    uint32_t cur = Start(e);
    std::string why;
    // Ends once the size is covered: 5000 bytes need 10 sectors of 512. Links past that are not
    // looked at, so an overlong chain is no fault here, though it is one in ClaimMini.
    while (chain->size() < need) {
      if (cur == kEndOfChain) {
        why = "its size " + std::to_string(size) + " needs " + std::to_string(need) + " sectors, its chain holds " +
              std::to_string(chain->size());
        break;
      }
      if (cur >= sectors_ || cur > kMaxRegSect) {
        why = "its chain reaches " + IdText(cur) + (cur <= kMaxRegSect ? ", past the end of the file" : "");
        break;
      }
      // Tested before the general owner test, so that a loop is not reported as a clash with the
      // stream itself.
      if (owner_[cur] == owner) {
        why = "its chain loops";
        break;
      }
      if (owner_[cur] != kNobody) {
        why = "its chain reaches sector " + std::to_string(cur) + ", which belongs to " + OwnerName(owner_[cur]);
        break;
      }
      // The last sector need only hold the stream's last bytes.
      const uint64_t bytes = chain->size() + 1 < need ? ssize_ : size - (need - 1) * ssize_;
      if (Offset(cur) + bytes > src_->size) {
        why = "its chain reaches sector " + std::to_string(cur) + ", past the end of the file";
        break;
      }
      owner_[cur] = owner;
      chain->push_back(cur);
      cur = Next(cur);
    }
    // A lost stream gives its sectors back, so a later stream in the directory that also chains
    // through them can still be kept.
    if (!why.empty()) {
      for (uint32_t s : *chain) owner_[s] = kNobody;
    }
    return why;
  }

  std::string ClaimMini(uint32_t e, uint64_t size, uint32_t owner, std::vector<uint32_t>* chain) {
    if (!ministream_) return "it lies in the mini stream, which is lost";
    // The sum cannot overflow, as sizes here are below 4096; at most 64 mini sectors are needed.
    const uint64_t need = (size + kMini - 1) / kMini;
    uint32_t cur = Start(e);
    std::string why;
    while (chain->size() < need) {
      if (cur == kEndOfChain) {
        why = "its size " + std::to_string(size) + " needs " + std::to_string(need) + " mini sectors, its chain holds " +
              std::to_string(chain->size());
        break;
      }
      // mini_owner_ is never longer than minifat_, so this test also covers the lookup of the next
      // link below.
      if (cur >= mini_owner_.size()) {
        why = cur > kMaxRegSect ? "its mini chain reaches " + IdText(cur)
                                : "its mini chain reaches mini sector " + std::to_string(cur) + ", which is not in the mini stream";
        break;
      }
      if (mini_owner_[cur] == owner) {
        why = "its mini chain loops";
        break;
      }
      if (mini_owner_[cur] != kNobody) {
        why = "its mini chain reaches mini sector " + std::to_string(cur) + ", which belongs to " + OwnerName(mini_owner_[cur]);
        break;
      }
      mini_owner_[cur] = owner;
      chain->push_back(cur);
      cur = minifat_[cur];
    }
    // A mini chain that goes on past its stream's end has run into another's.
    if (why.empty() && cur != kEndOfChain) why = "its mini chain goes on past its size" + (cur <= kMaxRegSect ? ", into mini sector " + std::to_string(cur) : std::string());
    // As in ClaimFat, a failed claim is undone in full, including when all the needed mini sectors
    // were found but the chain runs on.
    if (!why.empty()) {
      for (uint32_t m : *chain) mini_owner_[m] = kNobody;
    }
    return why;
  }

  std::string OwnerName(uint32_t owner) const {
    if (owner == kStructure) return "the file's own structures";
    const uint32_t e = owner - kFirstEntry;
    // Falls back to the entry's number when no item gives it a path.
    return "'" + (e < entries_ && item_of_[e] >= 0 ? items_[item_of_[e]].path : std::to_string(e)) + "'";
  }

  // --- the result ----------------------------------------------------------------------------

  void Build() {
    out_.root.storage = true;
    // The root's CLSID, state bits and times go along when entry 0 is the root.
    if (Type(0) == kRoot) {
      memcpy(out_.root.clsid.data(), E(0) + 80, 16);
      out_.root.state_bits = Le32(E(0) + 96);
      out_.root.modification_time = Le64(E(0) + 108);
    }
    // Children before their storages' nodes move: gather indices per parent first.
    std::vector<std::vector<int>> kids(items_.size());
    std::vector<int> top;
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& it = items_[i];
      // Loss passes down the tree, so a kept item's parent is kept as well, or is the root, and
      // the node tree has no gaps.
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
      // Sized in one go before pointers to the children go on the stack; growing the vector later
      // would leave them dangling.
      p.node->children.resize(p.list->size());
      for (size_t k = 0; k < p.list->size(); ++k) {
        const Item& it = items_[(*p.list)[k]];
        PackNode& node = p.node->children[k];
        node.name = it.name;
        node.storage = it.storage;
        if (it.storage) {
          memcpy(node.clsid.data(), E(it.entry) + 80, 16);
          node.state_bits = Le32(E(it.entry) + 96);
          node.creation_time = Le64(E(it.entry) + 100);
          node.modification_time = Le64(E(it.entry) + 108);
          stack.push_back({&kids[(*p.list)[k]], &node});
        } else {
          node.size = Size(it.entry);
          node.read = Reader(it);
        }
      }
    }
    // Lost items are listed too, with their reasons, although they have no node in the tree.
    for (const Item& it : items_) {
      SalvagedElement el;
      el.entry = it.entry;
      el.path = it.path;
      el.storage = it.storage;
      el.size = it.storage ? 0 : Size(it.entry);
      el.kept = it.kept;
      el.why = it.why;
      out_.elements.push_back(std::move(el));
    }
    // Items stand in the order the walks met them. No two share an entry, so the sort leaves no
    // ties.
    std::sort(out_.elements.begin(), out_.elements.end(),
              [](const SalvagedElement& a, const SalvagedElement& b) { return a.entry < b.entry; });
  }

  // The functions returned hold shared pointers and plain values, never this, so they work after
  // the Salvager is destroyed. They do not check the range: offset and n must stay within the
  // stream's size.
  std::function<void(uint64_t, uint8_t*, size_t)> Reader(const Item& it) const {
    std::shared_ptr<Source> src = src_;
    std::shared_ptr<std::vector<uint32_t>> chain = it.chain;
    const uint32_t shift = shift_;
    if (!it.mini) {
      return [src, chain, shift](uint64_t offset, uint8_t* buf, size_t n) {
        const uint64_t ssize = uint64_t{1} << shift;
        while (n > 0) {
          // With 512 byte sectors, offset 1000 is byte 488 of the chain's second sector. If that
          // is sector 7, the read starts at 8 * 512 + 488 = 4584 and covers at most 24 bytes
          // before the next turn.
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
        const uint64_t index = offset / kMini, within = offset % kMini;
        const size_t len = size_t(std::min<uint64_t>(n, kMini - within));
        // Two lookups: the chain gives the mini sector, the mini stream's list the real one.
        // Offset 130 is byte 2 of the third mini sector; if that is number 9, at is 578, byte 66
        // of the mini stream's second sector. A mini sector never straddles two sectors, as 64
        // divides the sector size, so one read is enough.
        const uint64_t at = uint64_t((*chain)[index]) * kMini + within;  // in the mini stream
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
  // per_ is the number of 4 byte ids in a sector.
  uint32_t shift_ = 9, ssize_ = 512, per_ = 128;
  uint64_t sectors_ = 0;
  uint32_t fat_count_ = 0, dir_start_ = kEndOfChain, minifat_start_ = kEndOfChain;
  uint32_t difat_start_ = kEndOfChain, difat_count_ = 0;
  // owner_ has one code per whole sector: nobody, a structure, or kFirstEntry plus the entry of a
  // stream.
  std::vector<uint32_t> owner_, difat_, fat_;
  std::vector<uint8_t> dir_;
  uint32_t entries_ = 0;
  std::vector<uint32_t> minifat_, mini_owner_;
  std::shared_ptr<std::vector<uint32_t>> ministream_;
  std::vector<Item> items_;
  // From directory entry to index in items_, or -1; items refer to each other by index because
  // items_ grows during the walks.
  std::vector<int> item_of_;
  std::set<uint32_t> reached_;
  std::set<int> broken_;  // storages (items; -1 the root) with a broken link in their tree
  // For each storage, by item index with -1 for the root, the names its kept children hold.
  std::map<int, NameMap> names_;
};

}  // namespace

// The Salvager ends with this call, but the readers in the result still use file, which must stay
// open until the last of them has run.
Salvage SalvageFile(cfb::File* file, const std::string& shown) { return Salvager(file, shown).Run(); }

}  // namespace persist_cli

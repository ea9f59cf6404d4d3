// The repair reader's working state, shared by its steps, each in a file of its own:
//   salvage_sectors.cc    the raw reader: header, DIFAT, FAT, which sectors the structures hold
//   salvage_directory.cc  the directory's chain, and its lost rest found again
//   salvage_mini.cc       the mini FAT and the mini stream
//   salvage_owners.cc     which storage each entry belongs to, before anything is kept
//   salvage_tree.cc       placing entries into the copy's tree, or losing them with a reason
//   salvage_chains.cc     judging each kept stream's chain, and shared units between chains
//   salvage_result.cc     the tree to pack and the list of elements
// Run() calls them in that order; each step reads only what the ones before it have settled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cfb/layout.h"
#include "salvage.h"

namespace persist_cli::salvaging {

using namespace cfb::layout;

inline constexpr uint32_t kUnknown = 0xFFFFFFFB;  // a FAT entry whose FAT sector cannot be read

// Owners of sectors and mini sectors.
enum : uint32_t { kNobody = 0, kStructure = 1, kFirstEntry = 2 };

std::string IdText(uint32_t id);

// What the readers of kept streams share: the open file and the sector size.
struct Source {
  cfb::File* file;
  uint64_t size;
  uint32_t shift;
  // Bytes past the file's end read as zero: a short last sector counts, zero-padded.
  void Read(uint64_t offset, uint8_t* buf, size_t n) const;
};

class Salvager {
 public:
  Salvager(cfb::File* file, const std::string& shown);
  Salvage Run();

 private:
  // --- the raw reader (salvage_sectors.cc) ---------------------------------------------------
  [[noreturn]] void Hopeless(const std::string& why);
  void Note(std::string line) { out_.notes.push_back(std::move(line)); }
  uint64_t Offset(uint32_t sector) const { return (uint64_t(sector) + 1) << shift_; }
  // A sector's first byte lies in the file (a short last one reads zero-padded).
  bool InFile(uint32_t sector) const { return sector < sectors_; }
  // A sector a chain may hold: in the file, with its FAT entry known (owner_ covers exactly those).
  bool Usable(uint32_t sector) const { return sector < owner_.size(); }
  bool FreeForStructure(uint32_t sector) const;
  void TakeForStructure(uint32_t sector);
  std::string NotFree(uint32_t sector) const;
  std::vector<uint8_t> ReadSector(uint32_t sector) const;
  uint32_t Next(uint32_t sector) const { return sector < fat_.size() ? fat_[sector] : kUnknown; }
  void ReadHeader();
  void ReadFat();
  std::vector<uint32_t> WalkStructure(uint32_t start, std::string* why);

  // --- the directory (salvage_directory.cc) --------------------------------------------------
  bool LooksLikeDirectory(const std::vector<uint8_t>& buf) const;
  void WalkDirectory(uint32_t start, std::string* why, std::vector<uint32_t>* chain);
  bool LinksPastEnd() const;
  // Whether some directory sector of this file could hold entry link: a link beyond every sector
  // the file has is a bad link, not one to an entry whose sector was lost.
  bool InFileReach(uint32_t link) const { return uint64_t(link) < uint64_t(owner_.size()) * (ssize_ / kDirEntrySize); }
  std::vector<uint32_t> FindDirectoryRest(bool* several);
  void ReadDirectory();
  const uint8_t* E(uint32_t i) const { return dir_.data() + size_t(i) * kDirEntrySize; }
  uint8_t Type(uint32_t i) const { return E(i)[kEntryType]; }
  uint32_t Left(uint32_t i) const { return Load32(E(i) + kEntryLeft); }
  uint32_t Right(uint32_t i) const { return Load32(E(i) + kEntryRight); }
  uint32_t Child(uint32_t i) const { return Load32(E(i) + kEntryChild); }
  uint32_t Start(uint32_t i) const { return Load32(E(i) + kEntryStart); }
  uint64_t SizeOf(const uint8_t* e) const;
  uint64_t Size(uint32_t i) const { return SizeOf(E(i)); }
  bool Name(uint32_t i, std::u16string* name) const;

  // --- the mini stream (salvage_mini.cc) -----------------------------------------------------
  void ReadMini();

  // --- owners (salvage_owners.cc) ------------------------------------------------------------
  static constexpr uint32_t kNoOwner = 0xFFFFFFFF, kInDoubt = 0xFFFFFFFE;
  struct Reach {
    uint32_t storage;
    bool fits;
  };
  using Reaches = std::map<uint32_t, std::vector<Reach>>;
  struct OwnerWalk;
  void DecideOwners();
  void ReachFrom(uint32_t storage, OwnerWalk* walk);
  void SettleOwners(const Reaches& reaches);
  static bool IsAbove(uint32_t target, uint32_t s, const std::vector<uint32_t>& above);
  std::string StorageName(uint32_t entry) const;

  // --- the tree (salvage_tree.cc) ------------------------------------------------------------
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
  // One storage whose tree of children is walked, as the children of item `parent`.
  struct Level {
    uint32_t from;
    int parent;
    bool lost;
    std::string why;
  };
  using NameMap = std::map<std::u16string, int, bool (*)(const std::u16string&, const std::u16string&)>;
  static bool NameLess(const std::u16string& a, const std::u16string& b);
  NameMap& NamesOf(int parent) { return names_.try_emplace(parent, NameLess).first->second; }
  std::string PathOf(int parent, const std::u16string& name) const;
  std::string Where(int storage) const { return storage < 0 ? "the root" : "'" + items_[storage].path + "'"; }
  void WalkChildren(uint32_t from, int parent, bool lost, const std::string& lost_why, uint32_t first = kNoStream,
                    const std::string& placed = "");
  bool Reachable(const Level& level, uint32_t link, std::vector<uint32_t>* links);
  void Place(const Level& level, uint32_t link, bool top, const std::string& placed, std::vector<Level>* storages);
  void InDoubt(uint32_t link, std::vector<uint32_t>* links);
  void LostPlaceholder(uint32_t link, const std::string& here);
  void WalkTree();
  std::vector<uint8_t> LinkedFromUnreached() const;
  void FileIntoBroken(const std::vector<uint8_t>& linked);
  void PlaceOrphan(uint32_t i);
  void LoseUnreachedStream(uint32_t i);

  // --- stream chains (salvage_chains.cc) -----------------------------------------------------
  // A stream's chain as its links give it, claiming nothing yet. why is empty when the chain is
  // sound: exactly the units its size needs, ending there, none of them the file's structures.
  struct Walk {
    int item;
    std::vector<uint32_t> units;
    std::string why;
  };
  using Pairs = std::set<std::pair<uint32_t, uint32_t>>;
  void ClaimStreams();
  void WalkChain(uint32_t cur, uint64_t need, bool mini, uint32_t me, Walk* w);
  void Settle(std::vector<Walk>* walks, bool mini);
  Pairs SharingPairs(const std::vector<Walk>& walks, bool mini, std::vector<std::string>* lose);
  void JudgePair(const Walk& wa, const Walk& wb, uint32_t a, uint32_t b, const std::string& unit,
                 std::vector<std::string>* lose) const;
  static bool Contains(const Walk& w, uint32_t u);
  static bool RunsIn(const Walk& w, const Walk& other);

  // --- the result (salvage_result.cc) --------------------------------------------------------
  void Build();
  void BuildTree();
  void ListElements();
  std::function<void(uint64_t, uint8_t*, size_t)> Reader(const Item& it) const;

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
  std::set<int> broken_;                             // storages (items; -1 the root) with a broken link in their tree
  std::vector<uint32_t> owner_of_;                   // per entry: its storage's entry, kNoOwner or kInDoubt
  std::map<uint32_t, std::vector<uint32_t>> doubt_;  // entries in doubt: the storages that reach them
  std::set<uint32_t> placeholders_;
  std::set<uint32_t> beyond_;         // structure sectors past what the FAT describes
  std::set<uint32_t> stream_starts_;  // first sectors of the regular streams the directory lists
  std::map<int, NameMap> names_;
};

}  // namespace persist_cli::salvaging

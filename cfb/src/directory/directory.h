// The directory: entries over their chain of sectors (read where they lie, written into the
// chain's changed sectors), lookups that learn what they pass, and the red-black trees of each
// storage's children, rebuilt when another writer left them unordered or unbalanced. Frees no
// stream content: the engine frees a stream's chain before its entry.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alloc/sector_chain.h"
#include "directory/rbtree.h"
#include "directory/tree_node.h"
#include "format.h"
#include "sectors/sector_file.h"

namespace cfb::internal {

class Directory {
 public:
  Directory(SectorFile& sectors, Fat& fat, SectorAllocator& alloc)
      : sectors_(sectors), chain_(sectors, fat, alloc, MetadataChain::kDirectory) {}
  void SetGeometry() { entries_per_sector_ = sectors_.sector_size() / kDirEntrySize; }
  uint32_t entries_per_sector() const { return entries_per_sector_; }

  DirEntry GetEntry(uint32_t id);
  Links LinksOf(uint32_t id);
  const uint8_t* EntryBytes(uint32_t id);  // valid until the next change of the sector cache
  void SetLinks(uint32_t id, const Links& l);
  void PutEntry(uint32_t id, const DirEntry& e);
  uint32_t AllocEntry(uint8_t type);
  uint64_t EntryBound();
  uint32_t Lookup(uint32_t parent, std::u16string_view name, std::vector<uint32_t>* path, bool* left);
  static constexpr uint8_t kTreeOrdered = 1, kTreeRedBlack = 2;
  uint8_t InspectTree(uint32_t parent);
  uint8_t TreeFacts(uint32_t parent);
  uint32_t LinearFind(uint32_t parent, std::u16string_view name);
  void EnsureValidTree(uint32_t parent);
  void NoteOwner(uint32_t child, uint32_t parent);
  void ForgetOwner(uint32_t child);
  void RebuildTree(uint32_t parent, uint32_t leave_out = kNoStream);
  bool SameUnits(uint32_t id, std::u16string_view name);  // spelt exactly so, not only folded
  void CollectChildren(uint32_t parent, std::vector<uint32_t>* ids);
  void UnlinkChild(uint32_t parent, uint32_t id, std::u16string_view name);
  void LinkChild(uint32_t parent, uint32_t id, std::u16string_view name);
  void Bump(uint32_t id);
  uint64_t Generation(uint32_t id) const;

  // Entries freed or made anew. An entry released is free for the next AllocEntry; one reused
  // in place (a replace) keeps its place in the tree and gets a new generation.
  void ReleaseEntry(uint32_t id);
  void ReuseEntry(uint32_t id);
  // A storage just created: its tree is empty, so ordered and red-black.
  void NoteEmptyTree(uint32_t storage) { tree_facts_[storage] = kTreeOrdered | kTreeRedBlack; }

  // The chain of the directory's sectors: from the committed header, placed by a commit.
  void Load(uint32_t first_dir_sector) { chain_.Reset(first_dir_sector); }
  void ReleaseOldCopies() { chain_.ReleaseOldCopies(OldCopies::kClear); }
  void Place() { chain_.Place(OldCopies::kClear); }
  uint32_t start() const { return chain_.start(); }
  uint32_t Length() { return chain_.Length(); }
  const SectorChain& chain() const { return chain_; }

  // After a commit landed: the entries it created are committed.
  void Committed() { created_.clear(); }
  // Nothing known of free entries: the next AllocEntry scans from the first.
  void ForgetFree() { cursor_ = 0; }
  // A rollback: the committed chain, a new generation for every entry the transaction created
  // (their handles are void), nothing known of owners, trees or free entries.
  void Revert();
  // What an object learned of the directory, for the next open of the file.
  struct Hint {
    uint32_t cursor = 0;
    SectorChain::Hint chain;
    std::unordered_map<uint32_t, uint8_t> tree_facts;  // what is known of each storage's tree
    std::unordered_map<uint32_t, TreeNode> nodes;      // what lookups learned
  };
  Hint TakeHint();
  void UseHint(Hint h);

 private:
  void SetChildRoot(uint32_t parent, uint32_t root);
  [[noreturn]] static void TwoOwners(uint32_t child);
  static void CheckInUse(uint32_t id, const uint8_t* raw);

  SectorFile& sectors_;
  uint32_t entries_per_sector_ = 4;
  SectorChain chain_;    // the directory's sectors
  uint32_t cursor_ = 0;  // no entry below it is free
  // Handles: a handle is valid while its entry's generation is unchanged.
  std::unordered_map<uint32_t, uint64_t> generations_;
  std::unordered_map<uint32_t, uint32_t> owners_;     // entry id -> the storage it was found in
  std::unordered_map<uint32_t, uint8_t> tree_facts_;  // what is known of each storage's tree
  // What lookups learned of each entry they passed, so that a descent reads no sector twice.
  // Kept for the entries passed only: a host touches a few entries of a large file.
  std::unordered_map<uint32_t, TreeNode> tree_nodes_;
  std::vector<uint32_t> created_;  // entries the transaction created, bumped by a rollback
};

}  // namespace cfb::internal

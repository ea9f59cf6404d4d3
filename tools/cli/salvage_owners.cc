// Which storage each entry belongs to, decided from every storage's tree before anything is kept.
#include "cfb/name.h"
#include "common.h"
#include "salvager.h"

namespace persist_cli::salvaging {

// The state of one pass over every storage's tree.
struct Salvager::OwnerWalk {
  Reaches reaches;
  std::vector<uint32_t> above;  // the storage that first reached a storage
  std::vector<uint8_t> walked;
  std::vector<uint32_t> storages;  // in the order they were reached; the root first
};

// Which storage each entry belongs to, before anything is kept: every storage's tree is walked
// and every link that reaches an entry is recorded with whether the entry's name fits the order
// of the tree at that place. A link back to the storage itself or to one above it is a loop, not a
// second home.
void Salvager::DecideOwners() {
  owner_of_.assign(entries_, kNoOwner);
  if (Type(0) != kRoot && Type(0) != kStorage) return;
  OwnerWalk walk{{}, std::vector<uint32_t>(entries_, kNoOwner), std::vector<uint8_t>(entries_, 0), {0}};
  walk.walked[0] = 1;
  for (size_t next = 0; next < walk.storages.size(); ++next) ReachFrom(walk.storages[next], &walk);
  SettleOwners(walk.reaches);
}

// Records every entry the tree of `storage` reaches, and whether its name fits the tree's order
// where the link is; storages it reaches are queued for their own walk.
void Salvager::ReachFrom(uint32_t storage, OwnerWalk* walk) {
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
    if (l == storage || (Type(l) == kStorage && walk->walked[l] && IsAbove(l, storage, walk->above))) {
      cycle = true;
      continue;
    }
    if (!seen.insert(l).second) continue;
    std::u16string name, bound;
    Name(l, &name);
    bool fits = true;
    if (n.low != kNoOwner) fits &= Name(n.low, &bound) && cfb::CompareNames(bound, name) < 0;
    if (n.high != kNoOwner) fits &= Name(n.high, &bound) && cfb::CompareNames(name, bound) < 0;
    std::vector<Reach>& r = walk->reaches[l];
    if (r.size() < 3) {  // a third reach changes no decision
      r.push_back({storage, fits});
      if (r.size() > 1) here.push_back(l);
    }
    nodes.push_back({Left(l), n.low, l});
    nodes.push_back({Right(l), l, n.high});
    if (Type(l) == kStorage && !walk->walked[l]) {
      walk->walked[l] = 1;
      walk->above[l] = storage;
      walk->storages.push_back(l);
    }
  }
  // A tree that leads back up is a loop: what it shares with trees above is theirs.
  if (cycle) {
    for (uint32_t l : here) walk->reaches[l].pop_back();
  }
}

// One storage reaching an entry, or one whose order it fits, owns it; otherwise it is in doubt.
void Salvager::SettleOwners(const Reaches& reaches) {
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
bool Salvager::IsAbove(uint32_t target, uint32_t s, const std::vector<uint32_t>& above) {
  for (size_t steps = 0; s != kNoOwner && steps <= above.size(); ++steps, s = above[s]) {
    if (s == target) return true;
  }
  return false;
}

std::string Salvager::StorageName(uint32_t entry) const {
  if (entry == 0) return "the root";
  const int item = entry < item_of_.size() ? item_of_[entry] : -1;
  if (item >= 0) return "'" + items_[item].path + "'";
  std::u16string name;
  Name(entry, &name);
  return "storage '" + Utf16ToUtf8(name) + "' (entry " + std::to_string(entry) + ")";
}

}  // namespace persist_cli::salvaging

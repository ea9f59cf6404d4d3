// Placing the entries into the copy's tree: as their links reach them, or filed where no link
// reaches; each entry not kept gets its reason.
#include "cfb/name.h"
#include "common.h"
#include "salvager.h"

namespace persist_cli::salvaging {

bool Salvager::NameLess(const std::u16string& a, const std::u16string& b) { return cfb::CompareNames(a, b) < 0; }

std::string Salvager::PathOf(int parent, const std::u16string& name) const {
  return (parent < 0 ? std::string() : items_[parent].path) + "/" + Utf16ToUtf8(name);
}

// Walks the tree of children of entry `from` (a storage), as the children of item `parent`;
// with `first`, the tree that starts at that entry instead, whose top entries get `placed` as
// their note.
void Salvager::WalkChildren(uint32_t from, int parent, bool lost, const std::string& lost_why, uint32_t first,
                            const std::string& placed) {
  std::vector<Level> storages{{from, parent, lost, lost_why}};
  while (!storages.empty()) {
    Level level = std::move(storages.back());
    storages.pop_back();
    const bool top = first != kNoStream && level.from == from && level.parent == parent;
    std::vector<uint32_t> links{top ? first : Child(level.from)};
    while (!links.empty()) {
      const uint32_t link = links.back();
      links.pop_back();
      if (!Reachable(level, link, &links)) continue;
      reached_.insert(link);
      links.push_back(Left(link));
      links.push_back(Right(link));
      Place(level, link, top, placed, &storages);
    }
  }
}

// Whether a link in level's tree leads to an entry of its own to place; otherwise the link is
// broken (noted, and the storage marked) or leads to an entry in doubt (lost, its siblings walked
// on through links).
bool Salvager::Reachable(const Level& level, uint32_t link, std::vector<uint32_t>* links) {
  if (link == kNoStream) return false;
  const std::string here = Where(level.parent);
  if (link >= entries_) {
    broken_.insert(level.parent);
    if (!out_.complete && InFileReach(link)) {
      LostPlaceholder(link, here);
    } else {
      Note("directory: a link in " + here + " points to entry " + std::to_string(link) +
           ", which is not in the directory; what it held is lost");
    }
    return false;
  }
  if (owner_of_[link] == kInDoubt) {
    if (!reached_.count(link)) InDoubt(link, links);
    return false;
  }
  if (owner_of_[link] != kNoOwner && owner_of_[link] != level.from) {
    broken_.insert(level.parent);
    Note("directory: a link in " + here + " points to entry " + std::to_string(link) + ", which belongs to " +
         StorageName(owner_of_[link]) + "; it stays there");
    return false;
  }
  if (reached_.count(link) || link == 0) {
    broken_.insert(level.parent);
    Note("directory: a link in " + here + " points back to entry " + std::to_string(link) + " (a loop)");
    return false;
  }
  const uint8_t type = Type(link);
  if (type != kStorage && type != kStream) {
    broken_.insert(level.parent);
    Note("directory: a link in " + here + " points to entry " + std::to_string(link) + " of type " +
         std::to_string(type) + "; what it held is lost");
    return false;
  }
  return true;
}

// The item of a reached entry: kept unless its storage is lost, its name is bad or taken; a
// storage's own tree is queued.
void Salvager::Place(const Level& level, uint32_t link, bool top, const std::string& placed,
                     std::vector<Level>* storages) {
  NameMap& names = NamesOf(level.parent);
  Item item(link, level.parent, Type(link) == kStorage);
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
    item.why = "another element of " + Where(level.parent) + " has the same name (entry " +
               std::to_string(items_[names[item.name]].entry) + ")";
  } else if (top) {
    item.why = placed;
  }
  const int index = int(items_.size());
  if (item.kept) names[item.name] = index;
  item_of_[link] = index;
  items_.push_back(std::move(item));
  const Item& it = items_.back();
  if (!it.storage) return;
  storages->push_back({link, index, !it.kept, it.kept ? std::string() : "its storage '" + it.path + "' is lost"});
}

// An entry two storages reach, its name fitting both: lost, with its subtree; its siblings
// are walked on, as each may be owned by one storage.
void Salvager::InDoubt(uint32_t link, std::vector<uint32_t>* links) {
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
void Salvager::LostPlaceholder(uint32_t link, const std::string& here) {
  if (!placeholders_.insert(link).second) return;
  Item item(link, -1, false);
  item.path = "?/(entry " + std::to_string(link) + ")";
  item.kept = false;
  item.why = "a link in " + here + " names it, but its directory sector cannot be found";
  item.placeholder = true;
  items_.push_back(std::move(item));
}

void Salvager::WalkTree() {
  DecideOwners();
  if (Type(0) == kRoot || Type(0) == kStorage) {
    WalkChildren(0, -1, false, "");
  } else {
    Note("directory: entry 0 is no root entry; its storages are found by scanning the directory");
  }
  const std::vector<uint8_t> linked = LinkedFromUnreached();
  FileIntoBroken(linked);
  // Storages no link reaches: first those no other unreached entry links to (the tops of
  // lost subtrees), then any left.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 1; i < entries_; ++i) {
      if (reached_.count(i) || Type(i) != kStorage || (pass == 0 && linked[i])) continue;
      PlaceOrphan(i);
    }
  }
  for (uint32_t i = 1; i < entries_; ++i) {
    if (!reached_.count(i) && Type(i) == kStream) LoseUnreachedStream(i);
  }
}

// Per entry: whether an entry the walk from the root did not reach links to it.
std::vector<uint8_t> Salvager::LinkedFromUnreached() const {
  std::vector<uint8_t> linked(entries_, 0);
  for (uint32_t i = 1; i < entries_; ++i) {
    if (reached_.count(i) || (Type(i) != kStorage && Type(i) != kStream)) continue;
    for (uint32_t l : {Left(i), Right(i), Child(i)}) {
      if (l < entries_) linked[l] = 1;
    }
  }
  return linked;
}

// When the links of one storage alone are broken, what no link reaches is taken to be its. A
// storage whose link led to an entry in doubt is not counted: which of the two lost what cannot
// be told, so nothing is filed into either by it.
void Salvager::FileIntoBroken(const std::vector<uint8_t>& linked) {
  if (broken_.size() != 1) return;
  const int target = *broken_.begin();
  const bool lost = target >= 0 && !items_[target].kept;
  const std::string where = target < 0 ? "the root" : "'" + items_[target].path + "'";
  const uint32_t from = target < 0 ? 0 : items_[target].entry;
  const std::string lost_why = lost ? "its storage " + where + " is lost" : "";
  for (uint32_t i = 1; i < entries_; ++i) {
    if (reached_.count(i) || linked[i] || (Type(i) != kStorage && Type(i) != kStream)) continue;
    WalkChildren(from, target, lost, lost_why, i,
                 "no link reached it; found in the directory and put back into " + where + ", whose links are broken");
  }
}

void Salvager::LoseUnreachedStream(uint32_t i) {
  Item item(i, -1, false);
  Name(i, &item.name);
  item.path = "?/" + Utf16ToUtf8(item.name);
  item.kept = false;
  item.why = "no storage links to it, so where it belongs is unknown";
  item_of_[i] = int(items_.size());
  items_.push_back(std::move(item));
}

void Salvager::PlaceOrphan(uint32_t i) {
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

}  // namespace persist_cli::salvaging

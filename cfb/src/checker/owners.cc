/*
 * Keeps sector owners in pages made on first write, and words an owner code for messages.
 */
#include "checker/owners.h"

namespace cfb::checker {

std::string OwnerName(uint32_t owner, const StreamPaths& paths) {
  switch (owner) {
    case kOwnerFat: return "the FAT";
    case kOwnerDifat: return "the DIFAT";
    case kOwnerDirectory: return "the directory";
    case kOwnerMiniFat: return "the mini FAT";
    case kOwnerMiniStream: return "the mini stream";
    default: return "stream '" + paths.Path(owner - kOwnerFirstEntry) + "'";
  }
}

uint32_t Owners::Get(uint64_t s) const {
  // A miss is not cached, so a page that Set makes later is still found. The cached pointer
  // outlives a rehash because the map holds pages by unique_ptr.
  if (!last_ || last_key_ != s >> kShift) {
    auto it = pages_.find(s >> kShift);
    if (it == pages_.end()) return kOwnerNone;
    last_key_ = s >> kShift;
    last_ = it->second.get();
  }
  return (*last_)[s & kMask];
}

void Owners::Set(uint64_t s, uint32_t owner) {
  auto& page = pages_[s >> kShift];
  if (!page) {
    page = std::make_unique<Page>();
    page->fill(kOwnerNone);
  }
  (*page)[s & kMask] = owner;
}

}  // namespace cfb::checker

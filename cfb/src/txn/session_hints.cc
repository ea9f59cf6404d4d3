// What an engine object learned, handed to the next open of the same file (open_hints.h).
#include <algorithm>
#include <cstring>

#include "txn/transaction.h"

#include "error.h"
#include "txn/open_hints.h"

namespace cfb::internal {

void Transaction::SaveHintsOrThrow() {
  OpenHints h;
  h.identity = sectors_.file()->IdentityAfterClose();
  if (h.identity.empty()) return;  // no promise: a change by another writer might not show
  sectors_.committed().Serialize(h.header.data());
  h.sequence = sequence_;
  // Only the pair read together: after a commit the header is another.
  if (h.header == loaded_header_) h.record = std::move(loaded_record_);
  h.alloc = alloc_.TakeHint();
  h.mini = mini_.TakeHint();
  h.dir = directory_.TakeHint();
  h.fat = fat_.TakeHint();
  h.cache = sectors_.TakeCache();
  HintCache::Instance().Put(std::move(h));
}

void Transaction::RestoreHints(const uint8_t header[kHeaderSize]) {
  std::array<uint8_t, kHeaderSize> bytes;
  std::memcpy(bytes.data(), header, kHeaderSize);
  std::optional<OpenHints> h = HintCache::Instance().Take(sectors_.file()->Identity(), bytes, sequence_);
  if (!h) return;
  directory_.UseHint(std::move(h->dir));
  mini_.UseHint(std::move(h->mini));
  fat_.UseHint(std::move(h->fat));
  sectors_.UseCache(std::move(h->cache));
  alloc_.UseHint(std::move(h->alloc));
}

}  // namespace cfb::internal

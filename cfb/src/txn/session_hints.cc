// What an engine object learned, handed to the next open of the same file (open_hints.h).
#include <algorithm>
#include <cstring>

#include "txn/transaction.h"

#include "error.h"
#include "txn/open_hints.h"

namespace cfb::internal {

// Moves what the transaction's layers have worked out (chains, free lists, cached sectors) into
// one OpenHints and puts it in the shared HintCache, where a later Transaction asks for it by file
// identity, header bytes and sequence. Saving empties the members it moves from, so the layers
// cannot go on relying on them afterwards. Restoring hands each part back to the layer it came
// from, and a chain is taken over only when its start still agrees.
void Transaction::SaveHintsOrThrow() {
  OpenHints h;
  // Both early returns come before the first move, so the layers are still whole then.
  if (sectors_.file()->IdentityIsRacy()) return;
  h.identity = sectors_.file()->Identity();
  if (h.identity.empty()) return;
  sectors_.committed().Serialize(h.header.data());
  h.sequence = sequence_;
  h.alloc_cursor = alloc_.cursor;
  h.mini_cursor = mini_.cursor;
  h.free_sectors = std::move(alloc_.free_sectors);
  h.free_minis = std::move(mini_.free_minis);
  h.entry_cursor = directory_.cursor;
  auto keep = [](MetaStream& m, ChainHint* c) {
    c->start = m.start;
    c->complete = m.complete;
    c->chain = std::move(m.chain);
    c->seen = std::move(m.seen);
  };
  keep(directory_.chain, &h.dir);
  keep(mini_.minifat, &h.minifat);
  // A stale container chain is not handed on; h.mini then keeps its initial values.
  if (!mini_.stale) keep(mini_.container, &h.mini);
  h.difat = fat_.difat;
  h.difat_locs = fat_.difat_locs;
  h.difat_full = fat_.difat_full;
  h.tree_facts = std::move(directory_.tree_facts);
  h.cache = std::move(sectors_.cache());
  h.nodes = std::move(directory_.tree_nodes);
  h.used_regular = std::move(streams_.used_regular);
  h.used_mini = std::move(streams_.used_mini);
  h.walked = std::move(streams_.walked);
  h.claimed_all = streams_.claimed_all;
  HintCache::Instance().Put(std::move(h));
}

// Needs sequence_ and the starts of the directory and mini FAT chains set beforehand, since they
// are compared here. Without a match nothing changes.
void Transaction::RestoreHints(const uint8_t header[kHeaderSize]) {
  std::array<uint8_t, kHeaderSize> bytes;
  std::memcpy(bytes.data(), header, kHeaderSize);
  std::optional<OpenHints> h = HintCache::Instance().Take(sectors_.file()->Identity(), bytes, sequence_);
  if (!h) return;
  auto take = [](ChainHint& c, MetaStream* m) {
    if (c.start != m->start) return;
    m->chain = std::move(c.chain);
    m->seen = std::move(c.seen);
    m->complete = c.complete;
  };
  take(h->dir, &directory_.chain);
  take(h->minifat, &mini_.minifat);
  // The mini stream starts where the root entry says; a hint of another start is dropped once
  // the root is read.
  mini_.container.start = h->mini.start;
  take(h->mini, &mini_.container);
  // An incomplete list, or one whose length differs from the header's count (2 entries for 3 FAT
  // sectors, say), is dropped and fat_ stays as it was.
  if (h->difat_full && h->difat.size() == sectors_.committed().num_fat_sectors) {
    fat_.difat = std::move(h->difat);
    fat_.difat_locs = std::move(h->difat_locs);
    fat_.difat_full = true;
  }
  directory_.tree_facts = std::move(h->tree_facts);
  sectors_.cache() = std::move(h->cache);
  directory_.tree_nodes = std::move(h->nodes);
  streams_.used_regular = std::move(h->used_regular);
  streams_.used_mini = std::move(h->used_mini);
  streams_.walked = std::move(h->walked);
  streams_.claimed_all = h->claimed_all;
  alloc_.cursor = h->alloc_cursor;
  mini_.cursor = h->mini_cursor;
  alloc_.free_sectors = std::move(h->free_sectors);
  mini_.free_minis = std::move(h->free_minis);
  directory_.cursor = h->entry_cursor;
}

}  // namespace cfb::internal

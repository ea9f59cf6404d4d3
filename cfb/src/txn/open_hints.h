// What an engine object learned about a file (chain layouts, allocation cursors), kept for the
// next open of the same, unchanged file in this process. A file counts as unchanged when its
// identity (env.h), its header byte for byte and the sequence number of its commit record are
// what they were when the hints were taken; anything else discards them. Every commit of this
// engine, in any process, gives a new sequence number, and the identity promised at the close
// (File::IdentityAfterClose) changes with any change made by anyone else: on POSIX a watch on
// the file sees it, else its times, and a file whose times are too coarse to show it is not kept
// at all. A file's identity begins with what names the file (up to its second ':'): a file has
// hints of its newest state only.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "alloc/fat.h"
#include "alloc/sector_allocator.h"
#include "alloc/sector_chain.h"
#include "directory/directory.h"
#include "mini/mini_stream.h"
#include "sectors/sector_cache.h"
#include "sparse_bitmap.h"

namespace cfb::internal {

struct OpenHints {
  std::string identity;
  std::array<uint8_t, 512> header{};
  uint64_t sequence = 0;
  // The commit record's sector as read with that header and found sound (empty: none).
  std::vector<uint8_t> record;
  // Each layer's own, taken and used by the layer.
  SectorCache cache;  // committed sectors as they are in the file
  Fat::Hint fat;
  SectorAllocator::Hint alloc;  // free sectors, and the units stream chains reach
  MiniStream::Hint mini;
  Directory::Hint dir;  // its chain, free-entry cursor, trees and the nodes lookups learned
};

// A small process-wide store of hints, most recent first.
class HintCache {
 public:
  static HintCache& Instance();
  void Put(OpenHints hints);
  // The hints of that identity, header and sequence number, removed from the store.
  std::optional<OpenHints> Take(const std::string& identity, const std::array<uint8_t, 512>& header, uint64_t sequence);
  // Whether hints of that identity hold this header and these record bytes, once found sound
  // together: their hashes then need no second look.
  bool RecordChecked(const std::string& identity, const uint8_t* header, const std::vector<uint8_t>& record);
  // The record's sector that hints of that identity and header hold, found sound with them:
  // for a file the watch saw unchanged since, which then needs no read of it.
  bool KnownRecord(const std::string& identity, const uint8_t* header, std::vector<uint8_t>* record);

 private:
  static constexpr size_t kCapacity = 4;
  std::mutex mu_;
  std::vector<OpenHints> items_;
};

}  // namespace cfb::internal

// The verdict of a full chain claim kept beyond the process: a note with the file (File::WriteNote)
// that binds "every chain was claimed sound" to the file's Stamp, a hash of its header and the
// sequence number of its commit record. Any write by anyone changes the Stamp, and every commit
// of this engine the sequence number; a note that no longer matches is worth nothing, and the next
// change claims every chain again. Written after the last commit, so that it costs no commit a
// sync: as the object closes where the open hints read the file's times anyway, and where the
// process's watch serves the file (no times asked for), when the process stops following it.
#include <cstdio>
#include <string>

#include "txn/transaction.h"

namespace cfb::internal {
namespace {

// FNV-1a: the note tells apart headers, it guards against no one.
uint64_t HeaderHash(const Header& h) {
  uint8_t bytes[kHeaderSize];
  h.Serialize(bytes);
  uint64_t x = 1469598103934665603ull;
  for (uint8_t b : bytes) x = (x ^ b) * 1099511628211ull;
  return x;
}

constexpr const char* kVerdictHead = "claimed-sound 1 ";

// What follows the Stamp: the header and the commit the claim was made for.
std::string VerdictTail(const Header& header, uint64_t sequence) {
  char tail[64];
  std::snprintf(tail, sizeof tail, " %016llx %llu", static_cast<unsigned long long>(HeaderHash(header)),
                static_cast<unsigned long long>(sequence));
  return tail;
}

std::string VerdictText(const std::string& stamp, const Header& header, uint64_t sequence) {
  return kVerdictHead + stamp + VerdictTail(header, sequence);
}

}  // namespace

bool Transaction::VerdictKept() {
  std::string note;
  if (!sectors_.file()->ReadNote(&note)) return false;
  const std::string stamp = sectors_.file()->Stamp();
  return !stamp.empty() && note == VerdictText(stamp, sectors_.committed(), sequence_);
}

void Transaction::KeepVerdict() {
  if (!alloc_.reached().claimed_all() || sectors_.changed() || failed_) return;
  // A file the process's watch serves is not asked for its times at the close (that would cost
  // the next write an inode update): the watch writes the note once the process lets it go, if
  // nobody else changed the file by then.
  if (sectors_.file()->IsWatched()) {
    sectors_.file()->KeepNoteWhenLetGo(kVerdictHead, VerdictTail(sectors_.committed(), sequence_));
    return;
  }
  const std::string stamp = sectors_.file()->Stamp();
  if (stamp.empty()) return;  // times that may not show the next writer's change prove nothing
  const std::string text = VerdictText(stamp, sectors_.committed(), sequence_);
  std::string note;
  if (sectors_.file()->ReadNote(&note) && note == text) return;
  sectors_.file()->WriteNote(text);  // best effort: without it the next process claims in full
}

void Transaction::DropVerdict() noexcept {
  try {
    std::string note;
    if (sectors_.file()->ReadNote(&note) && !note.empty()) sectors_.file()->WriteNote(std::string());
  } catch (...) {
    // Out of memory: the note still has to match a Stamp that moves with the next write.
  }
}

}  // namespace cfb::internal

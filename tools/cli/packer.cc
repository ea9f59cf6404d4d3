/*
 * Writes a tree of storages and streams into a file descriptor as a new compound file with its
 * sectors laid out in sequence. The work runs in three steps that must keep their order: the tree
 * is flattened into numbered directory entries, sectors are counted and assigned to everything in
 * memory, and only then are bytes written. The entry list and the in-memory FAT carry the results
 * from step to step. Stream contents are not held in memory as a whole but read from the nodes in
 * pieces during the last step. Failures are reported by exceptions.
 */
#include "packer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "cfb/layout.h"
#include "cfb/name.h"

namespace persist_cli {

namespace {

using namespace cfb::layout;

// One directory entry; its index in entries_ is its id in the file. node is borrowed from the
// caller's tree. start counts mini sectors for a stream below the cutoff and sectors for a larger
// one; in the root it is the start of the mini stream.
struct Entry {
  const PackNode* node;
  uint8_t type;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint8_t color = 1;  // black
  uint32_t start = kEndOfChain;
  uint64_t size = 0;
};

// Good for one Run: the cursor and the tables are not reset.
class Packer {
 public:
  // Version 3 has 512-byte sectors and version 4 has 4096-byte ones. per_ is the number of 4-byte
  // ids in a sector, 128 or 1024.
  Packer(int fd, uint16_t major) : fd_(fd), major_(major) {
    if (major != 3 && major != 4) throw std::runtime_error("format version must be 3 or 4");
    shift_ = major == 3 ? 9 : 12;
    ssize_ = 1u << shift_;
    per_ = ssize_ / 4;
  }

  void Run(const PackNode& root) {
    Number(root);
    Layout();
    Write();
  }

 private:
  // Gives every element an entry, each storage's children consecutive ids, and links each
  // storage's children into a balanced tree.
  void Number(const PackNode& root) {
    // The root must be entry 0: Layout, EncodeEntry and WriteStreams address it by that index.
    entries_.push_back(Entry{&root, kRoot});
    std::vector<uint32_t> pending{0};
    while (!pending.empty()) {
      const uint32_t id = pending.back();
      pending.pop_back();
      // The pointer is copied out because the push_back below may move entries_, which would leave
      // a reference to the entry dangling.
      const PackNode* node = entries_[id].node;
      std::vector<const PackNode*> kids;
      for (const PackNode& child : node->children) kids.push_back(&child);
      // Readers search the sibling tree by this order, so the tree has to be built from sorted
      // names. Sorting also puts equal names side by side, where the loop below finds them by
      // comparing neighbours.
      std::sort(kids.begin(), kids.end(),
                [](const PackNode* a, const PackNode* b) { return cfb::CompareNames(a->name, b->name) < 0; });
      for (size_t i = 1; i < kids.size(); ++i) {
        if (cfb::CompareNames(kids[i - 1]->name, kids[i]->name) == 0) {
          throw std::runtime_error("two elements of one storage share a name");
        }
      }
      const uint32_t first = uint32_t(entries_.size());
      for (const PackNode* kid : kids) {
        // EncodeEntry copies the name without a check of its own, so an unfit one has to be
        // stopped here.
        if (!cfb::IsValidName(kid->name)) throw std::runtime_error("an element name the format refuses");
        entries_.push_back(Entry{kid, kid->storage ? kStorage : kStream});
        entries_.back().size = kid->storage ? 0 : kid->size;
        if (kid->storage) pending.push_back(uint32_t(entries_.size() - 1));
      }
      const uint32_t n = uint32_t(kids.size());
      if (n == 0) continue;
      // Every level but the deepest is full; the deepest is red unless it is full too, which
      // keeps black heights equal and puts no red node under a red one.
      uint32_t depth = 0;
      while ((uint64_t{2} << depth) - 1 < n) ++depth;  // depth of the deepest level
      // Three children fill levels 0 and 1, so all are black. Four need depth 2, since 3 < 4 <= 7,
      // and the single node on that level becomes red.
      const bool full = (uint64_t{2} << depth) - 1 == n;
      entries_[id].child = Build(first, 0, n, 0, depth, full);
    }
  }

  // Makes the middle of the sorted range [lo, hi) the subtree's root and returns its id. With four
  // children, 2 is the root, 1 and 3 are its children, and 0 hangs red under 1.
  uint32_t Build(uint32_t first, uint32_t lo, uint32_t hi, uint32_t level, uint32_t deepest, bool full) {
    if (lo >= hi) return kNoStream;
    const uint32_t mid = lo + (hi - lo) / 2;
    Entry& e = entries_[first + mid];
    e.color = level == deepest && !full ? 0 : 1;
    const uint32_t left = Build(first, lo, mid, level + 1, deepest, full);
    const uint32_t right = Build(first, mid + 1, hi, level + 1, deepest, full);
    entries_[first + mid].left = left;
    entries_[first + mid].right = right;
    return first + mid;
  }

  uint64_t SectorsFor(uint64_t bytes) const { return (bytes + ssize_ - 1) >> shift_; }
  // The minus one is for the header, which takes the first sector-sized block of the file, so
  // sector 0 starts one block in.
  uint64_t RangeLockSector() const { return (kRangeLockOffset >> shift_) - 1; }

  // Hands out sector ids in rising order. With 128 ids per FAT sector and slack on, 112 are used:
  // when the cursor reaches 112 it jumps to 128.
  uint32_t Take() {
    // The last eighth of each FAT sector's range among the metadata stays free.
    if (slack_ && cursor_ % per_ >= MetadataPerRange()) cursor_ += per_ - cursor_ % per_;
    if (cursor_ == RangeLockSector() && lock_in_file_) ++cursor_;  // stays free
    return uint32_t(cursor_++);
  }
  // Metadata sectors a FAT sector's range holds when the metadata keeps slack.
  uint64_t MetadataPerRange() const { return per_ - per_ / 8; }
  // The sectors the metadata spans: with slack, whole ranges, each with its free eighth.
  uint64_t MetadataSpan(uint64_t metadata) const {
    if (!slack_) return metadata;
    // With 128 ids per range, 130 metadata sectors need (130 + 111) / 112 = 2 ranges, so they span
    // 256 sectors.
    return (metadata + MetadataPerRange() - 1) / MetadataPerRange() * per_;
  }
  // A chain of n sectors; returns its start.
  uint32_t TakeChain(uint64_t n) {
    if (n == 0) return kEndOfChain;
    uint32_t start = Take(), prev = start;
    for (uint64_t i = 1; i < n; ++i) {
      uint32_t s = Take();
      fat_[prev] = s;
      prev = s;
    }
    fat_[prev] = kEndOfChain;
    return start;
  }

  // First counts the sectors, then takes them. Both halves must agree on order and rounding, which
  // the check at the end enforces.
  void Layout() {
    uint64_t minis = 0, big = 0;
    for (Entry& e : entries_) {
      // An empty stream takes no space and keeps kEndOfChain as its start.
      if (e.type != kStream || e.size == 0) continue;
      if (e.size < kMiniStreamCutoff) {
        e.start = uint32_t(minis);
        minis += Units(e.size, kMiniSectorSize);
      } else {
        big += SectorsFor(e.size);
      }
    }
    minis_ = minis;
    const uint64_t dir_n = SectorsFor(entries_.size() * kDirEntrySize);
    const uint64_t minifat_n = SectorsFor(minis * 4);
    const uint64_t mini_n = SectorsFor(minis * kMiniSectorSize);
    const uint64_t data = mini_n + big;
    // The FAT has to cover its own sectors and those of the DIFAT, so its size is found by trying.
    // With 128 ids per sector, 300 other sectors and no slack, 1 and 2 FAT sectors fall short, and
    // 3 cover 303 of 384 ids.
    uint64_t fat_n = 1, difat_n = 0, total = 0;
    for (;; ++fat_n) {
      // The last id of a DIFAT sector links to the next, leaving per_ - 1 for FAT sectors. One FAT
      // sector more than the header can list gives (1 + 126) / 127 = 1 DIFAT sector at 128 ids.
      difat_n = fat_n <= kHeaderDifatEntries ? 0 : (fat_n - kHeaderDifatEntries + per_ - 2) / (per_ - 1);
      const uint64_t metadata = fat_n + difat_n + dir_n + minifat_n;
      // Metadata beyond one FAT sector's range keeps room among it for the new copies that
      // commits write, so that they stay in the ranges of the few FAT sectors, all listed in the
      // header, that the commits change anyway; a file whose metadata fits one range stays packed.
      slack_ = metadata > per_;
      total = MetadataSpan(metadata) + data;
      // The added one is the header. When the file reaches past the lock offset, one more sector
      // is counted, the one Take skips and leaves marked free.
      lock_in_file_ = (total + 1) * ssize_ > kRangeLockOffset;
      if (lock_in_file_) ++total;
      if (fat_n * per_ >= total) break;
    }
    if (major_ == 3 && lock_in_file_) throw std::runtime_error("the copy would exceed the 2 GB of a version 3 file");
    if (total > 0xFFFFFFF0ull) throw std::runtime_error("the copy would exceed the format's sector ids");
    total_ = total;
    fat_.assign(fat_n * per_, kFreeSect);
    for (uint64_t i = 0; i < fat_n; ++i) {
      uint32_t s = Take();
      // FAT sectors form no chain; they carry this mark and are found through the DIFAT.
      fat_[s] = kFatSect;
      fat_sectors_.push_back(s);
    }
    for (uint64_t i = 0; i < difat_n; ++i) {
      uint32_t s = Take();
      fat_[s] = kDifSect;
      difat_sectors_.push_back(s);
    }
    dir_start_ = TakeChain(dir_n);
    minifat_start_ = TakeChain(minifat_n);
    minifat_n_ = uint32_t(minifat_n);
    if (slack_) cursor_ += (per_ - cursor_ % per_) % per_;  // the data from a range of its own
    // From here on Take packs sectors without gaps.
    slack_ = false;
    entries_[0].start = TakeChain(mini_n);
    entries_[0].size = minis * kMiniSectorSize;
    for (Entry& e : entries_) {
      if (e.type == kStream && e.size >= kMiniStreamCutoff) e.start = TakeChain(SectorsFor(e.size));
    }
    // Thrown before any byte is written, since Write runs after Layout.
    if (cursor_ != total_) throw std::logic_error("packer: sector count mismatch");
  }

  std::vector<uint32_t> ChainOf(uint32_t start) const {
    std::vector<uint32_t> chain;
    for (uint32_t s = start; s != kEndOfChain; s = fat_[s]) chain.push_back(s);
    return chain;
  }

  void WriteRaw(uint64_t offset, const uint8_t* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, data, n, off_t(offset));
      // An interrupted call is repeated, and a short write continues with the rest. A result of 0
      // counts as an I/O error, so the loop cannot spin without progress.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::runtime_error(std::string("writing the copy: ") + std::strerror(w < 0 ? errno : EIO));
      data += w;
      n -= size_t(w);
      offset += uint64_t(w);
    }
  }
  uint64_t Offset(uint32_t sector) const { return (uint64_t(sector) + 1) << shift_; }

  // Writes n bytes at byte offset `at` of the chain's content.
  void WriteChain(const std::vector<uint32_t>& chain, uint64_t at, const uint8_t* data, size_t n) {
    // The chain must reach at least to at + n. For at = 700 and 512-byte sectors, writing starts
    // at byte 188 of the chain's second sector.
    while (n > 0) {
      const uint64_t index = at >> shift_;
      const uint32_t within = uint32_t(at & (ssize_ - 1));
      size_t len = std::min<size_t>(n, ssize_ - within);
      // Extend over physically adjacent sectors.
      uint64_t k = index;
      while (len < n && k + 1 < chain.size() && chain[k + 1] == chain[k] + 1) {
        ++k;
        len = std::min<size_t>(n, len + ssize_);
      }
      WriteRaw(Offset(chain[index]) + within, data, len);
      data += len;
      n -= len;
      at += len;
    }
  }

  // The header goes last, after everything it points to.
  void Write() {
    const std::vector<uint8_t> header = Header();
    WriteDifat();
    WriteFat();
    WriteDirectory();
    WriteMiniFat();
    WriteStreams();
    WriteRaw(0, header.data(), ssize_);
    // The last stream seldom fills its last sector, so the file is brought to the header plus
    // total_ whole sectors.
    if (::ftruncate(fd_, off_t((total_ + 1) << shift_)) != 0) {
      throw std::runtime_error(std::string("sizing the copy: ") + std::strerror(errno));
    }
  }

  std::vector<uint8_t> Header() const {
    std::vector<uint8_t> header(ssize_, 0);
    uint8_t* h = header.data();
    memcpy(h, kSignature, 8);
    Store16(h + kHdrMinorVersion, kMinorVersion);
    Store16(h + kHdrMajorVersion, major_);
    Store16(h + kHdrByteOrder, kByteOrderMark);
    Store16(h + kHdrSectorShift, uint16_t(shift_));
    Store16(h + kHdrMiniSectorShift, kMiniSectorShift);
    // The format has this count in version 4 only; version 3 requires zero.
    Store32(h + kHdrDirSectors, major_ == 4 ? uint32_t(SectorsFor(entries_.size() * kDirEntrySize)) : 0);
    Store32(h + kHdrFatSectors, uint32_t(fat_sectors_.size()));
    Store32(h + kHdrFirstDir, dir_start_);
    Store32(h + kHdrMiniCutoff, uint32_t(kMiniStreamCutoff));
    Store32(h + kHdrFirstMiniFat, minifat_n_ ? minifat_start_ : kEndOfChain);
    Store32(h + kHdrMiniFatSectors, minifat_n_);
    Store32(h + kHdrFirstDifat, difat_sectors_.empty() ? kEndOfChain : difat_sectors_[0]);
    Store32(h + kHdrDifatSectors, uint32_t(difat_sectors_.size()));
    for (size_t i = 0; i < kHeaderDifatEntries; ++i) Store32(h + kHdrDifat + 4 * i, FatSectorAt(i));
    return header;
  }

  // The i-th entry of the DIFAT: the header's, then those of the DIFAT sectors.
  uint32_t FatSectorAt(size_t i) const { return i < fat_sectors_.size() ? fat_sectors_[i] : kFreeSect; }

  void WriteDifat() {
    std::vector<uint8_t> sector(ssize_);
    for (size_t d = 0; d < difat_sectors_.size(); ++d) {
      for (uint32_t j = 0; j + 1 < per_; ++j) {
        // Slots past the last FAT sector come out as kFreeSect.
        Store32(sector.data() + 4 * j, FatSectorAt(kHeaderDifatEntries + d * (per_ - 1) + j));
      }
      Store32(sector.data() + 4 * (per_ - 1), d + 1 < difat_sectors_.size() ? difat_sectors_[d + 1] : kEndOfChain);
      WriteRaw(Offset(difat_sectors_[d]), sector.data(), ssize_);
    }
  }

  void WriteFat() {
    std::vector<uint8_t> sector(ssize_);
    for (size_t f = 0; f < fat_sectors_.size(); ++f) {
      for (uint32_t j = 0; j < per_; ++j) Store32(sector.data() + 4 * j, fat_[f * per_ + j]);
      WriteRaw(Offset(fat_sectors_[f]), sector.data(), ssize_);
    }
  }

  // The directory, padded with unused entries.
  void WriteDirectory() {
    std::vector<uint8_t> dir(SectorsFor(entries_.size() * kDirEntrySize) * ssize_, 0);
    for (size_t i = 0; i < dir.size() / kDirEntrySize; ++i) {
      uint8_t* p = dir.data() + i * kDirEntrySize;
      // Zero is the root's id, so zeroed links would not mean "none"; unused entries need
      // kNoStream too.
      Store32(p + kEntryLeft, kNoStream);
      Store32(p + kEntryRight, kNoStream);
      Store32(p + kEntryChild, kNoStream);
      if (i < entries_.size()) EncodeEntry(i, p);
    }
    WriteChain(ChainOf(dir_start_), 0, dir.data(), dir.size());
  }

  void EncodeEntry(size_t i, uint8_t* p) const {
    const Entry& e = entries_[i];
    const std::u16string name = i == 0 ? std::u16string(u"Root Entry") : e.node->name;
    for (size_t k = 0; k < name.size(); ++k) Store16(p + 2 * k, name[k]);
    // The length is in bytes and includes the terminating zero, which the cleared buffer already
    // holds: "Root Entry" gives (10 + 1) * 2 = 22.
    Store16(p + kEntryNameBytes, uint16_t((name.size() + 1) * 2));
    p[kEntryType] = e.type;
    p[kEntryColor] = e.color;
    Store32(p + kEntryLeft, e.left);
    Store32(p + kEntryRight, e.right);
    Store32(p + kEntryChild, e.child);
    if (e.type != kStream) {
      memcpy(p + kEntryClsid, e.node->clsid.data(), 16);
      Store32(p + kEntryStateBits, e.node->state_bits);
      if (i != 0) Store64(p + kEntryCreated, e.node->creation_time);
      Store64(p + kEntryModified, e.node->modification_time);
    }
    // The root passes this test as well as streams do: its start and size describe the mini
    // stream.
    if (e.type != kStorage) {
      Store32(p + kEntryStart, e.type == kStream && e.size == 0 ? kEndOfChain : e.start);
      Store64(p + kEntrySize, e.size);
    }
  }

  // The mini FAT: each small stream's mini sectors in a row.
  void WriteMiniFat() {
    std::vector<uint32_t> minifat(minifat_n_ * per_, kFreeSect);
    for (const Entry& e : entries_) {
      if (e.type != kStream || e.size == 0 || e.size >= kMiniStreamCutoff) continue;
      const uint32_t n = uint32_t(Units(e.size, kMiniSectorSize));
      // A stream starting at mini sector 2 with two units gets minifat[2] = 3 and minifat[3] =
      // kEndOfChain.
      for (uint32_t k = 0; k < n; ++k) minifat[e.start + k] = k + 1 < n ? e.start + k + 1 : kEndOfChain;
    }
    if (!minifat_n_) return;
    std::vector<uint8_t> bytes(minifat.size() * 4);
    for (size_t i = 0; i < minifat.size(); ++i) Store32(bytes.data() + 4 * i, minifat[i]);
    WriteChain(ChainOf(minifat_start_), 0, bytes.data(), bytes.size());
  }

  void WriteStreams() {
    const std::vector<uint32_t> mini_chain = ChainOf(entries_[0].start);
    // Large enough to take any stream below the cutoff in one read, and a multiple of both sector
    // sizes, so each piece of a larger stream starts on a sector boundary.
    std::vector<uint8_t> buf(std::max<uint32_t>(64 * 1024, ssize_));
    for (const Entry& e : entries_) {
      if (e.type != kStream || e.size == 0) continue;
      if (e.size < kMiniStreamCutoff) {
        e.node->read(0, buf.data(), size_t(e.size));
        WriteChain(mini_chain, uint64_t(e.start) * kMiniSectorSize, buf.data(), size_t(e.size));
        continue;
      }
      const std::vector<uint32_t> chain = ChainOf(e.start);
      for (uint64_t at = 0; at < e.size;) {
        const size_t n = size_t(std::min<uint64_t>(buf.size(), e.size - at));
        e.node->read(at, buf.data(), n);
        WriteChain(chain, at, buf.data(), n);
        at += n;
      }
    }
  }

  int fd_;
  uint16_t major_;
  uint32_t shift_ = 9, ssize_ = 512, per_ = 128;
  std::vector<Entry> entries_;
  std::vector<uint32_t> fat_, fat_sectors_, difat_sectors_;
  uint64_t cursor_ = 0, total_ = 0, minis_ = 0;
  bool lock_in_file_ = false;
  bool slack_ = false;  // taking metadata sectors, with the free eighth of each range left out
  uint32_t dir_start_ = kEndOfChain, minifat_start_ = kEndOfChain, minifat_n_ = 0;
};

}  // namespace

// The tree must stay unchanged during the call, and fd should be an empty file: gaps between the
// pieces written are not cleared. The descriptor is neither synced nor closed here, and an
// exception can leave a partial file behind.
void WritePacked(int fd, uint16_t major, const PackNode& root) { Packer(fd, major).Run(root); }

}  // namespace persist_cli

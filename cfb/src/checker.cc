// The checker reads a compound file on its own, from the raw bytes: it shares nothing with the
// engine but the public headers, so that a fault in the engine's reading cannot hide the same
// fault in its writing.
//
// Every sector gets at most one owner (FAT, DIFAT, directory, mini FAT, mini stream or one stream),
// and every mini sector at most one stream; a second claim, a loop, or an id out of range ends
// that chain's walk with a problem. Every loop is bounded by the number of sectors or entries the
// file holds, and every buffer by the file's size.
#include "cfb/checker.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "cfb/name.h"

namespace cfb {
namespace {

// The highest id that can name a sector. Tests use id > kMaxRegSect, so this value itself still
// counts as a regular id and everything above it is a marker or reserved.
constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
// Same value as kFreeSect. Besides marking an absent directory link, it stands for "no previous
// sector" in the chain walks and "no parent yet" in parent_. It can't clash with a real sector,
// since ids above kMaxRegSect are refused before they are stored.
constexpr uint32_t kNoStream = 0xFFFFFFFF;

constexpr size_t kHeaderSize = 512;
// These entries start at byte 76 and take 4 bytes each: 76 + 109 * 4 = 512, so they end exactly
// where the header does.
constexpr size_t kHeaderDifatEntries = 109;
constexpr size_t kEntrySize = 128;
constexpr uint32_t kMiniSectorSize = 64;
// Streams are sorted into mini and regular ones by this constant, not by the cutoff field of the
// header. A header with another value is reported and the walk still uses 4096.
constexpr uint64_t kMiniStreamCutoff = 4096;
constexpr uint64_t kRangeLockOffset = 0x7FFFFF00;
constexpr uint64_t kVersion3MaxSize = 0x80000000;  // 2 GB

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

constexpr uint8_t kTypeUnused = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5;
constexpr uint8_t kRed = 0, kBlack = 1;

// Beyond this many lines, problems are only counted.
constexpr size_t kMaxListedProblems = 1000;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to 32 unsigned bits before its shift: a top byte of 0x80 or more shifted by
// 24 as a plain int would reach the sign bit. Building the value bytewise also makes alignment and
// the host's byte order irrelevant.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text past 511 bytes is cut off. Pieces of unbounded length, such as paths, are therefore joined
// to the result with + and not passed through a %s.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text would have had, which can exceed the buffer; the
  // min keeps the copy within what was really written, less the terminator.
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// A sector id as a reader would name it.
std::string SectorName(uint32_t id) {
  switch (id) {
    case kFreeSect: return "FREESECT";
    case kEndOfChain: return "ENDOFCHAIN";
    case kFatSect: return "FATSECT";
    case kDifSect: return "DIFSECT";
    default: break;
  }
  // With the four markers handled above, only 0xFFFFFFFB gets here.
  if (id > kMaxRegSect) return Format("reserved id 0x%08X", id);
  return Format("%u", id);
}

// Where the bytes come from: memory, or a File read on demand (the checker reads only the
// structure sectors; stream data is never needed).
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Fills buf with n bytes at offset; bytes past the end of the file read as zero. False on an
  // I/O error.
  virtual bool Read(uint64_t offset, uint8_t* buf, size_t n) = 0;
};

// Borrows the caller's bytes, which must outlive it. Read can't fail here, so a check over memory
// has no status to hand back.
class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Read(uint64_t offset, uint8_t* buf, size_t n) override {
    // The offset is compared first because size_ - offset would wrap for an offset past the end.
    // With 1000 bytes, a read of 512 at offset 512 copies 488 and zeroes the other 24, which is
    // how a short last sector is read.
    size_t have = offset < size_ ? std::min(n, static_cast<size_t>(size_ - offset)) : 0;
    if (have > 0) memcpy(buf, data_ + offset, have);
    memset(buf + have, 0, n - have);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Borrows the file. The status is sticky: after the first failed read, later reads touch the file
// no more and return false, and CheckFile hands that first error to its caller.
class FileSource : public Source {
 public:
  FileSource(File* file, uint64_t size) : file_(file), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Read(uint64_t offset, uint8_t* buf, size_t n) override {
    size_t done = 0;
    // One ReadAt may deliver less than was asked for, so the loop goes on from where it stopped. A
    // read that delivers nothing ends it, and the tail is filled with zeros.
    while (done < n && status_.ok()) {
      size_t got = 0;
      status_ = file_->ReadAt(offset + done, buf + done, n - done, &got);
      if (got == 0) break;
      done += got;
    }
    // Runs after a failure too, so the buffer never keeps bytes from an earlier sector.
    memset(buf + done, 0, n - done);
    return status_.ok();
  }
  const Status& status() const { return status_; }

 private:
  File* file_;
  uint64_t size_;
  Status status_;
};

// Owners of sectors. Stream entry i owns its sectors as kOwnerFirstEntry + i.
enum : uint32_t {
  kOwnerNone = 0,
  kOwnerFat,
  kOwnerDifat,
  kOwnerDirectory,
  kOwnerMiniFat,
  kOwnerMiniStream,
  // Must stay last: every value from here on encodes a directory entry. Entry 3 owns its sectors
  // as 6 + 3 = 9, and OwnerName subtracts the 6 again to find the path.
  kOwnerFirstEntry,
};

// The owner of each sector, in pages of 4096 that exist only where an owner was set: a file that
// claims billions of sectors (a sparse one) costs the pages its structures reach, not its size.
class Owners {
 public:
  // A sector on a page that doesn't exist has no owner, and asking creates no page. Sector 5000
  // lies on page 5000 >> 12 = 1 at slot 904. Chains tend to stay within a page, so the page found
  // last is tried before the map.
  uint32_t Get(uint64_t s) const {
    if (!last_ || last_key_ != s >> kShift) {
      auto it = pages_.find(s >> kShift);
      if (it == pages_.end()) return kOwnerNone;
      last_key_ = s >> kShift;
      // The raw pointer stays good while Set adds pages: the map may rehash, but each array has
      // its own allocation and no page is ever removed. A later Set on this page writes to the
      // same array, so Get sees it.
      last_ = it->second.get();
    }
    return (*last_)[s & kMask];
  }
  void Set(uint64_t s, uint32_t owner) {
    auto& page = pages_[s >> kShift];
    if (!page) {
      page = std::make_unique<std::array<uint32_t, kMask + 1>>();
      page->fill(kOwnerNone);
    }
    (*page)[s & kMask] = owner;
  }

 private:
  static constexpr uint32_t kShift = 12, kMask = (1u << kShift) - 1;
  std::unordered_map<uint64_t, std::unique_ptr<std::array<uint32_t, kMask + 1>>> pages_;
  mutable uint64_t last_key_ = 0;
  mutable const std::array<uint32_t, kMask + 1>* last_ = nullptr;  // the page found last
};

struct Chain {
  // When the walk broke off, this still holds the sound sectors before the break. Callers compare
  // its length with a size only when complete is set, so that a broken chain isn't also reported
  // for being short.
  std::vector<uint32_t> sectors;
  bool complete = false;  // ended at ENDOFCHAIN with every sector sound
};

// Good for one Run: owners, counters and tables pile up in the members and are not reset. The
// walks claim sectors in owner_ as they go, and the leak checks at the end look for what nobody
// claimed.
class Checker {
 public:
  Checker(Source* source, const CheckOptions& options, CheckReport* report)
      : src_(source), options_(options), report_(report) {}

  // The order matters. Whoever claims a sector first keeps it and the later claimant is reported,
  // so the FAT and DIFAT come before the directory, and the streams last. WalkTree must precede
  // CheckStreams, which needs reached_ and the parents behind Path. The leak checks need every
  // claim made. Without a directory, the FAT is still checked for leaks.
  void Run() {
    if (CheckHeader()) {
      LoadDifatAndFat();
      CheckSpecialMarks();
      if (LoadDirectory()) {
        LoadMiniFat();
        CheckEntries();
        WalkTree();
        CheckStreams();
        CheckOrphans();
        CheckMiniFatLeaks();
      }
      CheckFatLeaks();
      CheckRangeLock();
      FillStatistics();
    }
    if (suppressed_ > 0) {
      // Pushed straight into the list, since Problem would only count it once the list is full.
      // The list can thus hold one line more than kMaxListedProblems.
      report_->problems.push_back(Format("... and %zu more problems not listed", suppressed_));
    }
  }

 private:
  // --- reporting -------------------------------------------------------------------------------

  // Deviations that make no reader go wrong or lose data (habits of other writers, leftovers):
  // reported, but the file still counts as sound. Damage is what misleads a reader: loops,
  // shared sectors, ids out of range, sizes past their chains, names that collide.
  void Warning(std::string line) {
    // Warnings past the limit are dropped without being counted.
    if (report_->warnings.size() < kMaxListedProblems) report_->warnings.push_back(std::move(line));
  }

  void Problem(std::string line) {
    if (report_->problems.size() < kMaxListedProblems) {
      report_->problems.push_back(std::move(line));
    } else {
      ++suppressed_;
    }
  }

  // "sector 4" or "sectors 4-9, 12" for a sorted list of ids, with the verb that goes with it.
  static std::string Subject(const char* noun, const std::vector<uint32_t>& ids, const char* verb_one,
                             const char* verb_many) {
    // An empty list takes the plural too, as the test is for exactly one id. For {4} the sector
    // noun gives "sector 4 is"; for {4, 5, 6, 12} it gives "sectors 4-6, 12 are". With an empty
    // verb no trailing space is left, so callers can go on with a comma.
    const char* verb = ids.size() == 1 ? verb_one : verb_many;
    std::string name = noun;
    if (ids.size() != 1) name = name.back() == 'y' ? name.substr(0, name.size() - 1) + "ies" : name + "s";
    return name + " " + Ranges(ids) + (*verb ? " " : "") + verb;
  }

  // "4-9, 12" for a sorted list of ids.
  static std::string Ranges(const std::vector<uint32_t>& ids) {
    std::string out;
    size_t listed = 0;
    for (size_t i = 0; i < ids.size();) {
      size_t j = i;
      while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
      if (!out.empty()) out += ", ";
      // The limit counts runs, not ids: a run of a million sectors takes one of the 20 places,
      // while scattered ids use them up fast.
      if (++listed > 20) {
        out += "...";
        break;
      }
      out += j == i ? Format("%u", ids[i]) : Format("%u-%u", ids[i], ids[j]);
      i = j + 1;
    }
    return out;
  }

  std::string OwnerName(uint32_t owner) const {
    switch (owner) {
      case kOwnerFat: return "the FAT";
      case kOwnerDifat: return "the DIFAT";
      case kOwnerDirectory: return "the directory";
      case kOwnerMiniFat: return "the mini FAT";
      case kOwnerMiniStream: return "the mini stream";
      // kOwnerNone would end up here and wrap around in the subtraction, so callers make sure
      // there is an owner first. The path relies on parent_, which is filled in by then: streams
      // claim sectors only after WalkTree.
      default: return "stream '" + Path(owner - kOwnerFirstEntry) + "'";
    }
  }

  // --- reading ---------------------------------------------------------------------------------

  bool ReadSector(uint32_t id, uint8_t* buf) {
    // Sector 0 follows the header, which takes up a whole sector: id 2 with 512-byte sectors lies
    // at (2 + 1) << 9 = 1536. The id is widened first, because both the increment and the shift
    // can overflow 32 bits.
    return src_->Read((static_cast<uint64_t>(id) + 1) << shift_, buf, sector_size_);
  }

  // --- header ----------------------------------------------------------------------------------

  bool CheckHeader() {
    // Returns false only where nothing after it could be read sensibly: too few bytes, a failed
    // read, no signature or an unusable sector shift. Any other wrong field is reported and the
    // check goes on with the value found.
    uint64_t size = src_->size();
    if (size < kHeaderSize) {
      Problem(Format("header: the file holds %llu bytes, fewer than the 512-byte header",
                     static_cast<unsigned long long>(size)));
      return false;
    }
    uint8_t h[kHeaderSize];
    // A failed read adds no problem line. The error reaches the caller as the status of CheckFile
    // instead.
    if (!src_->Read(0, h, sizeof h)) return false;
    if (memcmp(h, kSignature, sizeof kSignature) != 0) {
      Problem("header: no compound-file signature at offset 0");
      return false;
    }
    major_ = Le16(h + 26);
    report_->major_version = major_;
    uint16_t shift = Le16(h + 30);
    if (major_ != 3 && major_ != 4) Problem(Format("header: major version is %u, must be 3 or 4", major_));
    if (shift != 9 && shift != 12) {
      Problem(Format("header: sector shift is %u, must be 9 (version 3) or 12 (version 4)", shift));
      // All offsets and table sizes are computed from the shift, so no walk is possible without a
      // usable one.
      return false;
    }
    // Reported, but reading goes on with the shift the header gives, not the one its version calls
    // for.
    if ((major_ == 3 && shift != 9) || (major_ == 4 && shift != 12)) {
      Problem(Format("header: sector shift %u does not match major version %u (needs %u)", shift, major_,
                     major_ == 3 ? 9 : 12));
    }
    shift_ = shift;
    sector_size_ = 1u << shift;
    // Ids per sector: 128 with 512-byte sectors, 1024 with 4096-byte ones. FAT, DIFAT and mini FAT
    // sectors are all split up by it.
    per_sector_ = sector_size_ / 4;
    report_->sector_size = sector_size_;

    if (Le16(h + 28) != 0xFFFE) Problem(Format("header: byte order mark is 0x%04X, must be 0xFFFE", Le16(h + 28)));
    if (Le16(h + 32) != 6) Problem(Format("header: mini sector shift is %u, must be 6", Le16(h + 32)));
    for (int i = 34; i < 40; ++i) {
      if (h[i] != 0) {
        Warning("header: reserved bytes at offset 34 are not zero");
        // One line covers all six bytes, hence the break at the first that isn't zero.
        break;
      }
    }
    if (Le32(h + 56) != kMiniStreamCutoff) {
      Problem(Format("header: mini stream cutoff is %u, must be 4096", Le32(h + 56)));
    }
    dir_count_ = Le32(h + 40);
    fat_count_ = Le32(h + 44);
    dir_start_ = Le32(h + 48);
    minifat_start_ = Le32(h + 60);
    minifat_count_ = Le32(h + 64);
    difat_start_ = Le32(h + 68);
    difat_count_ = Le32(h + 72);
    // All 109 are kept, used or not: LoadDifatAndFat appends the entries of the DIFAT sectors
    // after them, and checks that those past the FAT's size are FREESECT.
    for (size_t i = 0; i < kHeaderDifatEntries; ++i) difat_.push_back(Le32(h + 76 + 4 * i));

    // Only 4096-byte sectors leave a gap after the header. A file too short to hold that whole
    // sector is skipped here and reported below.
    if (sector_size_ > kHeaderSize && size >= sector_size_) {
      // A version 4 header sector is zero past the 512-byte header.
      std::vector<uint8_t> rest(sector_size_ - kHeaderSize);
      if (!src_->Read(kHeaderSize, rest.data(), rest.size())) return false;
      if (std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; })) {
        Warning("header: the header sector is not zero past byte 512");
      }
    }

    // Sectors whose first byte lies in the file; a short last one still counts.
    sectors_ = size <= sector_size_ ? 0 : (size - sector_size_ + sector_size_ - 1) >> shift_;
    // Ids run from 0 to kMaxRegSect, so no more sectors than that can be addressed. The cap also
    // lets a 32-bit counter run over all sectors without wrapping.
    sectors_ = std::min<uint64_t>(sectors_, uint64_t{kMaxRegSect} + 1);
    report_->sectors = sectors_;
    if (size < sector_size_) {
      Problem(Format("header: the file holds %llu bytes, less than one %u-byte sector",
                     static_cast<unsigned long long>(size), sector_size_));
    } else if (size % sector_size_ != 0) {
      // Size 1300 with 512-byte sectors: 788 bytes follow the header sector and make two sectors,
      // the second holding 276 bytes and lacking 236.
      Warning(Format("file: size %llu is not a whole number of sectors: the last sector lacks %llu bytes",
                     static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(sector_size_ - size % sector_size_)));
    }
    if (major_ == 3 && size > kVersion3MaxSize) {
      Problem(Format("file: a version 3 file may hold at most 2 GB, this one holds %llu bytes",
                     static_cast<unsigned long long>(size)));
    }

    if (major_ == 3 && dir_count_ != 0) {
      Warning(Format("header: number of directory sectors is %u, must be 0 in version 3", dir_count_));
    }
    // Only reported. The count is never used as a size on its own: LoadDifatAndFat limits it to
    // the DIFAT entries it really has.
    if (fat_count_ > sectors_) {
      Problem(Format("header: %u FAT sectors claimed, the file holds only %llu sectors", fat_count_,
                     static_cast<unsigned long long>(sectors_)));
    }
    // Sectors past the FAT's reach at the end of the file are free space: an interrupted commit
    // leaves them behind, and readers treat them as unallocated.
    uint64_t difat_needed =
        fat_count_ <= kHeaderDifatEntries ? 0 : (fat_count_ - kHeaderDifatEntries + per_sector_ - 2) / (per_sector_ - 1);
    // The last slot of a DIFAT sector is the link to the next, so one of 512 bytes lists 127 FAT
    // sectors. 109 FAT sectors need none, 110 to 236 need one, and 237 need two: (128 + 126) / 127
    // = 2.
    if (difat_count_ != difat_needed) {
      Problem(Format("header: %u DIFAT sectors claimed, %u FAT sectors need %llu", difat_count_, fat_count_,
                     static_cast<unsigned long long>(difat_needed)));
    }
    if (minifat_count_ > sectors_) {
      Problem(Format("header: %u mini FAT sectors claimed, the file holds only %llu sectors", minifat_count_,
                     static_cast<unsigned long long>(sectors_)));
    }
    // A warning is enough, since the directory is read by following its chain and this count
    // limits nothing.
    if (dir_count_ > sectors_) {
      Warning(Format("header: %u directory sectors claimed, the file holds only %llu sectors", dir_count_,
                     static_cast<unsigned long long>(sectors_)));
    }
    return true;
  }

  // --- DIFAT and FAT ---------------------------------------------------------------------------

  // Why id cannot be a sector of this file, or empty when it can.
  std::string BadId(uint32_t id) const {
    // Comes before the range test so that markers are given by name and not as very large sector
    // numbers.
    if (id > kMaxRegSect) return SectorName(id);
    if (id >= sectors_) {
      // Signed, so that a file with no sectors at all prints -1 as its last one and not a huge
      // number.
      return Format("sector %u, beyond the file's last sector %lld", id, static_cast<long long>(sectors_) - 1);
    }
    return std::string();
  }

  void LoadDifatAndFat() {
    std::vector<uint8_t> buf(sector_size_);
    if (difat_count_ == 0) {
      if (difat_start_ != kEndOfChain) {
        Problem("DIFAT: no DIFAT sectors, but the first DIFAT sector is " + SectorName(difat_start_) +
                " instead of ENDOFCHAIN");
      }
    } else {
      uint32_t cur = difat_start_;
      uint32_t prev = kNoStream;
      bool ended = false;
      // Two bounds: the header's claim, and the file's own sector count in case that claim is
      // absurd.
      for (uint64_t n = 0; n < difat_count_ && n < sectors_; ++n) {
        std::string where = prev == kNoStream ? "the first DIFAT sector is " : Format("DIFAT sector %u links to ", prev);
        // A chain that stops early gets its own message, which is why this comes before BadId,
        // where ENDOFCHAIN would count as a bad id.
        if (cur == kEndOfChain) {
          Problem(Format("DIFAT: the chain ends after %llu sectors, the header claims %u",
                         static_cast<unsigned long long>(n), difat_count_));
          ended = true;
          break;
        }
        std::string bad = BadId(cur);
        if (!bad.empty()) {
          Problem("DIFAT: " + where + bad);
          ended = true;
          break;
        }
        // Nothing but this loop has claimed sectors yet, so a sector that is already owned can
        // only mean a loop.
        if (owner_.Get(cur) == kOwnerDifat) {
          Problem(Format("DIFAT: the chain loops: DIFAT sector %u links back to sector %u", prev, cur));
          ended = true;
          break;
        }
        owner_.Set(cur, kOwnerDifat);
        difat_sectors_.push_back(cur);
        // Leaving here means fat_ stays empty, as it is only sized further down. The later checks
        // still run, but the read error comes back from CheckFile alongside the report.
        if (!ReadSector(cur, buf.data())) return;
        // Stops one short of the sector's end: the last slot is the link read below, not a FAT
        // sector's location.
        for (uint32_t i = 0; i + 1 < per_sector_; ++i) difat_.push_back(Le32(buf.data() + 4 * i));
        prev = cur;
        cur = Le32(buf.data() + 4 * (per_sector_ - 1));
      }
      // Looks at the link after the last claimed sector. The size test rules out a walk that
      // stopped at the file's sector count, where cur isn't the link of the last claimed sector.
      if (!ended && difat_sectors_.size() == difat_count_ && cur != kEndOfChain) {
        if (cur < sectors_ && owner_.Get(cur) == kOwnerDifat) {
          Problem(Format("DIFAT: the chain loops: the last DIFAT sector %u links back to sector %u", prev, cur));
        } else {
          Problem(Format("DIFAT: the last DIFAT sector %u links to %s instead of ENDOFCHAIN", prev,
                         SectorName(cur).c_str()));
        }
      }
    }

    // Keeps the FAT's memory in line with what the file holds: a header can claim four billion FAT
    // sectors, but only entries that were read count.
    size_t nfat = std::min<size_t>(fat_count_, difat_.size());
    if (fat_count_ > difat_.size()) {
      Problem(Format("DIFAT: %u FAT sectors claimed, the DIFAT holds only %zu entries", fat_count_, difat_.size()));
    }
    std::vector<uint32_t> unused_not_free;
    for (size_t i = nfat; i < difat_.size(); ++i) {
      if (difat_[i] != kFreeSect) unused_not_free.push_back(static_cast<uint32_t>(i));
    }
    if (!unused_not_free.empty()) {
      Warning("DIFAT: " + Subject("entry", unused_not_free, "", "") + Format(", past the %zu FAT sectors, ", nfat) +
              (unused_not_free.size() == 1 ? "is" : "are") + " not FREESECT");
    }

    // Filled with FREESECT so that a FAT sector that is skipped or unreadable leaves a range of
    // free entries. The sectors after it keep their place, and chains running into the gap are
    // reported as linking to FREESECT.
    fat_.assign(nfat * per_sector_, kFreeSect);
    for (size_t i = 0; i < nfat; ++i) {
      uint32_t id = difat_[i];
      std::string bad = BadId(id);
      if (!bad.empty()) {
        Problem(Format("DIFAT: entry %zu, the location of FAT sector %zu, is ", i, i) + bad);
        continue;
      }
      // Catches a sector listed twice in the DIFAT and one that is also a DIFAT sector. The first
      // use stands, and this slot's range stays free.
      if (owner_.Get(id) != kOwnerNone) {
        Problem(Format("DIFAT: FAT sector %zu is sector %u, which is already ", i, id) +
                (owner_.Get(id) == kOwnerFat ? std::string("a FAT sector") : "used by " + OwnerName(owner_.Get(id))));
        continue;
      }
      owner_.Set(id, kOwnerFat);
      fat_sectors_.push_back(id);
      if (!ReadSector(id, buf.data())) return;
      // FAT sector i describes the sectors from i * per_sector_ on. With 128 per sector, entry 5
      // of FAT sector 2 is the link of sector 261.
      for (uint32_t j = 0; j < per_sector_; ++j) fat_[i * per_sector_ + j] = Le32(buf.data() + 4 * j);
    }
  }

  void CheckSpecialMarks() {
    // Needs the whole FAT loaded, because the mark of a FAT sector may lie in any other FAT
    // sector. Ids the FAT doesn't reach have no mark to compare and are passed over.
    for (uint32_t id : fat_sectors_) {
      if (id < fat_.size() && fat_[id] != kFatSect) {
        Problem(Format("FAT: FAT sector %u is marked %s, must be FATSECT", id, SectorName(fat_[id]).c_str()));
      }
    }
    for (uint32_t id : difat_sectors_) {
      if (id < fat_.size() && fat_[id] != kDifSect) {
        Problem(Format("FAT: DIFAT sector %u is marked %s, must be DIFSECT", id, SectorName(fat_[id]).c_str()));
      }
    }
  }

  // Follows a FAT chain from start, claiming each sector for owner.
  Chain WalkFat(uint32_t start, uint32_t owner, const std::string& what) {
    // Each step either claims a sector nobody owned or ends the walk, so it can't run forever. An
    // owner value may be used for one walk only: meeting it again is taken for a loop.
    Chain chain;
    uint32_t cur = start;
    uint32_t prev = kNoStream;
    for (;;) {
      if (cur == kEndOfChain) {
        chain.complete = true;
        break;
      }
      std::string where = prev == kNoStream ? "the first sector is " : Format("sector %u links to ", prev);
      std::string bad = BadId(cur);
      if (!bad.empty()) {
        Problem(what + ": " + where + bad);
        break;
      }
      // The file may hold more sectors than the FAT describes. Such a sector exists but has no
      // link to read.
      if (cur >= fat_.size()) {
        Problem(what + ": " + where + Format("sector %u, which the FAT does not cover", cur));
        break;
      }
      // Has to come before the general owner test, which would otherwise say that the chain runs
      // into itself. It can't happen on the first step, so prev is a real sector here.
      if (owner_.Get(cur) == owner) {
        Problem(what + Format(": the chain loops: sector %u links back to sector %u", prev, cur));
        break;
      }
      if (owner_.Get(cur) != kOwnerNone) {
        Problem(what + ": " + where + Format("sector %u, which belongs to ", cur) + OwnerName(owner_.Get(cur)));
        break;
      }
      owner_.Set(cur, owner);
      chain.sectors.push_back(cur);
      prev = cur;
      cur = fat_[cur];
    }
    return chain;
  }

  // --- directory -------------------------------------------------------------------------------

  bool LoadDirectory() {
    // A chain that breaks off is still used up to the break, so that the entries before it get
    // checked as well.
    Chain chain = WalkFat(dir_start_, kOwnerDirectory, "directory");
    dir_sectors_ = chain.sectors.size();
    // Version 3 is left out because its count must be 0, which CheckHeader has already looked at.
    if (major_ != 3 && dir_count_ != dir_sectors_) {
      Warning(Format("header: %u directory sectors claimed, the directory chain holds %zu", dir_count_,
                     chain.sectors.size()));
    }
    if (chain.sectors.empty()) {
      Problem("directory: no directory sector, so no root entry");
      return false;
    }
    dir_.resize(chain.sectors.size() * sector_size_);
    for (size_t i = 0; i < chain.sectors.size(); ++i) {
      if (!ReadSector(chain.sectors[i], dir_.data() + i * sector_size_)) return false;
    }
    // At least one sector was read, so there are 4 entries or more (32 with 4096-byte sectors).
    // That makes entry 0 readable in every later check without a test.
    entries_ = static_cast<uint32_t>(dir_.size() / kEntrySize);
    parent_.assign(entries_, kNoStream);
    reached_.assign(entries_, 0);
    return true;
  }

  // Does no range check: i must be below entries_. The accessors below share this rule, and Follow
  // tests each link before it asks for the type.
  const uint8_t* EntryBytes(uint32_t i) const { return dir_.data() + static_cast<size_t>(i) * kEntrySize; }
  uint8_t Type(uint32_t i) const { return EntryBytes(i)[66]; }
  uint8_t Color(uint32_t i) const { return EntryBytes(i)[67]; }
  uint32_t Left(uint32_t i) const { return Le32(EntryBytes(i) + 68); }
  uint32_t Right(uint32_t i) const { return Le32(EntryBytes(i) + 72); }
  uint32_t Child(uint32_t i) const { return Le32(EntryBytes(i) + 76); }
  uint32_t Start(uint32_t i) const { return Le32(EntryBytes(i) + 116); }
  // Version 3 readers take only the low 32 bits of a size; the high part may hold junk.
  uint64_t Size(uint32_t i) const {
    uint64_t size = Le64(EntryBytes(i) + 120);
    return major_ == 3 ? (size & 0xFFFFFFFF) : size;
  }

  // The name up to its terminator (at most 32 units), whatever the length field says.
  std::u16string Name(uint32_t i) const {
    // A result of 32 units means that no terminator was found, which CheckName relies on.
    const uint8_t* p = EntryBytes(i);
    std::u16string name;
    for (int k = 0; k < 32; ++k) {
      char16_t unit = Le16(p + 2 * k);
      if (unit == 0) break;
      name += unit;
    }
    return name;
  }

  std::string Path(uint32_t i) const {
    if (i == 0) return "/";
    // Parents form a tree: each entry is reached once, from a storage reached before it.
    std::vector<std::string> parts;
    // Climbs from the entry to the root and collects names, which are then joined in reverse. An
    // entry that WalkTree hasn't reached has kNoStream as its parent, so the climb stops after its
    // own name. The counter n bounds the loop whatever parent_ holds.
    for (uint32_t n = 0; i != 0 && i < entries_ && n < entries_; ++n) {
      parts.push_back(PrintableName(Name(i)));
      i = parent_[i];
    }
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) path.append("/").append(*it);
    return path;
  }

  std::string Describe(uint32_t i) const {
    // Uses the number and the bare name, not a path: CheckEntries runs before WalkTree, when
    // parents aren't known yet, and an orphan never gets one.
    return Format("entry %u ('", i) + PrintableName(Name(i)) + "')";
  }

  // Looks at every slot, whether or not the tree reaches it, and at one entry at a time. What
  // depends on the links between entries is left to WalkTree and CheckOrphans.
  void CheckEntries() {
    static const uint8_t kUnused[kEntrySize] = {};
    for (uint32_t i = 0; i < entries_; ++i) {
      const uint8_t* p = EntryBytes(i);
      uint8_t type = Type(i);
      if (type == kTypeUnused) {
        // Skips bytes 68 to 79, the three links, because those of an unused entry should be
        // NOSTREAM and not zero. They are judged on their own below.
        bool zero = memcmp(p, kUnused, 68) == 0 && memcmp(p + 80, kUnused, kEntrySize - 80) == 0;
        bool links = Left(i) == kNoStream && Right(i) == kNoStream && Child(i) == kNoStream;
        if (!zero) Warning(Format("directory: unused entry %u is not zeroed", i));
        bool zero_links = Left(i) == 0 && Right(i) == 0 && Child(i) == 0;
        // Wine leaves unused entries all zero, links included: harmless, since nothing links there.
        if (!links && zero_links) Warning(Format("directory: unused entry %u has zero links, not NOSTREAM", i));
        if (!links && !zero_links) Warning(Format("directory: unused entry %u has links other than NOSTREAM", i));
        continue;
      }
      // Anything not marked unused counts here, even with an unknown type, so entries can exceed
      // storages and streams together.
      ++used_entries_;
      if (type == kTypeStorage || type == kTypeRoot) ++storages_;
      if (type == kTypeStream) ++streams_;
      if (type != kTypeStorage && type != kTypeStream && type != kTypeRoot) {
        Problem(Format("directory: entry %u has object type %u, must be 0, 1, 2 or 5", i, type));
      }
      if (type == kTypeRoot && i != 0) Problem(Format("directory: entry %u is a second root entry", i));
      if (Color(i) != kRed && Color(i) != kBlack) {
        Warning(Format("directory: %s has color %u, must be 0 (red) or 1 (black)", Describe(i).c_str(), Color(i)));
      }
      CheckName(i);
      bool zero_clsid = std::all_of(p + 80, p + 96, [](uint8_t b) { return b == 0; });
      bool zero_created = Le64(p + 100) == 0;
      bool zero_modified = Le64(p + 108) == 0;
      if (type == kTypeStream) {
        if (Child(i) != kNoStream) Warning("directory: stream " + Describe(i) + " has a child link");
        if (!zero_clsid) Warning("directory: stream " + Describe(i) + " has a class id");
        if (!zero_created || !zero_modified) Warning("directory: stream " + Describe(i) + " has times set");
      }
      if (type == kTypeStorage && (Start(i) != 0 || Le64(p + 120) != 0)) {
        // Some writers (Wine) give storages ENDOFCHAIN: no sector is claimed, so only a note.
        if (Start(i) == kEndOfChain && Le64(p + 120) == 0) {
          Warning("directory: storage " + Describe(i) + " has starting sector ENDOFCHAIN, not 0");
        } else {
          Warning("directory: storage " + Describe(i) + " has a starting sector or a size, must be 0");
        }
      }
      if (type == kTypeRoot && !zero_created) Warning("directory: the root entry has a creation time");
    }
    if (Type(0) != kTypeRoot) {
      Problem(Format("directory: entry 0 has object type %u, must be 5 (the root)", Type(0)));
    } else {
      if (CompareNames(Name(0), u"Root Entry") != 0) {
        Warning("directory: the root entry is named '" + PrintableName(Name(0)) + "', must be 'Root Entry'");
      }
      if (Left(0) != kNoStream || Right(0) != kNoStream) Warning("directory: the root entry has siblings");
    }
  }

  void CheckName(uint32_t i) {
    const uint8_t* p = EntryBytes(i);
    // The length field is in bytes and includes the terminator: "Root Entry" has 10 units, so it
    // must say 22, and 22 / 2 - 1 gives back 10. The first test also rules out lengths below 2,
    // for which that subtraction would go negative.
    uint16_t length = Le16(p + 64);
    std::u16string name = Name(i);
    std::string who = Describe(i);
    if (length > 64 || length % 2 != 0 || length < 2) {
      Problem(Format("directory: %s has name length %u, must be even and 2 to 64", who.c_str(), length));
    } else if (static_cast<size_t>(length / 2 - 1) != name.size()) {
      Problem(Format("directory: %s has name length %u, but its name holds %zu units and a terminator (%zu)",
                     who.c_str(), length, name.size(), (name.size() + 1) * 2));
    }
    if (name.size() == 32) {
      Problem("directory: " + who + " has no terminator in its name");
    } else if (!IsValidName(name)) {
      Problem("directory: " + who + " has an invalid name");
    }
  }

  // --- mini FAT and mini stream ----------------------------------------------------------------

  void LoadMiniFat() {
    // Must follow LoadDirectory: the start and size of the mini stream are those of entry 0. If
    // this returns early, mini_sectors_ stays 0 and any mini chain is refused at its first step.
    std::vector<uint8_t> buf(sector_size_);
    Chain chain = WalkFat(minifat_start_, kOwnerMiniFat, "mini FAT");
    minifat_sectors_ = chain.sectors.size();
    if (chain.complete && chain.sectors.size() != minifat_count_) {
      Problem(Format("header: %u mini FAT sectors claimed, the mini FAT chain holds %zu", minifat_count_,
                     chain.sectors.size()));
    }
    minifat_.assign(chain.sectors.size() * per_sector_, kFreeSect);
    for (size_t i = 0; i < chain.sectors.size(); ++i) {
      if (!ReadSector(chain.sectors[i], buf.data())) return;
      for (uint32_t j = 0; j < per_sector_; ++j) minifat_[i * per_sector_ + j] = Le32(buf.data() + 4 * j);
    }
    if (Type(0) != kTypeRoot) return;

    uint64_t size = Size(0);
    // An empty mini stream has no chain to walk, so its start must be the end marker itself.
    if (size == 0) {
      if (Start(0) != kEndOfChain) {
        Problem("mini stream: empty, but its first sector is " + SectorName(Start(0)) + " instead of ENDOFCHAIN");
      }
      return;
    }
    Chain stream = WalkFat(Start(0), kOwnerMiniStream, "mini stream");
    ministream_sectors_ = stream.sectors.size();
    // Rounded up: 5000 bytes in 512-byte sectors need (5000 + 511) >> 9 = 10.
    uint64_t needed = (size + sector_size_ - 1) >> shift_;
    if (stream.complete && stream.sectors.size() != needed) {
      Problem(Format("mini stream: size %llu needs %llu sectors, its chain holds %zu",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed),
                     stream.sectors.size()));
    }
    // 5000 bytes are 79 mini sectors, while the ten sectors that hold them have room for 80.
    // Taking the smaller number keeps walks inside the declared size and, when the chain broke
    // after four sectors, inside the 32 mini sectors really there.
    uint64_t declared = (size + kMiniSectorSize - 1) / kMiniSectorSize;
    uint64_t present = stream.sectors.size() * static_cast<uint64_t>(sector_size_ / kMiniSectorSize);
    mini_sectors_ = static_cast<uint32_t>(std::min(declared, present));
    if (mini_sectors_ > minifat_.size()) {
      Problem(Format("mini FAT: covers %zu mini sectors, the mini stream holds %u", minifat_.size(), mini_sectors_));
    }
    // A plain array will do here, unlike for sectors, because its length is bounded by mini stream
    // sectors that were actually walked.
    mini_owner_.assign(mini_sectors_, kOwnerNone);
  }

  Chain WalkMiniFat(uint32_t start, uint32_t owner, const std::string& what) {
    // The mini-sector twin of WalkFat, with the same rule of one walk per owner. The range tests
    // against mini_sectors_ and the mini FAT must come first, as they guard the two arrays indexed
    // after them.
    Chain chain;
    uint32_t cur = start;
    uint32_t prev = kNoStream;
    for (;;) {
      if (cur == kEndOfChain) {
        chain.complete = true;
        break;
      }
      std::string where =
          prev == kNoStream ? "the first mini sector is " : Format("mini sector %u links to ", prev);
      if (cur > kMaxRegSect) {
        Problem(what + ": " + where + SectorName(cur));
        break;
      }
      if (cur >= mini_sectors_) {
        Problem(what + ": " + where +
                Format("mini sector %u, beyond the mini stream's %u mini sectors", cur, mini_sectors_));
        break;
      }
      if (cur >= minifat_.size()) {
        Problem(what + ": " + where + Format("mini sector %u, which the mini FAT does not cover", cur));
        break;
      }
      if (mini_owner_[cur] == owner) {
        Problem(what + Format(": the mini chain loops: mini sector %u links back to mini sector %u", prev, cur));
        break;
      }
      if (mini_owner_[cur] != kOwnerNone) {
        Problem(what + ": " + where + Format("mini sector %u, which belongs to ", cur) + OwnerName(mini_owner_[cur]));
        break;
      }
      mini_owner_[cur] = owner;
      chain.sectors.push_back(cur);
      prev = cur;
      cur = minifat_[cur];
    }
    return chain;
  }

  // --- the tree --------------------------------------------------------------------------------

  // One node of a storage's tree, with links already checked (-1 for none).
  struct Node {
    // The directory entry's number. left and right are not entry numbers but positions in the
    // nodes vector of the storage being walked.
    uint32_t id;
    int32_t left = -1, right = -1;
  };

  // Follows a link from a node of storage's tree; -1 when there is nothing (sound) to follow.
  int32_t Follow(uint32_t storage, uint32_t from, uint32_t link, std::vector<Node>* nodes,
                 std::vector<uint32_t>* storages) {
    // Accepts an entry at most once: it marks it reached, notes its parent and gives it a node.
    // Anything unsound is reported and treated as no link, so what ends up in nodes is a proper
    // tree that CheckOrder and CheckRedBlack can walk without further tests.
    if (link == kNoStream) return -1;
    // A storage is marked reached before its own tree is walked and so can't turn up among its
    // children. Equal numbers therefore mean the child link.
    std::string origin = from == storage ? "the child link of " : "a sibling link of ";
    std::string where = "directory: " + origin + (from == 0 ? std::string("the root entry") : Describe(from));
    if (link >= entries_) {
      Problem(where + Format(" points to entry %u, beyond the directory's %u entries", link, entries_));
      return -1;
    }
    uint8_t type = Type(link);
    if (type == kTypeUnused) {
      Problem(where + Format(" points to unused entry %u", link));
      return -1;
    }
    // Covers a cycle among siblings, a subtree shared by two storages, and a link back to the
    // root, which is marked before the walk starts. parent_ still names the storage that got there
    // first.
    if (reached_[link]) {
      Problem(Format("directory: entry %u ('", link) + PrintableName(Name(link)) + "') is reached twice, from '" +
              Path(storage) + "' and from '" + (link == 0 ? std::string("(start)") : Path(parent_[link])) +
              "' (a cycle or a shared subtree)");
      return -1;
    }
    if (type != kTypeStorage && type != kTypeStream) {
      Problem(where + Format(" points to entry %u of object type %u", link, type));
      return -1;
    }
    reached_[link] = 1;
    parent_[link] = storage;
    // Only queued: its children are walked later as a tree of their own, so nodes never mixes two
    // storages.
    if (type == kTypeStorage) storages->push_back(link);
    nodes->push_back(Node{link});
    return static_cast<int32_t>(nodes->size() - 1);
  }

  void WalkTree() {
    if (Type(0) != kTypeRoot) return;
    // Set by hand, as no link leads to the root. Any link that does is then refused by Follow.
    reached_[0] = 1;
    std::vector<uint32_t> storages = {0};
    std::vector<Node> nodes;
    std::vector<int32_t> stack;
    while (!storages.empty()) {
      uint32_t storage = storages.back();
      storages.pop_back();
      nodes.clear();
      int32_t top = Follow(storage, storage, Child(storage), &nodes, &storages);
      // Either an empty storage or a child link that was just reported; there is no tree to
      // compare.
      if (top < 0) continue;
      // Over the siblings; Follow refuses every entry seen before, so this ends.
      stack.assign(1, top);
      while (!stack.empty()) {
        int32_t n = stack.back();
        stack.pop_back();
        uint32_t id = nodes[n].id;
        int32_t left = Follow(storage, id, Left(id), &nodes, &storages);
        int32_t right = Follow(storage, id, Right(id), &nodes, &storages);
        // Stored only after both calls: Follow appends to nodes and may move its elements, so a
        // reference to nodes[n] taken earlier could dangle. The index stays good.
        nodes[n].left = left;
        nodes[n].right = right;
        if (left >= 0) stack.push_back(left);
        if (right >= 0) stack.push_back(right);
      }
      CheckOrder(storage, nodes, top);
      if (options_.require_red_black) CheckRedBlack(storage, nodes, top);
    }
  }

  std::string StorageName(uint32_t storage) const {
    return storage == 0 ? std::string("the root storage") : "storage '" + Path(storage) + "'";
  }

  // In order, the names must rise strictly.
  void CheckOrder(uint32_t storage, const std::vector<Node>& nodes, int32_t top) {
    // An in-order walk with its own stack, because a degenerate tree can be as deep as the storage
    // has elements, too deep for recursion. Each name is compared with the one just before it, so
    // names met as A, C, B give one report, C before B.
    std::vector<int32_t> stack;
    int32_t n = top;
    int32_t prev = -1;
    while (n >= 0 || !stack.empty()) {
      while (n >= 0) {
        stack.push_back(n);
        n = nodes[n].left;
      }
      n = stack.back();
      stack.pop_back();
      if (prev >= 0) {
        uint32_t a = nodes[prev].id, b = nodes[n].id;
        int order = CompareNames(Name(a), Name(b));
        if (order == 0) {
          Problem("directory: " + StorageName(storage) + " holds two elements named '" + PrintableName(Name(a)) +
                  Format("' (entries %u and %u)", a, b));
        } else if (order > 0) {
          Problem("directory: the tree of " + StorageName(storage) + " is out of order: '" + PrintableName(Name(a)) +
                  "' comes before '" + PrintableName(Name(b)) + "'");
        }
      }
      prev = n;
      n = nodes[n].right;
    }
  }

  void CheckRedBlack(uint32_t storage, const std::vector<Node>& nodes, int32_t top) {
    // A missing child isn't red, and neither is a node with an invalid color: only the value 0
    // counts.
    auto red = [&](int32_t n) { return n >= 0 && Color(nodes[n].id) == kRed; };
    std::string where = "red-black: " + StorageName(storage);
    if (red(top)) Problem(where + ": the tree's root '" + PrintableName(Name(nodes[top].id)) + "' is red");
    size_t red_red = 0, uneven = 0;
    std::string first_red_red, first_uneven;
    // Black heights bottom-up: nodes are numbered as they are found, children after their parent.
    std::vector<uint32_t> height(nodes.size(), 0);
    // Runs backwards because children have higher positions than their parent, so both heights are
    // ready when a node needs them, without recursion.
    for (size_t k = nodes.size(); k-- > 0;) {
      const Node& node = nodes[k];
      // The increment comes last in the condition, so it runs only for a real red pair, and the
      // name is kept for the first one alone.
      if (red(static_cast<int32_t>(k)) && (red(node.left) || red(node.right)) && red_red++ == 0) {
        first_red_red = PrintableName(Name(node.id));
      }
      // A missing child counts as height 1. A black leaf then has height 2 and a red one 1, so a
      // black node with a single red child is even: 1 on both sides.
      uint32_t hl = node.left >= 0 ? height[node.left] : 1;
      uint32_t hr = node.right >= 0 ? height[node.right] : 1;
      if (hl != hr && uneven++ == 0) first_uneven = PrintableName(Name(node.id));
      // Uneven sides go on with the larger height, so that the nodes above still have one value to
      // compare.
      height[k] = std::max(hl, hr) + (Color(node.id) == kRed ? 0 : 1);
    }
    if (red_red > 0) {
      Problem(where + Format(": %zu red nodes have a red child (first '", red_red) + first_red_red + "')");
    }
    if (uneven > 0) {
      Problem(where + Format(": the black height differs below %zu nodes (first '", uneven) + first_uneven + "')");
    }
  }

  // --- streams ---------------------------------------------------------------------------------

  void CheckStreams() {
    for (uint32_t i = 0; i < entries_; ++i) {
      // Entries outside the tree claim nothing. CheckOrphans reports them, and sectors that only
      // they use show up in the leak checks.
      if (!reached_[i] || Type(i) != kTypeStream) continue;
      uint64_t size = Size(i);
      // The starting sector of an empty stream isn't looked at. If it has a chain after all, its
      // sectors belong to no one and are found as leaks.
      if (size == 0) continue;
      std::string what = "stream '" + Path(i) + "'";
      uint32_t owner = kOwnerFirstEntry + i;
      // 4095 bytes go to the mini stream and need 64 mini sectors; 4096 bytes use regular sectors.
      if (size < kMiniStreamCutoff) {
        Chain chain = WalkMiniFat(Start(i), owner, what + " (in the mini stream)");
        uint64_t needed = (size + kMiniSectorSize - 1) / kMiniSectorSize;
        if (chain.complete && chain.sectors.size() != needed) {
          Problem(what + Format(": size %llu needs %llu mini sectors, its mini chain holds %zu",
                                static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed),
                                chain.sectors.size()));
        }
      } else {
        Chain chain = WalkFat(Start(i), owner, what);
        // Counts what was walked, even if the chain broke off later.
        data_sectors_ += chain.sectors.size();
        uint64_t needed = (size + sector_size_ - 1) >> shift_;
        if (chain.complete && chain.sectors.size() != needed) {
          Problem(what + Format(": size %llu needs %llu sectors, its chain holds %zu",
                                static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed),
                                chain.sectors.size()));
        }
      }
    }
  }

  void CheckOrphans() {
    // Without a valid root WalkTree does nothing, and every entry would be reported as an orphan.
    if (Type(0) != kTypeRoot) return;
    for (uint32_t i = 1; i < entries_; ++i) {
      uint8_t type = Type(i);
      // Entries of other types are left out, as CheckEntries has already reported them.
      if (!reached_[i] && (type == kTypeStorage || type == kTypeStream)) {
        Problem("directory: " + Describe(i) + " is not reachable from the root");
      }
    }
  }

  // --- leaks -----------------------------------------------------------------------------------

  void CheckMiniFatLeaks() {
    std::vector<uint32_t> leaked, past_end;
    for (size_t m = 0; m < minifat_.size(); ++m) {
      if (minifat_[m] == kFreeSect) continue;
      // Tested first because mini_owner_ has only mini_sectors_ elements, while the mini FAT is
      // padded to whole sectors and usually covers more.
      if (m >= mini_sectors_) {
        past_end.push_back(static_cast<uint32_t>(m));
      } else if (mini_owner_[m] == kOwnerNone) {
        leaked.push_back(static_cast<uint32_t>(m));
      }
    }
    if (!leaked.empty()) {
      Problem("mini FAT: " + Subject("mini sector", leaked, "is", "are") + " allocated but on no chain");
    }
    if (!past_end.empty()) {
      Warning("mini FAT: the " + std::string(past_end.size() == 1 ? "entry" : "entries") + " of " +
              Subject("mini sector", past_end, "", "") + ", past the end of the mini stream, " +
              (past_end.size() == 1 ? "is" : "are") + " not FREESECT");
    }
  }

  void CheckFatLeaks() {
    std::vector<uint32_t> leaked, fatsect, difsect, past_end;
    // The FAT is a whole number of sectors and may describe more sectors than exist, and the file
    // may be longer than the FAT reaches. Only the overlap can be free or leaked; entries past the
    // file's end are checked apart.
    uint64_t covered = std::min<uint64_t>(sectors_, fat_.size());
    for (uint32_t s = 0; s < covered; ++s) {
      // Owned sectors are done with here: their links were checked by the walk that claimed them,
      // and the marks of FAT and DIFAT sectors by CheckSpecialMarks.
      if (owner_.Get(s) != kOwnerNone) continue;
      uint32_t v = fat_[s];
      if (v == kFreeSect) {
        ++free_sectors_;
      } else if (s == RangeLockSector()) {
        continue;  // reported by CheckRangeLock
      } else if (v == kFatSect) {
        fatsect.push_back(s);
      } else if (v == kDifSect) {
        difsect.push_back(s);
      } else {
        leaked.push_back(s);
      }
    }
    for (uint64_t s = covered; s < fat_.size(); ++s) {
      if (fat_[s] != kFreeSect) past_end.push_back(static_cast<uint32_t>(s));
    }
    if (!leaked.empty()) Problem("FAT: " + Subject("sector", leaked, "is", "are") + " allocated but on no chain");
    // Taken before the lists become text, so the count is exact even when Ranges cuts its output
    // short.
    report_->stale_sectors = fatsect.size() + difsect.size();
    // Superseded copies of FAT and DIFAT sectors that a writer has not freed yet: no chain reaches
    // them and no reader looks at them, so they only hold space.
    if (!fatsect.empty()) {
      Warning("FAT: " + Subject("sector", fatsect, "is", "are") + " marked FATSECT but not listed in the DIFAT");
    }
    if (!difsect.empty()) {
      Warning("FAT: " + Subject("sector", difsect, "is", "are") + " marked DIFSECT but not on the DIFAT chain");
    }
    if (!past_end.empty()) {
      Warning("FAT: the " + std::string(past_end.size() == 1 ? "entry" : "entries") + " of " +
              Subject("sector", past_end, "", "") + ", past the end of the file, " +
              (past_end.size() == 1 ? "is" : "are") + " not FREESECT");
    }
  }

  // The sector that holds file offsets 0x7FFFFF00 to 0x7FFFFFFF, when the file reaches them.
  uint64_t RangeLockSector() const {
    // The maximum is no valid sector, so it matches nothing in CheckFatLeaks and fails the range
    // test in CheckRangeLock.
    if (src_->size() <= kRangeLockOffset) return UINT64_MAX;
    // One less because the header takes the first sector's place: the result is 4194302 with
    // 512-byte sectors and 524286 with 4096-byte ones.
    return (kRangeLockOffset >> shift_) - 1;
  }

  void CheckRangeLock() {
    uint64_t s = RangeLockSector();
    if (s >= sectors_) return;
    if (owner_.Get(s) != kOwnerNone) {
      Problem(Format("FAT: the range-lock sector %llu is used by ", static_cast<unsigned long long>(s)) +
              OwnerName(owner_.Get(s)));
    } else if (s < fat_.size() && fat_[s] != kFreeSect) {
      Problem(Format("FAT: the range-lock sector %llu is marked %s, must be FREESECT",
                     static_cast<unsigned long long>(s), SectorName(fat_[s]).c_str()));
    }
  }

  void FillStatistics() {
    // Chain lengths come from the walks, not from the header's claims. The sectors of the mini
    // stream count as data.
    report_->fat_sectors = fat_sectors_.size();
    report_->difat_sectors = difat_sectors_.size();
    report_->directory_sectors = dir_sectors_;
    report_->minifat_sectors = minifat_sectors_;
    report_->data_sectors = data_sectors_ + ministream_sectors_;
    report_->free_sectors = free_sectors_;
    report_->entries = used_entries_;
    report_->storages = storages_;
    report_->streams = streams_;
  }

  Source* src_;
  CheckOptions options_;
  CheckReport* report_;
  size_t suppressed_ = 0;

  uint16_t major_ = 0;
  uint32_t shift_ = 9, sector_size_ = 512, per_sector_ = 128;
  uint64_t sectors_ = 0;
  uint32_t dir_count_ = 0, fat_count_ = 0, dir_start_ = kEndOfChain, minifat_start_ = kEndOfChain;
  uint32_t minifat_count_ = 0, difat_start_ = kEndOfChain, difat_count_ = 0;

  Owners owner_;  // per sector
  std::vector<uint32_t> difat_;  // every DIFAT entry: the header's, then each DIFAT sector's
  std::vector<uint32_t> difat_sectors_, fat_sectors_;
  // Indexed by sector id; each value is the next sector of the chain or a marker. Its length is a
  // multiple of per_sector_ and independent of sectors_, so an id must be tested against both.
  std::vector<uint32_t> fat_;

  std::vector<uint8_t> dir_;
  uint32_t entries_ = 0;
  // The storage that holds each entry, not its parent node in the sibling tree; kNoStream until
  // WalkTree reaches the entry.
  std::vector<uint32_t> parent_;
  std::vector<uint8_t> reached_;
  size_t dir_sectors_ = 0;

  std::vector<uint32_t> minifat_;
  std::vector<uint32_t> mini_owner_;  // per mini sector
  uint32_t mini_sectors_ = 0;
  size_t minifat_sectors_ = 0, ministream_sectors_ = 0;

  uint64_t data_sectors_ = 0, free_sectors_ = 0;
  uint64_t used_entries_ = 0, storages_ = 0, streams_ = 0;
};

}  // namespace

// An OK status means only that the file could be opened and read. Damage is found in the report,
// which is cleared first, and after a read error holds what was found with the data available.
Status CheckFile(Env* env, const std::string& path, const CheckOptions& options, CheckReport* report) {
  *report = CheckReport();
  std::unique_ptr<File> file;
  Status s = env->Open(path, OpenMode::kReadOnly, &file);
  if (!s.ok()) return s;
  uint64_t size = 0;
  s = file->Size(&size);
  if (!s.ok()) return s;
  // The size is taken once, so all bounds in the check agree with each other. The source borrows
  // the file, which lives until this function returns.
  FileSource source(file.get(), size);
  Checker(&source, options, report).Run();
  return source.status();
}

// The data is only borrowed for the duration of the call. There is no status, as reading memory
// can't fail.
CheckReport CheckBytes(const uint8_t* data, size_t size, const CheckOptions& options) {
  CheckReport report;
  MemorySource source(data, size);
  Checker(&source, options, &report).Run();
  return report;
}

}  // namespace cfb

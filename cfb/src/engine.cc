// Opening and creating files, and the operations on elements and streams, which call down into
// the layers (cfb/README.md).
#include "engine.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "cfb/name.h"
#include "streams/spaces.h"

namespace cfb {

using internal::Check;
using internal::Color;
using internal::Corrupt;
using internal::DirEntry;
using internal::Header;
using internal::Load16;
using internal::Narrow;
using internal::Refuse;
using internal::Space;
using internal::Store32;
using internal::Throw;
using internal::Units;
using internal::kDirEntrySize;
using internal::kEndOfChain;
using internal::kEntryType;
using internal::kFatSect;
using internal::kHeaderSize;
using internal::kMaxRegSect;
using internal::kMaxV3FileSize;
using internal::kMiniSectorSize;
using internal::kMiniStreamCutoff;
using internal::kNoStream;
using internal::kSignature;

Engine::Engine(std::string path, std::unique_ptr<File> file, const Options& options, bool read_only)
    : path_(std::move(path)),
      options_(options),
      read_only_(read_only),
      sectors_(std::move(file), std::max<size_t>(options.cache_bytes / 512, 64)) {}

// A close discards what was not committed as a rollback does: what the transaction streamed to
// the file ahead of its commit is cleared, and what it appended is cut off again.
Engine::~Engine() {
  if (!read_only_ && sectors_.changed()) {
    try {
      Revert();
    } catch (...) {
      // Best effort: what is left lies in space the committed state calls free.
    }
  }
  SaveHints();
}

// Called as the object closes: hands what it learned to the next open of the same file.
void Engine::SaveHints() noexcept {
  // Damage met, or a commit whose end is unknown: no earlier verdict may stand for this file.
  if (txn_.failed() && !read_only_ && loaded_ && sectors_.file()) txn_.DropVerdict();
  if (sectors_.changed() || txn_.failed() || tainted_ || !loaded_ || !sectors_.file()) return;
  try {
    if (!read_only_) txn_.KeepVerdict();
    txn_.SaveHintsOrThrow();
  } catch (...) {
    // Nothing learned is kept; the next open learns it again.
  }
}


std::unique_ptr<Engine> Engine::Open(Env* env, const std::string& path, OpenMode mode, const Options& options) {
  std::unique_ptr<File> file;
  Check(env->Open(path, mode, &file));
  std::unique_ptr<Engine> e(new Engine(path, std::move(file), options, mode == OpenMode::kReadOnly));
  e->LoadHeader();
  return e;
}

std::unique_ptr<Engine> Engine::Create(Env* env, const std::string& path, const Options& options, bool replace) {
  if (options.major_version != 3 && options.major_version != 4)
    Refuse(Code::kInvalidArgument, "major version must be 3 or 4");
  // The empty file: header, one FAT sector (sector 0) and one directory sector (sector 1) holding
  // the root entry, written in a single call.
  const uint32_t shift = options.major_version == 3 ? 9 : 12;
  const uint32_t ssize = 1u << shift;
  std::vector<uint8_t> image(3 * size_t(ssize), 0);
  Header h;
  h.major_version = options.major_version;
  h.sector_shift = uint16_t(shift);
  h.num_fat_sectors = 1;
  h.first_dir_sector = 1;
  h.num_dir_sectors = options.major_version == 4 ? 1 : 0;
  h.difat[0] = 0;
  h.Serialize(image.data());
  uint8_t* fat = image.data() + ssize;
  std::memset(fat, 0xFF, ssize);
  Store32(fat, kFatSect);
  Store32(fat + 4, kEndOfChain);
  uint8_t* dir = image.data() + 2 * size_t(ssize);
  DirEntry root;
  root.name = u"Root Entry";
  root.type = uint8_t(EntryType::kRoot);
  root.color = Color::kBlack;
  root.start = kEndOfChain;
  root.Serialize(dir);
  DirEntry unused;
  for (uint32_t i = 1; i < ssize / kDirEntrySize; ++i) unused.Serialize(dir + i * kDirEntrySize);
  // Written in one piece, and for a new file atomically: a crash never leaves a file that later
  // opens refuse.
  std::unique_ptr<File> file;
  // Synced in every mode before it gets its name: a power cut never leaves a named file that
  // holds less than this.
  Check(replace ? env->CreateWith(path, image.data(), image.size(), true, &file)
                : env->CreateNewWith(path, image.data(), image.size(), true, &file));
  std::unique_ptr<Engine> e(new Engine(path, std::move(file), options, false));
  e->LoadHeader();
  e->txn_.MarkHeaderSynced();
  return e;
}

void Engine::LoadHeader() {
  uint64_t size = 0;
  Check(sectors_.file()->Size(&size));
  uint8_t buf[kHeaderSize];
  size_t got = 0;
  if (size < kHeaderSize) Throw(Code::kNotCompoundFile, path_ + ": too short for a compound file");
  Check(sectors_.file()->ReadAt(0, buf, kHeaderSize, &got));
  if (got < kHeaderSize || std::memcmp(buf, kSignature, 8) != 0)
    Throw(Code::kNotCompoundFile, path_ + ": no compound-file signature");
  Header h;
  h.Parse(buf);
  if (Load16(buf + 0x1C) != 0xFFFE) Corrupt("bad byte order mark");
  if (!((h.major_version == 3 && h.sector_shift == 9) || (h.major_version == 4 && h.sector_shift == 12)))
    Corrupt("unsupported version " + std::to_string(h.major_version) + " with sector shift " +
            std::to_string(h.sector_shift));
  if (h.mini_sector_shift != 6) Corrupt("bad mini sector shift");
  if (h.mini_stream_cutoff != kMiniStreamCutoff) Corrupt("bad mini stream cutoff");
  sectors_.SetGeometry(h.sector_shift, size);
  directory_.SetGeometry();
  if (h.num_fat_sectors == 0 || h.num_fat_sectors > sectors_.committed_count()) Corrupt("bad FAT sector count");
  if (h.num_difat_sectors > sectors_.committed_count()) Corrupt("bad DIFAT sector count");
  if (h.first_dir_sector >= sectors_.committed_count()) Corrupt("directory starts outside the file");
  sectors_.SetHeader(h);
  // The cache holds metadata: as many sectors as the file has of it (version 3 does not count its
  // directory sectors: then as many as the file has), never more bytes than the options allow.
  const uint64_t meta = uint64_t(h.num_fat_sectors) + h.num_difat_sectors + h.num_minifat_sectors +
                        (h.major_version == 4 ? h.num_dir_sectors : sectors_.committed_count());
  const size_t cache_sectors =
      size_t(std::clamp<uint64_t>(meta + 16, 16, std::max<size_t>(options_.cache_bytes >> h.sector_shift, 16)));
  sectors_.cache().SetCapacity(cache_sectors);
  fat_.Load();
  directory_.Load(h.first_dir_sector);
  mini_.Load(h.first_minifat_sector);
  txn_.LoadRecord(buf);
  // Before the root is read, so that its sector comes from what an earlier open cached.
  txn_.RestoreHints(buf);
  sectors_.cache().SetCapacity(cache_sectors);  // a hinted cache comes with the capacity it had
  DirEntry root = directory_.GetEntry(0);
  if (root.type != uint8_t(EntryType::kRoot)) Corrupt("entry 0 is not the root");
  mini_.UseRoot(root.start);
  loaded_ = true;
  if (!read_only_ && h.major_version == 3 && size > kMaxV3FileSize) Corrupt("version 3 file above 2 GB");
}

// ---- Operations on elements ----

// Frees every entry of the subtree hanging from `first` (a child link) and their content.
void Engine::FreeEntryTree(uint32_t first) {
  std::vector<uint32_t> stack;
  std::unordered_set<uint32_t> seen;
  if (first != kNoStream) stack.push_back(first);
  uint64_t bound = directory_.EntryBound();
  while (!stack.empty()) {
    uint32_t x = stack.back();
    stack.pop_back();
    if (x == 0 || !seen.insert(x).second || seen.size() > bound) Corrupt("directory tree reaches an entry twice");
    DirEntry e = directory_.GetEntry(x);
    if (e.unused()) Corrupt("directory tree reaches an unused entry");
    if (e.left != kNoStream) stack.push_back(e.left);
    if (e.right != kNoStream) stack.push_back(e.right);
    if (e.type == uint8_t(EntryType::kStorage) && e.child != kNoStream) stack.push_back(e.child);
    if (e.type == uint8_t(EntryType::kStream)) FreeContent(e);
    directory_.ReleaseEntry(x);
  }
}

void Engine::FreeContent(DirEntry& e) {
  if (e.type == uint8_t(EntryType::kStream)) {
    if (e.size > 0) {
      if (e.size < kMiniStreamCutoff) {
        internal::Streams::MiniSpace sp(streams_);
        streams_.FreeChain(sp, e.id, e.start, (e.size + kMiniSectorSize - 1) / kMiniSectorSize);
      } else {
        internal::Streams::RegularSpace sp(streams_);
        streams_.FreeChain(sp, e.id, e.start, (e.size + sectors_.sector_size() - 1) >> sectors_.shift());
      }
    }
    e.size = 0;
    e.start = kEndOfChain;
  } else if (e.type == uint8_t(EntryType::kStorage)) {
    FreeEntryTree(e.child);
    e.child = kNoStream;
  }
}

// Any name that an entry can hold is looked up, also one that the format does not let a new
// element take (another writer's "a/b"): what is in the file stays readable and removable.
uint32_t Engine::FindChild(uint32_t parent, std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameUnits) return kNoStream;
  return directory_.Lookup(parent, name, nullptr, nullptr);
}

uint8_t Engine::TypeOf(uint32_t id) { return directory_.GetEntry(id).type; }

uint32_t Engine::CreateChild(uint32_t parent, std::u16string_view name, uint8_t type) {
  if (!IsValidName(name)) Refuse(Code::kInvalidArgument, "invalid element name '" + Narrow(name) + "'");
  uint32_t x = directory_.Lookup(parent, name, nullptr, nullptr);
  const bool replace = x != kNoStream;
  DirEntry e;
  if (replace) {
    // Replace in place: the entry keeps its place in the tree, everything else is new.
    e = directory_.GetEntry(x);
    FreeContent(e);
    directory_.ReuseEntry(x);
  } else {
    x = directory_.AllocEntry(type);
  }
  e.name = std::u16string(name);
  e.type = type;
  e.clsid = {};
  e.state_bits = 0;
  e.ctime = e.mtime = 0;
  e.child = kNoStream;
  e.start = type == uint8_t(EntryType::kStream) ? kEndOfChain : 0;
  e.size = 0;
  directory_.PutEntry(x, e);
  if (type == uint8_t(EntryType::kStorage)) directory_.NoteEmptyTree(x);
  if (!replace) directory_.LinkChild(parent, x, name);
  return x;
}

void Engine::DestroyChild(uint32_t parent, std::u16string_view name) {
  uint32_t x = FindChild(parent, name);
  if (x == kNoStream) Refuse(Code::kNotFound, "no element named '" + Narrow(name) + "'");
  directory_.UnlinkChild(parent, x, name);
  DirEntry e = directory_.GetEntry(x);
  FreeContent(e);
  directory_.ReleaseEntry(x);
}

EntryInfo Engine::Info(uint32_t id) {
  DirEntry e = directory_.GetEntry(id);
  EntryInfo info;
  info.name = e.name;
  info.type = EntryType(e.type);
  info.size = e.type == uint8_t(EntryType::kStream) ? e.size : 0;
  info.clsid = e.clsid;
  info.state_bits = e.state_bits;
  info.creation_time = e.ctime;
  info.modification_time = e.mtime;
  return info;
}

void Engine::ListChildren(uint32_t parent, std::vector<EntryInfo>* out) {
  std::vector<uint32_t> ids;
  directory_.CollectChildren(parent, &ids);
  out->clear();
  for (uint32_t id : ids) out->push_back(Info(id));
  // Names that fold together (another writer's folding kept them apart) are listed both, each
  // under its own spelling, which is how a lookup finds it. The same spelling twice is damage:
  // which one a lookup would find is not defined.
  std::stable_sort(out->begin(), out->end(),
                   [](const EntryInfo& a, const EntryInfo& b) { return CompareNames(a.name, b.name) < 0; });
  for (size_t i = 1; i < out->size(); ++i) {
    for (size_t j = i; j-- > 0 && CompareNames((*out)[j].name, (*out)[i].name) == 0;) {
      if ((*out)[j].name == (*out)[i].name)
        Corrupt("two elements named '" + Narrow((*out)[i].name) + "' in one storage");
    }
  }
}

void Engine::SetClsid(uint32_t id, const std::array<uint8_t, 16>& clsid) {
  DirEntry e = directory_.GetEntry(id);
  e.clsid = clsid;
  directory_.PutEntry(id, e);
}

void Engine::SetStateBits(uint32_t id, uint32_t bits) {
  DirEntry e = directory_.GetEntry(id);
  e.state_bits = bits;
  directory_.PutEntry(id, e);
}

void Engine::SetTimes(uint32_t id, uint64_t ctime, uint64_t mtime) {
  DirEntry e = directory_.GetEntry(id);
  if (e.type == uint8_t(EntryType::kRoot) && ctime != 0)
    Refuse(Code::kInvalidArgument, "the root entry has no creation time in this format");
  e.ctime = ctime;
  e.mtime = mtime;
  directory_.PutEntry(id, e);
}

void Engine::CheckHandle(uint32_t id, uint64_t gen, uint8_t type) {
  if (Generation(id) != gen) Refuse(Code::kReverted, "the element was destroyed, replaced or rolled back");
  uint8_t t = directory_.EntryBytes(id)[kEntryType];
  bool ok = t == type || (type == uint8_t(EntryType::kStorage) && t == uint8_t(EntryType::kRoot));
  if (!ok) Refuse(Code::kReverted, "the element is gone");
}

void Engine::Commit() {
  CheckMayChange();
  txn_.Commit();
}

void Engine::Revert() { txn_.Revert(); }

void Engine::CheckMayChange() const {
  if (read_only_) Refuse(Code::kAccessDenied, path_ + " is open read-only");
  if (txn_.failed()) Refuse(Code::kFailed, path_ + ": refusing changes after an earlier failure");
}

// Before a change: the file may be changed, and every unit a chain reaches is known.
void Engine::CheckWritable() {
  CheckMayChange();
  // A verdict kept from an earlier object of a file nobody wrote since stands for the claim: only
  // the chains this change touches are walked, and only units the committed state calls free are
  // taken, which no chain of a file claimed sound reaches.
  if (!alloc_.reached().claimed_all() && txn_.VerdictKept()) alloc_.reached().ClaimedAll();
  streams_.ClaimAll();
}

// ---- Stream operations ----

// Gives e the content, moving it between the mini stream and regular sectors as its size says.
void Engine::Rewrite(DirEntry& e, const std::vector<uint8_t>& content) {
  FreeContent(e);
  if (content.empty()) return;
  internal::Streams::Spaces spaces(streams_);
  Space& sp = spaces.SpaceFor(content.size());
  streams_.WriteUnits(sp, e, 0, content.data(), content.size(), content.size());
}

// A size is given out only when the stream's chain holds it: a host sizes its buffer by it.
uint64_t Engine::StreamSize(uint32_t id) {
  const DirEntry e = directory_.GetEntry(id);
  if (e.type != uint8_t(EntryType::kStream) || e.size == 0) return e.size;
  internal::Streams::Spaces spaces(streams_);
  Space& sp = spaces.SpaceFor(e.size);
  const uint64_t units = Units(e.size, sp.unit());
  if (units > sp.limit()) Corrupt("stream size exceeds the file");
  if (!streams_.WalkedAtLeast(sp, id, units)) streams_.WalkChain(sp, id, e.start, units);
  return e.size;
}

size_t Engine::StreamRead(uint32_t id, uint64_t offset, void* buf, size_t n) {
  return streams_.ReadEntry(directory_.GetEntry(id), offset, buf, n);
}

// The largest stream a file of this version can hold: below 2 GB for version 3 (header, FAT and
// directory take their share), below 2^32 sectors for version 4.
uint64_t Engine::MaxStreamSize() const {
  if (sectors_.committed().major_version == 3) return kMaxV3FileSize - 4 * uint64_t(sectors_.sector_size());
  return (uint64_t(kMaxRegSect) - 4) * sectors_.sector_size();
}

void Engine::StreamWrite(uint32_t id, uint64_t offset, const void* data, size_t n) {
  if (n == 0) return;
  if (offset > MaxStreamSize() || n > MaxStreamSize() - offset)
    Throw(Code::kNoSpace, "the stream would pass the format's size limit");
  DirEntry e = directory_.GetEntry(id);
  const uint64_t new_size = std::max<uint64_t>(e.size, offset + n);
  const bool was_mini = e.size < kMiniStreamCutoff, mini = new_size < kMiniStreamCutoff;
  if (!mini) txn_.WillWrite(n);
  if (e.size > 0 && was_mini != mini) {
    std::vector<uint8_t> content(size_t(new_size), 0);
    streams_.ReadEntry(e, 0, content.data(), size_t(e.size));
    std::memcpy(content.data() + offset, data, n);
    Rewrite(e, content);
  } else {
    internal::Streams::Spaces spaces(streams_);
    Space& sp = spaces.SpaceFor(new_size);
    streams_.WriteUnits(sp, e, offset, static_cast<const uint8_t*>(data), n, new_size);
  }
  directory_.PutEntry(id, e);
}

void Engine::StreamResize(uint32_t id, uint64_t size) {
  if (size > MaxStreamSize()) Throw(Code::kNoSpace, "the stream would pass the format's size limit");
  DirEntry e = directory_.GetEntry(id);
  if (size == e.size) return;
  const bool was_mini = e.size < kMiniStreamCutoff, mini = size < kMiniStreamCutoff;
  if (!mini && size > e.size) txn_.WillWrite(size - e.size);
  if (e.size > 0 && size > 0 && was_mini != mini) {
    std::vector<uint8_t> content(size_t(size), 0);
    streams_.ReadEntry(e, 0, content.data(), size_t(std::min(size, e.size)));
    Rewrite(e, content);
  } else if (size == 0) {
    FreeContent(e);
  } else {
    internal::Streams::Spaces spaces(streams_);
    Space& sp = spaces.SpaceFor(size);
    if (size > e.size) streams_.WriteUnits(sp, e, e.size, nullptr, size_t(size - e.size), size);
    else streams_.ShrinkUnits(sp, e, size);
  }
  directory_.PutEntry(id, e);
}

}  // namespace cfb

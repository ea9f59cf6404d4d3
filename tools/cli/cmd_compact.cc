// compact: rewrites a compound file without its free space and renames the copy into place.
//
// The original stays locked exclusively from the first check to the rename, so no one can open
// it meanwhile; the engine reads it through that same open file. The copy is made beside it
// (same file system, so the rename is atomic) by the packer (packer.h: its only free sectors are
// the room it leaves among a large file's metadata), checked with
// the checker, compared stream by stream with the original, synced, and only then renamed over
// it. Any failure before the rename removes the copy and leaves the original as it was. Copies
// that an earlier compact or repair left when it was killed are removed first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "commands.h"
#include "common.h"
#include "files.h"
#include "packer.h"
#include "temp_copy.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 64 * 1024;

// A step of the copy or the comparison failed; what says which.
struct Trouble {
  std::string what;
};

void Must(const cfb::Status& s, const std::string& what) {
  if (!s.ok()) throw Trouble{what + ": " + Explain(s)};
}

std::string Join(const std::string& parent, const std::u16string& name) {
  return (parent.empty() ? "" : parent + "/") + Utf16ToUtf8(name);
}

void TakeMetadata(const cfb::EntryInfo& info, PackNode* node) {
  node->clsid = info.clsid;
  node->state_bits = info.state_bits;
  node->creation_time = info.creation_time;
  node->modification_time = info.modification_time;
}

struct CopyStats {
  uint64_t storages = 0, streams = 0, bytes = 0;
};

// Reads a stream of the original as the packer writes it.
std::function<void(uint64_t, uint8_t*, size_t)> StreamReader(const cfb::Stream& src, const std::string& where) {
  return [src, where](uint64_t offset, uint8_t* buf, size_t n) {
    for (size_t done = 0; done < n;) {
      size_t got = 0;
      Must(src.ReadAt(offset + done, buf + done, n - done, &got), "reading " + where);
      if (got == 0) throw Trouble{"reading " + where + ": the stream ends early"};
      done += got;
    }
  };
}

// One child of a storage as a node; a storage's own children come later.
void DescribeChild(const cfb::Storage& from, const cfb::EntryInfo& child, const std::string& path, PackNode* node,
                   CopyStats* stats) {
  node->name = child.name;
  if (child.type == cfb::EntryType::kStorage) {
    node->storage = true;
    TakeMetadata(child, node);
    ++stats->storages;
    return;
  }
  const std::string where = Quoted(path);
  cfb::Stream src;
  Must(from.OpenStream(child.name, &src), "opening " + where);
  node->size = child.size;
  node->read = StreamReader(src, where);
  ++stats->streams;
  stats->bytes += child.size;
}

// The tree below from, for the packer; each stream is read from the original as it is written.
void DescribeTree(const cfb::Storage& from, PackNode* root, CopyStats* stats) {
  struct Pending {
    cfb::Storage from;
    PackNode* to;
    std::string path;
  };
  cfb::EntryInfo info;
  Must(from.Stat(&info), "reading the root");
  TakeMetadata(info, root);
  root->storage = true;
  std::vector<Pending> stack{{from, root, ""}};
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    std::vector<cfb::EntryInfo> children;
    Must(p.from.List(&children), "listing " + (p.path.empty() ? "the root" : Quoted(p.path)));
    p.to->children.reserve(children.size());
    for (const cfb::EntryInfo& child : children) {
      if (child.type != cfb::EntryType::kStorage && child.type != cfb::EntryType::kStream) continue;
      p.to->children.emplace_back();
      DescribeChild(p.from, child, Join(p.path, child.name), &p.to->children.back(), stats);
    }
    // Storages are walked once their parent's list is complete: the vector no longer moves.
    for (PackNode& node : p.to->children) {
      if (!node.storage) continue;
      cfb::Storage src;
      Must(p.from.OpenStorage(node.name, &src), "opening " + Quoted(Join(p.path, node.name)));
      stack.push_back({src, &node, Join(p.path, node.name)});
    }
  }
}

bool SameStreamBytes(const cfb::Stream& a, const cfb::Stream& b, uint64_t size, const std::string& where) {
  std::vector<uint8_t> x(kChunk), y(kChunk);
  for (uint64_t offset = 0; offset < size;) {
    size_t got_a = 0, got_b = 0;
    Must(a.ReadAt(offset, x.data(), x.size(), &got_a), "reading " + where + " of the original");
    Must(b.ReadAt(offset, y.data(), y.size(), &got_b), "reading " + where + " of the copy");
    if (got_a != got_b || got_a == 0 || std::memcmp(x.data(), y.data(), got_a) != 0) return false;
    offset += got_a;
  }
  return true;
}

// Throws a Trouble naming the first element in which the two trees differ.
void CompareTrees(const cfb::Storage& original, const cfb::Storage& copy) {
  struct Pending {
    cfb::Storage a, b;
    std::string path;
  };
  std::vector<Pending> stack{{original, copy, ""}};
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    const std::string here = p.path.empty() ? "the root" : Quoted(p.path);
    std::vector<cfb::EntryInfo> xs, ys;
    Must(p.a.List(&xs), "listing " + here + " of the original");
    Must(p.b.List(&ys), "listing " + here + " of the copy");
    if (xs.size() != ys.size()) throw Trouble{here + " holds a different number of elements"};
    for (size_t i = 0; i < xs.size(); ++i) {
      const cfb::EntryInfo& x = xs[i];
      const cfb::EntryInfo& y = ys[i];
      const std::string path = Join(p.path, x.name);
      const std::string where = Quoted(path);
      if (x.name != y.name || x.type != y.type) throw Trouble{where + " is missing or differs in the copy"};
      if (x.type == cfb::EntryType::kStorage) {
        if (x.clsid != y.clsid || x.state_bits != y.state_bits || x.creation_time != y.creation_time ||
            x.modification_time != y.modification_time) {
          throw Trouble{where + ": CLSID, state bits or times differ"};
        }
        cfb::Storage sa, sb;
        Must(p.a.OpenStorage(x.name, &sa), "opening " + where + " of the original");
        Must(p.b.OpenStorage(y.name, &sb), "opening " + where + " of the copy");
        stack.push_back({sa, sb, path});
      } else if (x.type == cfb::EntryType::kStream) {
        if (x.size != y.size) throw Trouble{where + ": the sizes differ"};
        cfb::Stream sa, sb;
        Must(p.a.OpenStream(x.name, &sa), "opening " + where + " of the original");
        Must(p.b.OpenStream(y.name, &sb), "opening " + where + " of the copy");
        if (!SameStreamBytes(sa, sb, x.size, where)) throw Trouble{where + ": the bytes differ"};
      }
    }
  }
}

void SyncPath(const std::string& path, int flags, const std::string& shown) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw Trouble{"syncing " + shown + ": " + std::strerror(err)};
  }
  ::close(fd);
}

// Packs the original's tree into temp and proves the copy: every check of the checker passes and
// every stream equals the original's. Throws a Trouble otherwise.
void WriteVerifiedCopy(cfb::CompoundFile& original, const TempCopy& temp, CopyStats* stats, cfb::CheckReport* after) {
  cfb::Env* env = cfb::Env::Default();
  {
    PackNode root;
    DescribeTree(original.Root(), &root, stats);
    try {
      WritePacked(temp.fd(), original.major_version(), root);
    } catch (const std::runtime_error& e) {
      throw Trouble{"making " + temp.shown() + ": " + e.what()};
    }
  }
  cfb::CheckOptions strict;  // the copy is this engine's own work: every check applies
  Must(cfb::CheckFile(env, temp.path(), strict, after), "checking the copy");
  if (!after->ok()) throw Trouble{"the copy fails the checker: " + ShownLine(after->problems.front())};
  std::unique_ptr<cfb::CompoundFile> copy;
  Must(cfb::CompoundFile::Open(env, temp.path(), cfb::OpenMode::kReadOnly, cfb::Options(), &copy), "opening the copy");
  CompareTrees(original.Root(), copy->Root());
}

// Renames the proven copy over the file's name; returns the copy's size.
uint64_t PutCopyInPlace(TempCopy* temp, const HeldForRewrite& hold) {
  std::error_code ec;
  temp->TakeModeAndOwner(hold.mode, hold.uid, hold.gid);
  if (::fsync(temp->fd()) != 0) throw Trouble{"syncing " + temp->shown() + ": " + std::strerror(errno)};
  const uint64_t size = fs::file_size(temp->path(), ec);
  if (!temp->StillOurs()) throw Trouble{temp->shown() + " was removed or replaced meanwhile"};
  if (::rename(temp->path().c_str(), hold.path.c_str()) != 0) {
    throw Trouble{"renaming " + temp->shown() + " over it: " + std::strerror(errno)};
  }
  temp->Keep();
  return size;
}

}  // namespace

int RunCompact(const std::string& file) {
  HeldForRewrite hold = HoldForRewrite(file, "compacted");
  const fs::path& path = hold.path;
  std::unique_ptr<cfb::File>& held = hold.file;
  cfb::Status s;
  uint64_t size_before = 0;
  s = held->Size(&size_before);
  if (!s.ok()) ThrowStatus(file, s);
  HeldFileEnv lent(path.string(), held.get());

  cfb::CheckOptions lenient;
  lenient.require_red_black = false;  // the copy gets a fresh tree
  cfb::CheckReport before;
  s = cfb::CheckFile(&lent, path.string(), lenient, &before);
  if (!s.ok()) ThrowStatus(file, s);
  if (!before.ok()) {
    throw CliError(kExitDamaged, file + ": damaged (" + std::to_string(before.problems.size()) +
                                     (before.problems.size() == 1 ? " problem" : " problems") +
                                     ", first: " + ShownLine(before.problems.front()) +
                                     "); refusing to compact it. 'persist check " + file + "' lists every problem");
  }
  std::unique_ptr<cfb::CompoundFile> original;
  s = cfb::CompoundFile::Open(&lent, path.string(), cfb::OpenMode::kReadOnly, cfb::Options(), &original);
  if (!s.ok()) ThrowStatus(file, s);

  RemoveStaleCopies(path);
  TempCopy temp(path, "compact", file);

  CopyStats stats;
  cfb::CheckReport after;
  uint64_t size_after = 0;
  try {
    WriteVerifiedCopy(*original, temp, &stats, &after);
    size_after = PutCopyInPlace(&temp, hold);
  } catch (const Trouble& t) {
    throw CliError(kExitError, file + ": not compacted, left as it was: " + t.what);
  }
  try {
    SyncPath(path.parent_path().string(), O_RDONLY | O_DIRECTORY, "the folder");
  } catch (const Trouble& t) {
    std::fprintf(stderr, "persist: %s: compacted, but %s\n", file.c_str(), t.what.c_str());
  }

  std::printf("%s: compacted from %s to %s; free sectors %llu before, %llu after\n", file.c_str(),
              SizeText(size_before).c_str(), SizeText(size_after).c_str(),
              static_cast<unsigned long long>(before.free_sectors),
              static_cast<unsigned long long>(after.free_sectors));
  std::printf(
      "%s: copied %llu storages and %llu streams (%llu bytes); the checker passes and "
      "every stream equals the original's\n",
      file.c_str(), static_cast<unsigned long long>(stats.storages), static_cast<unsigned long long>(stats.streams),
      static_cast<unsigned long long>(stats.bytes));
  return kExitOk;
}

}  // namespace persist_cli

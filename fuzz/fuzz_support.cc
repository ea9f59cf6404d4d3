/*
 * Aborts on faults, measures heap growth against a bound, walks a compound file through the public
 * API and gives files of an Env changing identities. Walk() runs a Walker, which keeps pending
 * storages on its own stack and sends each opened stream to ReadStream(), which reads it twice
 * through ReadAll() and compares the results. Failed calls go through Error(), which counts them
 * and aborts only in strict mode; contradictory answers abort in either mode. IdentityFile raises
 * and reads version counts held in its IdentityEnv, so the env must outlive the files it opened.
 */
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cfb/name.h"

namespace fuzz {

void Fail(const char* fmt, ...) {
  std::fputs("\n*** FUZZ FAULT: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// Works unit by unit, so a surrogate pair comes out as two escapes. A backslash passes unescaped,
// so different names can give the same text: use it for reports, not as a key.
std::string Narrow(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Backslash, u, four digits and the terminator take 7 bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// Passing one call's result as the next call's seed gives the hash of the joined bytes, which is
// why ReadAll() gets the same value for any chunk size. With n of 0 the seed comes back unchanged.
uint64_t Hash(const uint8_t* data, size_t n, uint64_t seed) {
  uint64_t h = seed;
  for (size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The caller must take the baseline and reset the peak before the work it measures. For a 1 MiB
// input MemoryBudget() gives 66 MiB, so with a baseline of 10 MiB a peak of 76 MiB still passes.
void CheckMemory(int64_t baseline, uint64_t budget, const char* what) {
  if (!meter::Active()) return;
  const int64_t used = meter::Peak() - baseline;
  // The sign is tested first, because a negative difference would turn into a huge unsigned
  // number.
  if (used > 0 && static_cast<uint64_t>(used) > budget) {
    Fail("%s: the heap grew by %lld bytes, more than the %llu bytes allowed", what, static_cast<long long>(used),
         static_cast<unsigned long long>(budget));
  }
}

namespace {

using cfb::EntryInfo;
using cfb::EntryType;
using cfb::Status;

std::u16string UpperCased(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = cfb::UpperCaseUnit(c);
  return out;
}

// Serves one walk: the counts and both read buffers live as long as the object.
class Walker {
 public:
  // A chunk of 0 becomes 1: with an empty buffer no read could ever be shorter than the buffer,
  // and ReadAll() would not end.
  Walker(const WalkOptions& o) : o_(o), a_(o.chunk_a ? o.chunk_a : 1), b_(o.chunk_b ? o.chunk_b : 1) {}

  WalkStats Run(cfb::Storage root) {
    struct Item {
      cfb::Storage storage;
      std::string path;
    };
    std::vector<Item> stack;
    stack.push_back(Item{root, ""});
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      // The root's path stays empty so that its children become "/a" and not "//a"; the slash is
      // for reports only.
      const std::string shown = item.path.empty() ? "/" : item.path;
      EntryInfo self;
      Status s = item.storage.Stat(&self);
      if (!s.ok()) Error(s, "Stat of storage '" + shown + "'");
      std::vector<EntryInfo> kids;
      s = item.storage.List(&kids);
      if (!s.ok()) {
        Error(s, "List of '" + shown + "'");
        continue;
      }
      for (size_t i = 0; i < kids.size(); ++i) {
        const EntryInfo& k = kids[i];
        // Counted before the element is opened, so those that fail to open count too. With a limit
        // of 11 the 12th element is the fault; the default limit of 0 rejects the first one, so
        // callers must set it.
        if (++stats_.entries > o_.max_entries) {
          Fail(
              "the walk met more than %llu elements, more than the file can hold: the engine "
              "took a cycle or a shared entry for a tree (at '%s')",
              static_cast<unsigned long long>(o_.max_entries), shown.c_str());
        }
        const std::string path = item.path + "/" + Narrow(k.name);
        // Equal names fail as well, since the order must rise strictly.
        if (o_.strict && i > 0 && cfb::CompareNames(kids[i - 1].name, k.name) >= 0) {
          Fail("sound file: List of '%s' gives '%s' before '%s', out of the format's order", shown.c_str(),
               Narrow(kids[i - 1].name).c_str(), Narrow(k.name).c_str());
        }
        if (k.type == EntryType::kStorage) {
          cfb::Storage child;
          s = item.storage.OpenStorage(k.name, &child);
          if (!s.ok()) {
            Error(s, "OpenStorage '" + path + "'");
            continue;
          }
          // The root is not counted here, so a caller comparing with a count that includes it must
          // add one.
          ++stats_.storages;
          if (o_.strict) CheckSameStorage(item.storage, k, path);
          stack.push_back(Item{child, path});
        } else if (k.type == EntryType::kStream) {
          cfb::Stream child;
          s = item.storage.OpenStream(k.name, &child);
          if (!s.ok()) {
            Error(s, "OpenStream '" + path + "'");
            continue;
          }
          ++stats_.streams;
          if (o_.strict) CheckSameStream(item.storage, k, path);
          ReadStream(child, k, path);
        } else if (o_.strict) {
          Fail("sound file: '%s' listed with element type %d", path.c_str(), static_cast<int>(k.type));
        }
      }
    }
    return stats_;
  }

 private:
  void Error(const Status& s, const std::string& what) {
    ++stats_.errors;
    if (stats_.first_error.ok()) stats_.first_error = s;
    if (o_.strict) Fail("sound file: %s failed: %s", what.c_str(), s.ToString().c_str());
  }

  // Names match without regard to case: the upper-cased name must open the same element.
  void CheckSameStorage(cfb::Storage& parent, const EntryInfo& k, const std::string& path) {
    cfb::Storage again;
    Status s = parent.OpenStorage(UpperCased(k.name), &again);
    if (!s.ok()) Fail("sound file: '%s' does not open by its upper-cased name: %s", path.c_str(), s.ToString().c_str());
    EntryInfo info;
    s = again.Stat(&info);
    // The name is compared exactly, because a lookup that landed on another element would also
    // succeed.
    if (!s.ok() || info.name != k.name)
      Fail("sound file: '%s' opened by its upper-cased name is another element", path.c_str());
  }

  void CheckSameStream(cfb::Storage& parent, const EntryInfo& k, const std::string& path) {
    cfb::Stream again;
    Status s = parent.OpenStream(UpperCased(k.name), &again);
    if (!s.ok()) Fail("sound file: '%s' does not open by its upper-cased name: %s", path.c_str(), s.ToString().c_str());
    EntryInfo info;
    s = again.Stat(&info);
    if (!s.ok() || info.name != k.name)
      Fail("sound file: '%s' opened by its upper-cased name is another element", path.c_str());
  }

  // Reads the stream whole in chunks of `buf`'s size; false on an error (already counted).
  bool ReadAll(cfb::Stream& st, uint64_t size, std::vector<uint8_t>& buf, const std::string& path, uint64_t* hash,
               uint64_t* length) {
    uint64_t off = 0, h = 14695981039346656037ull;
    // Ends at the first chunk that is not full. A stream of 1024 bytes read by 512 takes three
    // reads: 512, 512 and 0.
    for (;;) {
      size_t got = 0;
      Status s = st.ReadAt(off, buf.data(), buf.size(), &got);
      if (!s.ok()) {
        Error(s, "ReadAt " + std::to_string(off) + " of '" + path + "'");
        return false;
      }
      // Must come before Hash(), which would otherwise read beyond the buffer.
      if (got > buf.size()) Fail("ReadAt of '%s' reports %zu bytes read into %zu", path.c_str(), got, buf.size());
      if (off + got > size) {
        Fail("ReadAt %llu of '%s' returns %zu bytes, past the stream's size %llu", static_cast<unsigned long long>(off),
             path.c_str(), got, static_cast<unsigned long long>(size));
      }
      if (got < buf.size() && off + got < size) {
        Fail("ReadAt %llu of '%s' returns %zu of %zu bytes, short of the stream's size %llu, without an error",
             static_cast<unsigned long long>(off), path.c_str(), got, buf.size(),
             static_cast<unsigned long long>(size));
      }
      h = Hash(buf.data(), got, h);
      off += got;
      // Both passes add to this total, so a stream read whole twice counts double.
      stats_.bytes += got;
      // The checks above trust the size the engine itself reports; this one holds it to the
      // caller's limit. With a limit of 6144 and chunks of 4096, the second full chunk reaches
      // 8192 and fails.
      if (off > o_.max_stream_bytes) {
        Fail("stream '%s' yields more than %llu bytes, more than the file holds", path.c_str(),
             static_cast<unsigned long long>(o_.max_stream_bytes));
      }
      if (got < buf.size()) break;
    }
    *hash = h;
    *length = off;
    return true;
  }

  void ReadStream(cfb::Stream& st, const EntryInfo& k, const std::string& path) {
    uint64_t size = 0;
    Status s = st.Size(&size);
    if (!s.ok()) {
      Error(s, "Size of '" + path + "'");
      return;
    }
    if (size != k.size) {
      Fail("stream '%s': List gives size %llu, Size %llu", path.c_str(), static_cast<unsigned long long>(k.size),
           static_cast<unsigned long long>(size));
    }
    EntryInfo info;
    s = st.Stat(&info);
    if (!s.ok()) {
      // A failed Stat does not stop the reads that follow, unlike a failed Size, without which
      // they have no end to check against.
      Error(s, "Stat of '" + path + "'");
    } else if (info.size != size || info.type != EntryType::kStream) {
      Fail("stream '%s': Stat gives size %llu type %d, Size %llu", path.c_str(),
           static_cast<unsigned long long>(info.size), static_cast<int>(info.type),
           static_cast<unsigned long long>(size));
    }
    uint64_t ha = 0, la = 0, hb = 0, lb = 0;
    if (!ReadAll(st, size, a_, path, &ha, &la)) return;
    if (la != size)
      Fail("stream '%s': read %llu bytes of %llu", path.c_str(), static_cast<unsigned long long>(la),
           static_cast<unsigned long long>(size));
    if (!ReadAll(st, size, b_, path, &hb, &lb)) {
      if (o_.strict) Fail("stream '%s' read once, failed the second time", path.c_str());
      return;
    }
    if (la != lb || ha != hb)
      Fail("stream '%s' gives other bytes when read in chunks of %zu and of %zu", path.c_str(), a_.size(), b_.size());
    // Reads at and past the end, up to offsets that overflow a careless sum, give nothing.
    const uint64_t far[] = {size, size + 1, size + 4096, uint64_t{1} << 40, ~uint64_t{0} - 10, ~uint64_t{0}};
    for (uint64_t off : far) {
      // Skips offsets that fall inside the stream: 1 << 40 in a larger one, or a sum that wrapped
      // around.
      if (off < size) continue;
      // Starts nonzero so that a successful read which leaves the count unset is caught.
      size_t got = 7;
      s = st.ReadAt(off, a_.data(), a_.size(), &got);
      if (s.ok() && got != 0)
        Fail("ReadAt %llu of '%s' (size %llu) returns %zu bytes", static_cast<unsigned long long>(off), path.c_str(),
             static_cast<unsigned long long>(size), got);
      if (!s.ok() && o_.strict)
        Fail("sound file: ReadAt %llu past the end of '%s' fails: %s", static_cast<unsigned long long>(off),
             path.c_str(), s.ToString().c_str());
    }
  }

  // A reference, so the options must outlive the walker.
  const WalkOptions& o_;
  std::vector<uint8_t> a_, b_;
  WalkStats stats_;
};

}  // namespace

WalkStats Walk(cfb::Storage root, const WalkOptions& options) { return Walker(options).Run(root); }

// ---- IdentityEnv ----

class IdentityFile : public cfb::File {
 public:
  IdentityFile(IdentityEnv* env, std::string path, std::unique_ptr<cfb::File> base)
      : env_(env), path_(std::move(path)), base_(std::move(base)) {}
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return base_->ReadAt(offset, buf, n, got);
  }
  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    // Raised before the write, so the identity changes even when the write fails.
    env_->Touch(path_);
    return base_->WriteAt(offset, buf, n);
  }
  Status Sync() override { return base_->Sync(); }
  Status Size(uint64_t* size) override { return base_->Size(size); }
  Status Truncate(uint64_t size) override {
    env_->Touch(path_);
    return base_->Truncate(size);
  }
  // Built at each call from the env's current count, which all handles on the path share:
  // "fuzz-env-1:/a#0" becomes "fuzz-env-1:/a#1" after one write.
  std::string Identity() override { return env_->prefix_ + path_ + "#" + std::to_string(env_->versions_[path_]); }

 private:
  IdentityEnv* env_;
  std::string path_;
  std::unique_ptr<cfb::File> base_;
};

IdentityEnv::IdentityEnv(cfb::Env* base) : base_(base) {
  // Shared by all instances in the process, so each prefix is new.
  static uint64_t instances = 0;
  prefix_ = "fuzz-env-" + std::to_string(++instances) + ":";
}

Status IdentityEnv::Open(const std::string& path, cfb::OpenMode mode, std::unique_ptr<cfb::File>* out) {
  std::unique_ptr<cfb::File> base;
  Status s = base_->Open(path, mode, &base);
  if (!s.ok()) return s;
  // A successful open with kCreate counts as a change, like a write; a failed one has already
  // returned.
  if (mode == cfb::OpenMode::kCreate) Touch(path);
  *out = std::make_unique<IdentityFile>(this, path, std::move(base));
  return Status::Ok();
}

}  // namespace fuzz

// Benchmarks of the compound-file engine alone, on real files (Env::Default(), in a temporary
// directory) and in memory (MemEnv).
//
// Names: engine/<op>/<env>/<entries>, or engine/<op>/<env>/<bytes> for the large streams.
//   open          open an existing file (and take its root), then close it
//   open_cold     the same after the file's identity changed (its modification time), so that
//                 nothing learned by an earlier open may be reused
//   lookup        OpenStorage of a random existing child of the root, on an open file
//   read          open a random entry, its "vcard" stream, and read its 2176 bytes, on an open file
//   write         open a random entry, replace its "vcard" with 2176 new bytes, commit
//                 (lookup, read and write: the steady state, after a few untimed operations; the
//                 write benchmarks run on a copy churned by 2,000 untimed rewrites first)
//   host_lookup   open the file, lookup, close    (one operation per open, as a host does it)
//   host_read     open the file, read, close
//   host_write    open the file, write, commit, close
//   host_*_cold   the same, the file's identity changed before each open (as after a write by
//                 another process): the first change claims every chain
//   host_*_newprocess  the same, as the first operation of a new process on a file nobody else
//                 wrote since (what the process learned of it forgotten before each open)
//   write_durable write with Options::durable (a sync before and after the header write);
//                 host_write_durable the same in the host pattern
//   stream_read / stream_write   a 64 KiB or 1 MiB stream read whole / replaced and committed
//   floor         the least any store can do for a host-pattern write: open and lock the file,
//                 read the header, write the record's bytes and the header, close (raw POSIX);
//                 floor_sync adds one metadata page and an fdatasync: the fewest pages a
//                 power-safe commit of one vcard pushes
//   floor_read    the same for a read: open and lock the file, read the header and the record's
//                 bytes, close
//   photo_rewrite open a file holding one photo of 64, 256 or 1000 MiB, replace it, commit,
//                 close; plain/write/posix/<size> writes the same bytes to a plain file. Counters:
//                 peak_mib (resident memory above the caller's own buffer), written_over_photo
//                 (bytes passed to write calls per rewrite, over the photo's size) and
//                 file_over_photo (the file's size after the rewrites, over the photo's)
//   host_*_by_times  host_read and host_write with the process's watch off, so that the
//                 identity of the file goes by its times (as on a file system no watch sees whole):
//                 its status with the times at open and close, which makes the kernel stamp the
//                 next write with a fine-grained time and the sync write the inode too
//   photo_read    open a file holding one photo of 64, 256 or 1000 MiB, read it whole into the
//                 caller's buffer, close; plain/read/posix/<size> reads a plain file of the same
//                 bytes (open, read, close), both from a warm page cache (counter peak_mib)
// Env posix_nosync: real files whose syncs do nothing (what a commit costs apart from them).
//
// MemEnv benchmarks report the file calls per operation as counters (reads, writes, syncs,
// bytes_written), counted by a FaultEnv with nothing armed over the MemEnv. Real files live in the page cache after the
// first iteration: the figures are those of a warm cache, without syncs unless the name says durable.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "fixtures.h"

namespace cfb {
// The POSIX Env's test hooks (io/open_hook.h): off, files opened from then on go by their times;
// what a process's normal end does to the files it follows (their kept notes are written).
void SetFileWatchForTesting(bool on);
void LetGoOfWatchedFilesForTesting();
}  // namespace cfb

namespace {

using bench::Check;

// kPosixNoSync: real files whose syncs do nothing, to see what a commit costs apart from them.
enum class EnvKind { kPosix, kMem, kPosixNoSync };

const char* EnvName(EnvKind k) { return k == EnvKind::kPosix ? "posix" : k == EnvKind::kMem ? "mem" : "posix_nosync"; }
bool OnDisk(EnvKind k) { return k != EnvKind::kMem; }

// The POSIX Env, with every sync a no-op that succeeds.
class NoSyncEnv final : public cfb::Env {
 public:
  cfb::Status Open(const std::string& path, cfb::OpenMode mode, std::unique_ptr<cfb::File>* out) override {
    std::unique_ptr<cfb::File> base;
    cfb::Status s = cfb::Env::Default()->Open(path, mode, &base);
    if (s.ok()) *out = std::make_unique<NoSyncFile>(std::move(base));
    return s;
  }
  bool Exists(const std::string& path) override { return cfb::Env::Default()->Exists(path); }

 private:
  class NoSyncFile final : public cfb::File {
   public:
    explicit NoSyncFile(std::unique_ptr<cfb::File> base) : base_(std::move(base)) {}
    cfb::Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
      return base_->ReadAt(offset, buf, n, got);
    }
    cfb::Status WriteAt(uint64_t offset, const void* buf, size_t n) override { return base_->WriteAt(offset, buf, n); }
    cfb::Status Sync() override { return cfb::Status(); }
    cfb::Status Size(uint64_t* size) override { return base_->Size(size); }
    cfb::Status Truncate(uint64_t size) override { return base_->Truncate(size); }
    cfb::Status ZeroRange(uint64_t offset, uint64_t n) override { return base_->ZeroRange(offset, n); }
    std::string Identity() override { return base_->Identity(); }
    bool IdentityIsRacy() override { return base_->IdentityIsRacy(); }
    std::string IdentityAfterClose() override { return base_->IdentityAfterClose(); }

   private:
    std::unique_ptr<cfb::File> base_;
  };
};

cfb::MemEnv* Mem() {
  static cfb::MemEnv* env = new cfb::MemEnv;  // never destroyed: it may hold large files
  return env;
}

// The engine's way to Mem(): it counts the calls.
cfb::FaultEnv* Counted() {
  static cfb::FaultEnv* env = new cfb::FaultEnv(Mem());
  return env;
}

cfb::Env* EnvOf(EnvKind k) {
  static NoSyncEnv* no_sync = new NoSyncEnv;
  return k == EnvKind::kPosix ? cfb::Env::Default() : k == EnvKind::kMem ? static_cast<cfb::Env*>(Counted()) : no_sync;
}

constexpr size_t kPicks = 4096;     // a power of two
constexpr size_t kBigPhoto = 8192;  // the photo of each entry in the 1 GB fixture

// A file of n entries in one environment, with the random entries the benchmarks visit.
struct Target {
  EnvKind kind;
  cfb::Env* env;
  std::string path;
  uint32_t n = 0;
  std::vector<std::u16string> names;         // kPicks random existing entry names (none when n is 0)
  std::vector<std::vector<uint8_t>> vcards;  // 16 replacement records
  const std::u16string& Pick(size_t k) const { return names[k & (kPicks - 1)]; }
  const std::vector<uint8_t>& Vcard(size_t k) const { return vcards[k & 15]; }
};

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes(bench::FileSize(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!in) Check(cfb::Status(cfb::Code::kIoError, "short read"), "read " + path);
  return bytes;
}

// Rewrites (untimed) the vcards of kChurn random entries, one commit each. A fixture built in
// large commits is denser than a file a host has used for a while, and what a commit costs in it
// falls over the first thousand or so single-record commits; the write benchmarks measure the
// file after that.
constexpr uint32_t kChurn = 2000;

void Churn(const Target& t) {
  std::unique_ptr<cfb::CompoundFile> f;
  Check(cfb::CompoundFile::Open(t.env, t.path, cfb::OpenMode::kReadWrite, cfb::Options{}, &f), "open " + t.path);
  uint32_t k = 0;
  for (uint32_t i : bench::RandomIndices(t.n, kChurn, 99)) {
    cfb::Storage s;
    Check(f->Root().OpenStorage(bench::EntryName(i), &s), "open entry");
    cfb::Stream v;
    Check(s.CreateStream(u"vcard", &v), "replace vcard");
    const std::vector<uint8_t>& data = t.vcards[k++ & 15];
    Check(v.WriteAt(0, data.data(), data.size()), "write vcard");
    Check(f->Commit(), "commit");
  }
}

// A copy of the cached fixture of n entries in one environment, made once per process for each
// role: the benchmarks that only read share the "read" copy, which stays as the fixture was, and
// each kind of write benchmark changes a copy of its own (writes move data and metadata around,
// which changes what later operations cost), churned first (see Churn). photo_size selects the
// fixture (see bench::Fixture).
Target& GetTarget(EnvKind kind, uint32_t n, const std::string& role = "read", size_t photo_size = 0) {
  static std::map<std::string, std::unique_ptr<Target>> targets;
  std::string name = "engine-" + std::to_string(n);
  if (photo_size) name += "-photo" + std::to_string(photo_size);
  name += "-" + role + ".cfb";
  if (kind == EnvKind::kPosixNoSync) name = "nosync-" + name;
  auto& slot = targets[std::string(EnvName(kind)) + "/" + name];
  if (slot) return *slot;
  auto t = std::make_unique<Target>();
  t->kind = kind;
  t->env = EnvOf(kind);
  t->n = n;
  if (n == 0) {
    t->path = OnDisk(kind) ? bench::WorkDir() + "/" + name : "/mem/" + name;
    std::unique_ptr<cfb::CompoundFile> f;
    Check(cfb::CompoundFile::Create(t->env, t->path, cfb::Options{}, &f), "create empty file");
  } else if (OnDisk(kind)) {
    t->path = bench::CopyToWork(bench::Fixture(n, photo_size), name);
  } else {
    t->path = "/mem/" + name;
    Mem()->SetContents(t->path, ReadWholeFile(bench::Fixture(n, photo_size)));
  }
  if (n > 0) {
    for (uint32_t i : bench::RandomIndices(n, kPicks)) t->names.push_back(bench::EntryName(i));
  }
  for (uint32_t k = 0; k < 16; ++k) t->vcards.push_back(bench::Record(bench::kVcardSize, 1000000 + k));
  if (n > 0 && role != "read" && role != "floor") Churn(*t);
  slot = std::move(t);
  return *slot;
}

std::unique_ptr<cfb::CompoundFile> OpenFile(const Target& t, const cfb::Options& options = {}) {
  std::unique_ptr<cfb::CompoundFile> f;
  Check(cfb::CompoundFile::Open(t.env, t.path, cfb::OpenMode::kReadWrite, options, &f), "open " + t.path);
  return f;
}

// Reports MemEnv's file calls per iteration.
class CallCounter {
 public:
  explicit CallCounter(const Target& t) : mem_(t.kind == EnvKind::kMem) {
    if (!mem_) return;
    Counted()->ResetCounters();
    Mem()->SetCountingPages(true);
    Mem()->TakeSyncCounts();
  }
  void Report(benchmark::State& state) const {
    if (!mem_ || state.iterations() == 0) return;
    const cfb::FaultEnv::Counters c = Counted()->counters();
    const double it = double(state.iterations());
    // Distinct 4 KiB pages each sync pushed, and their runs of adjacent pages.
    const std::vector<cfb::MemEnv::SyncCount> syncs = Mem()->TakeSyncCounts();
    Mem()->SetCountingPages(false);
    if (!syncs.empty()) {
      double pages = 0, runs = 0;
      for (const auto& sync : syncs) {
        pages += double(sync.pages);
        runs += double(sync.runs);
      }
      state.counters["pages"] = pages / double(syncs.size());
      state.counters["page_runs"] = runs / double(syncs.size());
    }
    state.counters["reads"] = double(c.reads) / it;
    state.counters["writes"] = double(c.writes) / it;
    state.counters["syncs"] = double(c.syncs) / it;
    state.counters["bytes_written"] = double(c.bytes_written) / it;
  }

 private:
  bool mem_;
};

// The operations, on an open file.

void DoLookup(cfb::CompoundFile* f, const std::u16string& name) {
  cfb::Storage s;
  Check(f->Root().OpenStorage(name, &s), "lookup");
  benchmark::DoNotOptimize(s);
}

void DoRead(cfb::CompoundFile* f, const std::u16string& name, uint8_t* buf) {
  cfb::Storage s;
  Check(f->Root().OpenStorage(name, &s), "open entry");
  cfb::Stream v;
  Check(s.OpenStream(u"vcard", &v), "open vcard");
  size_t got = 0;
  Check(v.ReadAt(0, buf, bench::kVcardSize, &got), "read vcard");
  if (got != bench::kVcardSize) Check(cfb::Status(cfb::Code::kCorrupt, "short vcard"), "read");
  benchmark::DoNotOptimize(buf);
  benchmark::ClobberMemory();
}

void DoWrite(cfb::CompoundFile* f, const std::u16string& name, const std::vector<uint8_t>& data) {
  cfb::Storage s;
  Check(f->Root().OpenStorage(name, &s), "open entry");
  cfb::Stream v;
  Check(s.CreateStream(u"vcard", &v), "replace vcard");
  Check(v.WriteAt(0, data.data(), data.size()), "write vcard");
  Check(f->Commit(), "commit");
}

// The benchmarks.

// Gives the file a new modification time, and so a new identity, as a write by another process
// would: nothing the engine learned in an earlier open of it may then be reused.
bool Touch(const Target& t, int64_t* tick) {
  if (!OnDisk(t.kind)) {  // the same bytes written again, which gives the file a new time
    Mem()->SetContents(t.path, Mem()->Contents(t.path));
    return true;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + ++*tick, 0}};
  return ::utimensat(AT_FDCWD, t.path.c_str(), times, 0) == 0;
}

// Opens and closes a few other files, so that nothing this process learned of t is left (the
// engine keeps what it learned of the last four files): the next open of t is that of a new
// process, on a file nobody else wrote since.
void Forget(const Target& t) {
  for (int i = 0; i < 4; ++i) {
    const std::string other = t.path + ".other" + std::to_string(i);
    std::unique_ptr<cfb::CompoundFile> f;
    if (!t.env->Exists(other)) Check(cfb::CompoundFile::Create(t.env, other, cfb::Options{}, &f), "create " + other);
    else Check(cfb::CompoundFile::Open(t.env, other, cfb::OpenMode::kReadWrite, cfb::Options{}, &f), "open " + other);
  }
  // The earlier process ended as a host's does: what it kept for the next process is written.
  cfb::LetGoOfWatchedFilesForTesting();
}

void BM_Open(benchmark::State& state, EnvKind kind, uint32_t n, size_t photo_size) {
  Target& t = GetTarget(kind, n, "read", photo_size);
  OpenFile(t);  // untimed: the first open of the file in this process
  CallCounter calls(t);
  for (auto _ : state) {
    auto f = OpenFile(t);
    benchmark::DoNotOptimize(f->Root());
  }
  calls.Report(state);
}

void BM_OpenCold(benchmark::State& state, EnvKind kind, uint32_t n, size_t photo_size) {
  Target& t = GetTarget(kind, n, "read", photo_size);
  int64_t tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool touched = Touch(t, &tick);
    state.ResumeTiming();
    if (!touched) {
      state.SkipWithError("utimensat failed");
      break;
    }
    auto f = OpenFile(t);
    benchmark::DoNotOptimize(f->Root());
  }
}

enum class Op { kLookup, kRead, kWrite };

// The k-th operation of a benchmark on an open file.
void DoOp(Op op, cfb::CompoundFile* f, const Target& t, size_t k, uint8_t* buf) {
  switch (op) {
    case Op::kLookup: DoLookup(f, t.Pick(k)); break;
    case Op::kRead: DoRead(f, t.Pick(k), buf); break;
    case Op::kWrite: DoWrite(f, t.Pick(k), t.Vcard(k)); break;
  }
}

const char* RoleOf(Op op, const char* writer) { return op == Op::kWrite ? writer : "read"; }

// Operations on a file kept open. The timed loop measures the steady state: kWarmup untimed
// operations come first, so that what an open file builds on its first operations (free lists,
// walked chains) is there. What the first operation after an open costs is what host_* measure.
constexpr size_t kWarmup = 16;

void BM_OnOpenFile(benchmark::State& state, EnvKind kind, uint32_t n, Op op, bool durable) {
  Target& t = GetTarget(kind, n, RoleOf(op, durable ? "write_durable" : "write"));
  cfb::Options options;
  options.durable = durable;
  auto f = OpenFile(t, options);
  std::vector<uint8_t> buf(bench::kVcardSize);
  size_t k = 0;
  for (; k < kWarmup; ++k) DoOp(op, f.get(), t, k, buf.data());
  CallCounter calls(t);
  for (auto _ : state) DoOp(op, f.get(), t, k++, buf.data());
  calls.Report(state);
}

// The host pattern: open the file, one operation, close. One untimed round comes first, so that
// what the engine keeps across opens of an unchanged file is there, as in a long-running host.
// With cold, the file's identity changes (untimed) before every open, as after a write by another
// process, or in the first open of a new process.
// With a new process, each open is that of a new process (Forget) on a file nobody else wrote.
enum class Visit { kWarm, kCold, kNewProcess, kDurable, kByTimes };

void BM_Host(benchmark::State& state, EnvKind kind, uint32_t n, Op op, Visit visit) {
  const bool cold = visit == Visit::kCold;
  Target& t = GetTarget(kind, n,
                        RoleOf(op, cold                           ? "host_write_cold"
                                   : visit == Visit::kNewProcess ? "host_write_fresh"
                                   : visit == Visit::kDurable    ? "host_write_durable"
                                                                 : "host_write"));
  cfb::Options options;
  options.durable = visit == Visit::kDurable;
  struct Watch {
    bool off;
    explicit Watch(bool o) : off(o) {
      if (off) cfb::SetFileWatchForTesting(false);
    }
    ~Watch() {
      if (off) cfb::SetFileWatchForTesting(true);
    }
  } watch(visit == Visit::kByTimes);
  std::vector<uint8_t> buf(bench::kVcardSize);
  size_t k = 0;
  DoOp(op, OpenFile(t, options).get(), t, k++, buf.data());
  CallCounter calls(t);
  int64_t tick = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      const bool touched = Touch(t, &tick);
      state.ResumeTiming();
      if (!touched) {
        state.SkipWithError("utimensat failed");
        break;
      }
    }
    if (visit == Visit::kNewProcess) {
      state.PauseTiming();
      Forget(t);
      state.ResumeTiming();
    }
    auto f = OpenFile(t, options);
    DoOp(op, f.get(), t, k++, buf.data());
  }
  calls.Report(state);
}

// A file with one entry "big" holding a stream "data" of the given size.
Target& LargeTarget(EnvKind kind, size_t size) {
  static std::map<std::pair<EnvKind, size_t>, std::unique_ptr<Target>> targets;
  auto& slot = targets[{kind, size}];
  if (slot) return *slot;
  auto t = std::make_unique<Target>();
  t->kind = kind;
  t->env = EnvOf(kind);
  const std::string name = "large-" + std::to_string(size) + ".cfb";
  t->path = OnDisk(kind) ? bench::WorkDir() + "/" + name : "/mem/" + name;
  std::unique_ptr<cfb::CompoundFile> f;
  Check(cfb::CompoundFile::Create(t->env, t->path, cfb::Options{}, &f), "create " + t->path);
  cfb::Storage big;
  Check(f->Root().CreateStorage(u"big", &big), "create big");
  cfb::Stream s;
  Check(big.CreateStream(u"data", &s), "create data");
  const std::vector<uint8_t> data = bench::Record(size, 7);
  Check(s.WriteAt(0, data.data(), data.size()), "write data");
  Check(f->Commit(), "commit");
  for (uint32_t k = 0; k < 4; ++k) t->vcards.push_back(bench::Record(size, 2000000 + k));
  slot = std::move(t);
  return *slot;
}

void BM_StreamRead(benchmark::State& state, EnvKind kind, size_t size) {
  Target& t = LargeTarget(kind, size);
  auto f = OpenFile(t);
  std::vector<uint8_t> buf(size);
  CallCounter calls(t);
  for (auto _ : state) {
    cfb::Storage big;
    Check(f->Root().OpenStorage(u"big", &big), "open big");
    cfb::Stream s;
    Check(big.OpenStream(u"data", &s), "open data");
    size_t got = 0;
    Check(s.ReadAt(0, buf.data(), size, &got), "read data");
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  calls.Report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_StreamWrite(benchmark::State& state, EnvKind kind, size_t size) {
  Target& t = LargeTarget(kind, size);
  auto f = OpenFile(t);
  CallCounter calls(t);
  size_t k = 0;
  for (auto _ : state) {
    cfb::Storage big;
    Check(f->Root().OpenStorage(u"big", &big), "open big");
    cfb::Stream s;
    Check(big.CreateStream(u"data", &s), "replace data");
    const std::vector<uint8_t>& data = t.vcards[k++ & 3];
    Check(s.WriteAt(0, data.data(), data.size()), "write data");
    Check(f->Commit(), "commit");
  }
  calls.Report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// What the process holds and writes while a large record is written or read: peak resident
// memory above the level when the gauge was reset (the kernel's high-water mark, which the reset
// lowers to the present level), and the bytes passed to write calls (/proc/self/io).
class ProcessGauge {
 public:
  void Reset() {
    // What the allocator keeps of memory freed before would hide what is taken again.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    rss_kib_ = Field("/proc/self/status", "VmRSS:");
    written_ = Field("/proc/self/io", "wchar:");
  }
  double PeakMiB() const { return double(Field("/proc/self/status", "VmHWM:") - rss_kib_) / 1024.0; }
  uint64_t Written() const { return Field("/proc/self/io", "wchar:") - written_; }

 private:
  static uint64_t Field(const char* path, const std::string& name) {
    std::ifstream in(path);
    for (std::string key; in >> key;) {
      uint64_t v = 0;
      if (key == name && in >> v) return v;
    }
    return 0;
  }
  uint64_t rss_kib_ = 0, written_ = 0;
};

// A file holding one entry "u1" with a "photo" stream of data.
void CreatePhotoFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::unique_ptr<cfb::CompoundFile> f;
  Check(cfb::CompoundFile::Create(cfb::Env::Default(), path, cfb::Options{}, &f), "create " + path);
  cfb::Storage e;
  Check(f->Root().CreateStorage(u"u1", &e), "create entry");
  cfb::Stream s;
  Check(e.CreateStream(u"photo", &s), "create photo");
  Check(s.WriteAt(0, data.data(), data.size()), "write photo");
  Check(f->Commit(), "commit");
}

// The plain file's side: size bytes written from or read into buf, in calls of up to 8 MiB.
bool PlainTransfer(int fd, uint8_t* buf, size_t size, bool write) {
  for (size_t at = 0; at < size;) {
    const size_t len = std::min<size_t>(size - at, 8u << 20);
    const ssize_t n = write ? ::pwrite(fd, buf + at, len, off_t(at)) : ::pread(fd, buf + at, len, off_t(at));
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Rewriting a photo of size bytes as a host does (open, replace the stream, write it whole,
// commit, close: one sync), against writing the same bytes to a plain file (open, truncate,
// write, fdatasync, close). One byte changes each time, so no write is of bytes already there.
void BM_PhotoRewrite(benchmark::State& state, size_t size, bool plain) {
  const std::string path = bench::WorkDir() + (plain ? "/plain-" : "/photo-") + std::to_string(size);
  std::vector<uint8_t> data = bench::Record(size, 3000000);
  if (!plain) {
    CreatePhotoFile(path, data);
  }
  uint8_t k = 0;
  auto rewrite = [&]() -> bool {
    data[size_t(k) * 4099 % size] ^= 0xFF;
    ++k;
    if (plain) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && PlainTransfer(fd, data.data(), size, true);
      ok = ok && ::fdatasync(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) state.SkipWithError("plain write failed");
      return ok;
    }
    std::unique_ptr<cfb::CompoundFile> f;
    Check(cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadWrite, cfb::Options{}, &f), "open");
    cfb::Storage e;
    Check(f->Root().OpenStorage(u"u1", &e), "open entry");
    cfb::Stream s;
    Check(e.CreateStream(u"photo", &s), "replace photo");
    Check(s.WriteAt(0, data.data(), data.size()), "write photo");
    Check(f->Commit(), "commit");
    return true;
  };
  // One untimed rewrite first: the file then holds its two copies, as it does from then on.
  if (!rewrite()) return;
  ProcessGauge gauge;
  gauge.Reset();
  for (auto _ : state)
    if (!rewrite()) break;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  if (state.iterations() > 0) {
    state.counters["peak_mib"] = gauge.PeakMiB();
    state.counters["written_over_photo"] = double(gauge.Written()) / double(state.iterations()) / double(size);
    state.counters["file_over_photo"] = double(bench::FileSize(path)) / double(size);
  }
  ::unlink(path.c_str());
}

// Reading a photo of size bytes whole as a host does (open, open the stream, read it into one
// buffer, close), against reading a plain file of the same bytes (open, read, close).
void BM_PhotoRead(benchmark::State& state, size_t size, bool plain) {
  const std::string path = bench::WorkDir() + (plain ? "/plain-read-" : "/photo-read-") + std::to_string(size);
  std::vector<uint8_t> data = bench::Record(size, 3000001);
  if (plain) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && PlainTransfer(fd, data.data(), size, true);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("plain write failed");
      return;
    }
  } else {
    CreatePhotoFile(path, data);
  }
  std::vector<uint8_t> out(size);
  ProcessGauge gauge;
  gauge.Reset();
  for (auto _ : state) {
    if (plain) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && PlainTransfer(fd, out.data(), size, false);
      if (fd >= 0) ::close(fd);
      if (!ok) {
        state.SkipWithError("plain read failed");
        break;
      }
      continue;
    }
    std::unique_ptr<cfb::CompoundFile> f;
    Check(cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadOnly, cfb::Options{}, &f), "open");
    cfb::Storage e;
    Check(f->Root().OpenStorage(u"u1", &e), "open entry");
    cfb::Stream s;
    Check(e.OpenStream(u"photo", &s), "open photo");
    size_t got = 0;
    Check(s.ReadAt(0, out.data(), out.size(), &got), "read photo");
    if (got != size) {
      state.SkipWithError("short read");
      break;
    }
  }
  benchmark::DoNotOptimize(out.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  ::unlink(path.c_str());
  if (state.iterations() > 0) state.counters["peak_mib"] = gauge.PeakMiB();
}

// The floor benchmarks lock the file waiting, not failing: the lock of the descriptor closed in the
// iteration before can outlive its close() by some microseconds (when another task holds a passing
// reference to it), and nobody else opens the file. A refused lock would end the repetition with
// an error, and the benchmark library of Debian 12 (1.7.1) crashes computing the statistics of
// repetitions whose first one ended so.
//
// The floor: what a host-pattern write costs at the least on this machine and file system. It
// writes back bytes the file already holds, so the file stays as it was. With sync, it is the
// fewest pages a power-safe commit of one vcard can push: the record's bytes, one page of
// metadata elsewhere in the file and the header, then one fdatasync.
void BM_Floor(benchmark::State& state, uint32_t n, bool sync) {
  Target& t = GetTarget(EnvKind::kPosix, n, "floor");
  const uint64_t size = bench::FileSize(t.path);
  std::vector<uint64_t> offsets;
  std::vector<std::vector<uint8_t>> bytes;
  {
    const int fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    for (uint32_t i : bench::RandomIndices(uint32_t((size - 4096 - bench::kVcardSize) / 64), 64)) {
      const uint64_t off = 4096 + uint64_t(i) * 64;
      std::vector<uint8_t> b(bench::kVcardSize);
      if (::pread(fd, b.data(), b.size(), off_t(off)) != ssize_t(b.size())) {
        state.SkipWithError("pread failed");
        ::close(fd);
        return;
      }
      offsets.push_back(off);
      bytes.push_back(std::move(b));
    }
    ::close(fd);
  }
  uint8_t header[512];
  uint8_t page[4096];
  size_t k = 0;
  for (auto _ : state) {
    const int fd = ::open(t.path.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 &&
              ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header);
    const size_t j = k++ & 63;
    ok = ok && ::pwrite(fd, bytes[j].data(), bytes[j].size(), off_t(offsets[j])) == ssize_t(bytes[j].size());
    if (sync) {
      // The metadata page: half the file away from the record, so it is never next to it.
      const off_t meta = off_t(((offsets[j] + size / 2) % (size - sizeof page)) & ~uint64_t(4095));
      ok = ok && ::pread(fd, page, sizeof page, meta) == ssize_t(sizeof page) &&
           ::pwrite(fd, page, sizeof page, meta) == ssize_t(sizeof page);
    }
    ok = ok && ::pwrite(fd, header, sizeof header, 0) == ssize_t(sizeof header);
    if (sync) ok = ok && ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("floor I/O failed");
      break;
    }
  }
}

// The read floor: what a host-pattern read costs at the least: open and lock the file, read the
// header and the record's bytes, close (raw POSIX, as the floor of a write).
void BM_ReadFloor(benchmark::State& state, uint32_t n) {
  Target& t = GetTarget(EnvKind::kPosix, n, "read");
  const uint64_t size = bench::FileSize(t.path);
  const std::vector<uint32_t> picks = bench::RandomIndices(uint32_t((size - 4096 - bench::kVcardSize) / 64), 64);
  uint8_t header[512];
  std::vector<uint8_t> card(bench::kVcardSize);
  size_t k = 0;
  for (auto _ : state) {
    const int fd = ::open(t.path.c_str(), O_RDWR | O_CLOEXEC);
    const off_t off = off_t(4096 + uint64_t(picks[k++ & 63]) * 64);
    const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 &&
                    ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header) &&
                    ::pread(fd, card.data(), card.size(), off) == ssize_t(card.size());
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("read floor I/O failed");
      break;
    }
    benchmark::DoNotOptimize(card.data());
  }
}

template <class F, class... Args>
void Register(const std::string& name, F fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { fn(s, args...); })->UseRealTime();
}

void RegisterAll() {
  const uint32_t sizes[] = {100, 10000, 100000};
  const EnvKind kinds[] = {EnvKind::kPosix, EnvKind::kMem};
  auto name = [](const char* op, EnvKind k, uint64_t n) {
    return std::string("engine/") + op + "/" + EnvName(k) + "/" + std::to_string(n);
  };
  const size_t none = 0;
  for (EnvKind k : kinds) {
    Register(name("open", k, 0), BM_Open, k, 0u, none);
    for (uint32_t n : sizes) Register(name("open", k, n), BM_Open, k, n, none);
  }
  Register(name("open_cold", EnvKind::kPosix, 0), BM_OpenCold, EnvKind::kPosix, 0u, none);
  for (uint32_t n : sizes) {
    Register(name("open_cold", EnvKind::kPosix, n), BM_OpenCold, EnvKind::kPosix, n, none);
  }
  // About 1 GB: 100,000 entries, each with its vcard and an 8 KiB photo.
  Register(name("open_1g", EnvKind::kPosix, 100000), BM_Open, EnvKind::kPosix, 100000u, kBigPhoto);
  Register(name("open_cold_1g", EnvKind::kPosix, 100000), BM_OpenCold, EnvKind::kPosix, 100000u, kBigPhoto);
  const std::pair<const char*, Op> ops[] = {{"lookup", Op::kLookup}, {"read", Op::kRead}, {"write", Op::kWrite}};
  for (EnvKind k : kinds) {
    for (const auto& [op_name, op] : ops) {
      for (uint32_t n : sizes) Register(name(op_name, k, n), BM_OnOpenFile, k, n, op, false);
    }
    for (const auto& [op_name, op] : ops) {
      const std::string host = std::string("host_") + op_name;
      for (uint32_t n : sizes) Register(name(host.c_str(), k, n), BM_Host, k, n, op, Visit::kWarm);
    }
  }
  for (const auto& [op_name, op] : ops) {
    const std::string host = std::string("host_") + op_name + "_cold";
    for (uint32_t n : sizes) {
      Register(name(host.c_str(), EnvKind::kPosix, n), BM_Host, EnvKind::kPosix, n, op, Visit::kCold);
    }
  }
  // The in-memory file keeps nothing between opens of one process (it has no identity), but
  // keeps the claim's verdict: host_* on it is a new process on an unchanged file, host_*_cold
  // one after another writer rewrote it.
  for (uint32_t n : sizes) {
    Register(name("host_write_cold", EnvKind::kMem, n), BM_Host, EnvKind::kMem, n, Op::kWrite, Visit::kCold);
  }
  for (const auto& [op_name, op] : ops) {
    const std::string host = std::string("host_") + op_name + "_newprocess";
    for (uint32_t n : sizes) {
      Register(name(host.c_str(), EnvKind::kPosix, n), BM_Host, EnvKind::kPosix, n, op, Visit::kNewProcess);
    }
  }
  for (EnvKind k : kinds) {
    Register(name("write_durable", k, 10000), BM_OnOpenFile, k, 10000u, Op::kWrite, true);
  }
  for (uint32_t n : {10000u, 100000u}) {
    Register(name("host_write_durable", EnvKind::kPosix, n), BM_Host, EnvKind::kPosix, n, Op::kWrite, Visit::kDurable);
  }
  for (EnvKind k : kinds) {
    for (size_t size : {size_t(64) << 10, size_t(1) << 20}) {
      Register(name("stream_read", k, size), BM_StreamRead, k, size);
      Register(name("stream_write", k, size), BM_StreamWrite, k, size);
    }
  }
  for (uint32_t n : {10000u, 100000u}) {
    Register("engine/floor/posix/" + std::to_string(n), BM_Floor, n, false);
    Register("engine/floor_sync/posix/" + std::to_string(n), BM_Floor, n, true);
  }
  for (uint32_t n : sizes) {
    Register("engine/floor_read/posix/" + std::to_string(n), BM_ReadFloor, n);
  }
  for (uint32_t n : sizes) {
    Register(name("host_write", EnvKind::kPosixNoSync, n), BM_Host, EnvKind::kPosixNoSync, n, Op::kWrite, Visit::kWarm);
  }
  for (const auto& [op_name, op] : {std::pair{"host_read_by_times", Op::kRead}, {"host_write_by_times", Op::kWrite}}) {
    for (uint32_t n : sizes) Register(name(op_name, EnvKind::kPosix, n), BM_Host, EnvKind::kPosix, n, op, Visit::kByTimes);
  }
  for (size_t mib : {64, 256, 1000}) {
    for (bool plain : {false, true}) {
      auto* b = benchmark::RegisterBenchmark(
          (std::string(plain ? "plain/write" : "engine/photo_rewrite") + "/posix/" + std::to_string(mib) + "MiB")
              .c_str(),
          [=](benchmark::State& s) { BM_PhotoRewrite(s, mib << 20, plain); });
      b->UseRealTime()->Unit(benchmark::kMillisecond);
      // The large ones: four rewrites in a row, which the file must take without growing past
      // two copies.
      if (mib >= 256) {
        b->Iterations(4);
      } else {
        b->MinTime(0.5);
      }
    }
    for (bool plain : {false, true}) {
      benchmark::RegisterBenchmark(
          (std::string(plain ? "plain/read" : "engine/photo_read") + "/posix/" + std::to_string(mib) + "MiB").c_str(),
          [=](benchmark::State& s) { BM_PhotoRead(s, mib << 20, plain); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(mib >= 256 ? 0.2 : 0.5);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

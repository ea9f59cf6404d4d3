// Out of memory: the N-th allocation of a workload through the public API fails (once, or from
// then on), for N = 1, 2, ... until the workload runs clean, on the in-memory file system and on
// real files. The call that meets it gives an empty handle or -1 (or succeeds, where the library
// can do without: a per-file lock it could not allocate), never crashes; a std::bad_alloc may
// only cross the boundary where the library leaves exceptions of string operations to the host,
// and is counted by operation; afterwards the stores work again (after reopening when needed),
// the files hold exactly the acknowledged records, the per-file lock was left, no file stays open
// and no memory leaks (live blocks counted here, and LeakSanitizer under ASan).
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cfb/testing/mem_env.h"
#include "persist/platform/linux_test_env.h"
#include "support/alloc_hook.h"
#include "support/temp_dir.h"
#include "support/workload.h"

namespace reliability {
namespace {

using persist_test::LibraryCall;
using persist_test::failAllocation;
using persist_test::failedSoFar;
using persist_test::liveAllocations;
using persist_test::stopFailing;

// The workload: every operation kind on both stores, records on both sides of the 4096-byte
// cutoff, a reopen of existing files, reads of what was written.
std::vector<Op> Workload() {
  auto write = [](FileKind f, const char* id, RecordKind r, uint32_t size, uint32_t seed) {
    return Op{Op::Type::kWrite, f, id, r, r == RecordKind::kVcard ? VcardSize(f) : size, seed};
  };
  const Op reopen{Op::Type::kReopen, FileKind::kUser, "", RecordKind::kVersion, 0, 0};
  return {
      write(FileKind::kUser, "ann@x", RecordKind::kVersion, 5, 1),
      write(FileKind::kUser, "ann", RecordKind::kVcard, 0, 2),
      write(FileKind::kUser, "ann", RecordKind::kPhoto, 5000, 3),
      write(FileKind::kQun, "grp", RecordKind::kVcard, 0, 4),
      write(FileKind::kQun, "grp", RecordKind::kPhoto, 100, 5),
      Op{Op::Type::kRemove, FileKind::kUser, "ann", RecordKind::kVersion, 0, 0},
      write(FileKind::kUser, "bob", RecordKind::kVersion, 3, 6),
      reopen,
      write(FileKind::kUser, "bob", RecordKind::kPhoto, 9000, 7),
      Op{Op::Type::kRemove, FileKind::kQun, "grp", RecordKind::kVersion, 0, 0},
  };
}

// Reads a record through the store into buffer (sized by the caller): 0 and its bytes' value, or
// the result.
int32_t ReadRecord(ApiRunner& runner, const Key& key, std::vector<uint8_t>& buffer, Value* value) {
  uint32_t size = static_cast<uint32_t>(buffer.size());
  const char* id = key.entry.c_str();
  int32_t r = -1;
  const bool user = key.file == FileKind::kUser;
  if (key.record == "version") {
    r = user ? runner.user()->readVersion(id, buffer.data(), &size)
             : runner.qun()->readVersion(id, buffer.data(), &size);
  } else if (key.record == "photo") {
    r = user ? runner.user()->readPhoto(id, buffer.data(), &size) : runner.qun()->readPhoto(id, buffer.data(), &size);
  } else {
    size = VcardSize(key.file);
    r = user ? runner.user()->readVcard(id, buffer.data()) : runner.qun()->readVcard(id, buffer.data());
  }
  if (r == 0) *value = Value{size, Hash(buffer.data(), size)};
  return r;
}

// Not counted: the engine's one watch descriptor (inotify), made at its first open of a real file
// and kept for the life of the process.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, size_t(len)) == "anon_inode:inotify") continue;
      ++n;
    }
    closedir(d);
  }
  return n;
}

struct Figures {
  size_t runs = 0, failed_allocations = 0, refused = 0, empty_handles = 0, reopened = 0;
  size_t records_checked = 0;
  std::map<std::string, size_t> escaped;  // operation -> std::bad_alloc that crossed
};

// One run with the n-th allocation failing. Returns false when no allocation failed (n is past
// the workload's last one).
bool RunOnce(const std::vector<Op>& ops, const std::string& base, cfb::MemEnv* env, uint64_t n, bool sticky,
             Figures* fig) {
  const std::string where = std::string(sticky ? "allocations from " : "allocation ") + std::to_string(n) +
                            (env ? " (memory files)" : " (real files)");
  Model model;
  uint64_t failed = 0;
  {
    LocalDataStorageFactory::instance()->init(base, "data");
    std::unique_ptr<ApiRunner> runner;
    bool armed = true;
    // A call of the library that may meet the failure: a std::bad_alloc that crosses is counted.
    auto call = [&](const std::string& what, auto fn) -> int32_t {
      int32_t r = -1;
      try {
        const LibraryCall inside;
        r = fn();
      } catch (const std::bad_alloc&) {
        ++fig->escaped[what];
        r = -3;
      }
      if (armed && failedSoFar() > 0) {
        failed = stopFailing();
        armed = false;
        if (r != 0) ++fig->refused;
      }
      return r;
    };
    // The stores are made by the test's runner, unarmed, and then again by the library, armed.
    runner = std::make_unique<ApiRunner>(base, "data");
    runner->Close();
    failAllocation(n, sticky);
    if (call("createStorageUser/Qun", [&] { return runner->Reopen() ? 0 : -1; }) != 0) {
      if (armed) {
        failed = stopFailing();
        armed = false;
      }
      ++fig->empty_handles;
      if (!runner->Reopen()) {
        ADD_FAILURE() << where << ": no stores after the failure was over";
        return true;
      }
    }
    std::vector<uint8_t> buffer(10000);
    for (const Op& op : ops) {
      const std::vector<uint8_t> data =
          op.type == Op::Type::kWrite ? Content(op.seed, op.size) : std::vector<uint8_t>();
      int32_t r = call(op.Describe(), [&] { return runner->Run(op, data); });
      if (r != 0 && ShouldSucceed(op, model)) {
        // The failure is over by now (every later call works): reopening gives working stores.
        if (armed) {
          failed = stopFailing();
          armed = false;
        }
        r = runner->Run(op, data);
        if (r != 0) {
          ++fig->reopened;
          runner->Reopen();
          r = runner->Run(op, data);
        }
        EXPECT_EQ(r, 0) << where << ": " << op.Describe() << " fails after the failure was over";
      }
      if (r == 0) ApplyToModel(op, &model);
      // Every record reads back (reads may meet the failure too).
      for (const auto& record : model) {
        const Key& key = record.first;
        Value got;
        const std::string what = "read " + key.record;
        const int32_t rr = call(what, [&] { return ReadRecord(*runner, key, buffer, &got); });
        if (rr == 0) {
          EXPECT_TRUE(got == record.second) << where << ": " << key.entry << "/" << key.record;
          ++fig->records_checked;
        }
      }
    }
    if (armed) failed = stopFailing();
    // The per-file locks were left: a store on another thread is created at once.
    auto other = std::async(std::launch::async,
                            [&] { return LocalDataStorageFactory::instance()->createStorageQun().get() != nullptr; });
    runner.reset();
    EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << where << ": a per-file lock is still held";
    EXPECT_TRUE(other.get());
  }
  // The files hold exactly the acknowledged records.
  for (FileKind kind : {FileKind::kUser, FileKind::kQun}) {
    const std::string path = base + "/data/" + FileName(kind);
    const std::vector<uint8_t> image = env ? env->Contents(path) : ReadFileBytes(path);
    EXPECT_EQ(CheckImage(image, kind, {&model}), "") << where << ", " << path;
  }
  if (env) {
    EXPECT_EQ(env->open_files(), 0u) << where;
  }
  ++fig->runs;
  fig->failed_allocations += failed;
  return failed > 0;
}

TEST(OutOfMemory, FailingTheNthAllocationNeverCrashesLeaksOrLosesRecords) {
  const std::vector<Op> ops = Workload();
  const size_t limit = FullRun() ? SIZE_MAX : Budget(6000);
  for (bool real_files : {false, true}) {
    for (bool sticky : {false, true}) {
      Figures fig;
      // Every name the counts can take, so that counting allocates nothing during the runs.
      for (const char* what : {"createStorageUser/Qun", "read version", "read vcard", "read photo"}) {
        fig.escaped[what] = 0;
      }
      for (const Op& op : ops) fig.escaped[op.Describe()] = 0;
      const size_t fds = OpenDescriptors();
      uint64_t n = 1;
      for (; n <= limit; ++n) {
        const long live = liveAllocations();
        bool more = false;
        if (real_files) {
          persist_test::TempDir dir;
          std::filesystem::create_directory(dir / "data");
          more = RunOnce(ops, dir.path(), nullptr, n, sticky, &fig);
        } else {
          cfb::MemEnv env;
          persist::platform::useEnvForTesting(&env);
          more = RunOnce(ops, "mem", &env, n, sticky, &fig);
          persist::platform::useEnvForTesting(nullptr);
        }
        LocalDataStorageFactory::instance()->init("none", "none");  // frees the per-file locks
        // Real files leave up to a few open hints in the engine's bounded cache.
        if (!real_files) {
          EXPECT_EQ(liveAllocations(), live) << "blocks leaked, allocation " << n;
        }
        if (HasFailure() || !more) break;
        if (real_files && n % 8 != 0 && !FullRun()) n += 2;  // real files: every third N
      }
      EXPECT_EQ(OpenDescriptors(), fds) << "file descriptors leaked";
      std::string escaped;
      for (const auto& [what, count] : fig.escaped) {
        if (count != 0) escaped += " " + what + " x" + std::to_string(count) + ";";
      }
      std::printf(
          "out of memory (%s, %s): %zu runs up to allocation %llu, %zu allocations failed, %zu "
          "calls answered -1 or an empty handle, %zu stores reopened, %zu records read back; "
          "std::bad_alloc crossed the boundary from:%s\n",
          real_files ? "real files" : "memory files", sticky ? "from then on" : "once", fig.runs,
          static_cast<unsigned long long>(n), fig.failed_allocations, fig.refused, fig.reopened, fig.records_checked,
          escaped.empty() ? " nowhere" : escaped.c_str());
      if (HasFailure()) return;
    }
  }
}

// The engine alone, for a minimal reproduction: a commit whose N-th allocation fails answers
// kNoMemory (or succeeds), and the object stays usable: it reads what it holds and commits again.
TEST(OutOfMemory, EngineCommitMeetingAFailedAllocationStaysUsable) {
  const std::vector<uint8_t> old_bytes = Content(1, 5000), new_bytes = Content(2, 300);
  size_t runs = 0, no_memory = 0;
  for (uint64_t n = 1;; ++n) {
    cfb::MemEnv env;
    std::unique_ptr<cfb::CompoundFile> cf;
    ASSERT_TRUE(cfb::CompoundFile::Create(&env, "f", {}, &cf).ok());
    cfb::Storage entry;
    cfb::Stream stream;
    ASSERT_TRUE(cf->Root().CreateStorage(u"e", &entry).ok());
    ASSERT_TRUE(entry.CreateStream(u"photo", &stream).ok());
    ASSERT_TRUE(stream.WriteAt(0, old_bytes.data(), old_bytes.size()).ok());
    ASSERT_TRUE(cf->Commit().ok());
    // The change: the record replaced by a smaller one (it moves to the mini stream).
    ASSERT_TRUE(entry.CreateStream(u"photo", &stream).ok());
    ASSERT_TRUE(stream.WriteAt(0, new_bytes.data(), new_bytes.size()).ok());
    cfb::Status s;
    failAllocation(n, false);
    {
      const LibraryCall inside;
      s = cf->Commit();
    }
    const bool failed = stopFailing() > 0;
    ++runs;
    if (!s.ok()) {
      ++no_memory;
      // The in-memory file reports its own failure to grow as a full disk.
      EXPECT_TRUE(s.code() == cfb::Code::kNoMemory || s.code() == cfb::Code::kNoSpace)
          << "allocation " << n << ": " << s.ToString();
      cf->Revert();
      // A failed header write makes the object refuse changes until the file is opened again.
      cfb::Storage probe;
      const cfb::Status change = cf->Root().CreateStorage(u"probe", &probe);
      EXPECT_TRUE(change.ok() || change.code() == cfb::Code::kFailed)
          << "allocation " << n << ", after the commit answered '" << s.ToString()
          << "', a new change: " << change.ToString();
      if (!change.ok()) {
        cf.reset();
        ASSERT_TRUE(cfb::CompoundFile::Open(&env, "f", cfb::OpenMode::kReadWrite, {}, &cf).ok());
      } else {
        cf->Revert();
      }
    }
    // Whatever the commit did, the object reads a whole record and commits the change again.
    ASSERT_TRUE(cf->Root().OpenStorage(u"e", &entry).ok()) << "allocation " << n;
    ASSERT_TRUE(entry.OpenStream(u"photo", &stream).ok()) << "allocation " << n;
    uint64_t size = 0;
    ASSERT_TRUE(stream.Size(&size).ok());
    std::vector<uint8_t> back(size);
    size_t got = 0;
    ASSERT_TRUE(stream.ReadAt(0, back.data(), back.size(), &got).ok()) << "allocation " << n;
    EXPECT_TRUE(back == old_bytes || back == new_bytes) << "allocation " << n;
    const cfb::Status again = entry.CreateStream(u"photo", &stream);
    ASSERT_TRUE(again.ok()) << "allocation " << n << ", after the commit answered '" << s.ToString()
                            << "': " << again.ToString();
    ASSERT_TRUE(stream.WriteAt(0, new_bytes.data(), new_bytes.size()).ok());
    ASSERT_TRUE(cf->Commit().ok()) << "allocation " << n;
    cf.reset();
    EXPECT_EQ(CheckImage(env.Contents("f"), FileKind::kUser, {}).substr(0, 8), "records ")
        << "allocation " << n;  // sound (no model given: only the records part may differ)
    if (!failed || HasFatalFailure()) break;
  }
  std::printf("engine commit out of memory: %zu runs, %zu commits answered kNoMemory\n", runs, no_memory);
}

}  // namespace
}  // namespace reliability

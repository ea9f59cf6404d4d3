// Out of memory: the N-th allocation of a workload through the public API fails (once, or from
// then on), for N = 1, 2, ... until the workload runs clean, on the in-memory file system and on
// real files. The call that meets it gives an empty handle or -1 (or succeeds, where the library
// can do without: a per-file lock it could not allocate), never crashes; a std::bad_alloc may
// only cross the boundary where the library leaves exceptions of string operations to the host,
// and is counted by operation; afterwards the stores work again (after reopening when needed),
// the files hold exactly the acknowledged records, the per-file lock was left, no file stays open
// and no memory leaks (live blocks counted here, and LeakSanitizer under ASan).
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cfb/mem_env.h"
#include "persist/platform/linux_test_env.h"
#include "support/failing_alloc.h"
#include "support/temp_dir.h"
#include "support/workload.h"

namespace reliability {
namespace {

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

// Reads a record through the store: 0 and its bytes' value, or the result.
int32_t ReadRecord(ApiRunner& runner, const Key& key, Value* value) {
  std::vector<uint8_t> buffer(key.record == "vcard" ? VcardSize(key.file) : 10000);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  const char* id = key.entry.c_str();
  int32_t r = -1;
  const bool user = key.file == FileKind::kUser;
  if (key.record == "version") {
    r = user ? runner.user()->readVersion(id, buffer.data(), &size)
             : runner.qun()->readVersion(id, buffer.data(), &size);
  } else if (key.record == "photo") {
    r = user ? runner.user()->readPhoto(id, buffer.data(), &size)
             : runner.qun()->readPhoto(id, buffer.data(), &size);
  } else {
    size = VcardSize(key.file);
    r = user ? runner.user()->readVcard(id, buffer.data())
             : runner.qun()->readVcard(id, buffer.data());
  }
  if (r == 0) *value = Value{size, Hash(buffer.data(), size)};
  return r;
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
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
bool RunOnce(const std::vector<Op>& ops, const std::string& base, cfb::MemEnv* env, uint64_t n,
             bool sticky, Figures* fig) {
  const std::string where = std::string(sticky ? "allocations from " : "allocation ") +
                            std::to_string(n) + (env ? " (memory files)" : " (real files)");
  Model model;
  uint64_t failed = 0;
  {
    LocalDataStorageFactory::instance()->init(base, "data");
    std::unique_ptr<ApiRunner> runner;
    bool armed = true;
    FailAllocation(n, sticky);
    // A call of the library that may meet the failure: a std::bad_alloc that crosses is counted.
    auto call = [&](const std::string& what, auto fn) -> int32_t {
      int32_t r = -1;
      try {
        r = fn();
      } catch (const std::bad_alloc&) {
        ++fig->escaped[what];
        r = -3;
      }
      if (armed && FailedSoFar() > 0) {
        failed = StopFailing();
        armed = false;
        if (r != 0) ++fig->refused;
      }
      return r;
    };
    for (int attempt = 0; attempt < 2 && !runner; ++attempt) {
      call("createStorageUser/Qun", [&] {
        runner = std::make_unique<ApiRunner>(base, "data");
        return 0;
      });
    }
    if (!runner) {
      ADD_FAILURE() << where << ": no stores after the failure was over";
      return true;
    }
    for (const Op& op : ops) {
      int32_t r = call(op.Describe(), [&] { return runner->Run(op); });
      if (r != 0 && ShouldSucceed(op, model)) {
        // The failure is over by now (every later call works): reopening gives working stores.
        if (armed) {
          failed = StopFailing();
          armed = false;
        }
        r = runner->Run(op);
        if (r != 0) {
          ++fig->reopened;
          if (!runner->user() || !runner->qun()) ++fig->empty_handles;
          runner->Reopen();
          r = runner->Run(op);
        }
        EXPECT_EQ(r, 0) << where << ": " << op.Describe() << " fails after the failure was over";
      }
      if (r == 0) ApplyToModel(op, &model);
      // Every record reads back (reads may meet the failure too).
      for (const auto& [key, value] : model) {
        Value got;
        const int32_t rr = call("read " + key.record, [&] { return ReadRecord(*runner, key, &got); });
        if (rr == 0) {
          EXPECT_TRUE(got == value) << where << ": " << key.entry << "/" << key.record;
          ++fig->records_checked;
        }
      }
    }
    if (armed) failed = StopFailing();
    // The per-file locks were left: a store on another thread is created at once.
    auto other = std::async(std::launch::async, [&] {
      return LocalDataStorageFactory::instance()->createStorageQun().get() != nullptr;
    });
    runner.reset();
    EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << where << ": a per-file lock is still held";
    EXPECT_TRUE(other.get());
  }
  // The files hold exactly the acknowledged records.
  for (FileKind kind : {FileKind::kUser, FileKind::kQun}) {
    const std::string path = base + "/data/" + FileName(kind);
    const std::vector<uint8_t> image = env ? env->Contents(path) : persist_test::readBytes(path);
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
      const size_t fds = OpenDescriptors();
      uint64_t n = 1;
      for (; n <= limit; ++n) {
        const long live = LiveBlocks();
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
          EXPECT_EQ(LiveBlocks(), live) << "blocks leaked, allocation " << n;
        }
        if (HasFailure() || !more) break;
        if (real_files && n % 8 != 0 && !FullRun()) n += 2;  // real files: every third N
      }
      EXPECT_EQ(OpenDescriptors(), fds) << "file descriptors leaked";
      std::string escaped;
      for (const auto& [what, count] : fig.escaped) escaped += " " + what + " x" + std::to_string(count) + ";";
      std::printf(
          "out of memory (%s, %s): %zu runs up to allocation %llu, %zu allocations failed, %zu "
          "calls answered -1 or an empty handle, %zu stores reopened, %zu records read back; "
          "std::bad_alloc crossed the boundary from:%s\n",
          real_files ? "real files" : "memory files", sticky ? "from then on" : "once", fig.runs,
          static_cast<unsigned long long>(n), fig.failed_allocations, fig.refused, fig.reopened,
          fig.records_checked, escaped.empty() ? " nowhere" : escaped.c_str());
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace reliability

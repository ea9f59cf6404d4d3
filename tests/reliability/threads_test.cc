// Threads and processes. Many threads create, use and destroy user and group stores, over two
// directory pairs in turn, each thread on its own entries, checked against a model at the end and
// watched for deadlocks; and several processes contending for one file, of which exactly one gets
// it while the others' stores answer -1 to everything.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_alarm.h"
#include "support/temp_dir.h"
#include "support/workload.h"

namespace reliability {
namespace {

// Aborts the process when the work it watches is not done in time: a deadlock must fail the test,
// not hang CI.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock<std::mutex> l(mu_);
          if (!cv_.wait_for(l, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s still running after %llds: deadlock\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct ThreadFigures {
  size_t stores = 0, ops = 0, reads_checked = 0, handle_copies = 0;
};

// One thread's share of a phase: stores come and go, ops on the thread's own entries, each write
// read back at once; the thread's model is what its entries must hold in the file.
void Worker(int t, uint64_t seed, size_t rounds, Model* model, ThreadFigures* fig, std::atomic<bool>* bad) {
  std::mt19937_64 rng(seed);
  LocalDataStorageFactory* factory = LocalDataStorageFactory::instance();
  for (size_t round = 0; round < rounds; ++round) {
    const FileKind file = rng() % 2 ? FileKind::kUser : FileKind::kQun;
    Sptr<IStorageUser> user;
    Sptr<IStorageQun> qun;
    if (file == FileKind::kUser) {
      user = factory->createStorageUser();
    } else {
      qun = factory->createStorageQun();
    }
    IStorageCommon* store = user ? static_cast<IStorageCommon*>(user.get()) : static_cast<IStorageCommon*>(qun.get());
    if (store == nullptr) {
      *bad = true;
      return;
    }
    ++fig->stores;
    // A copy of the handle lives and dies on another thread; the store stays with this one.
    if (rng() % 4 == 0) {
      std::thread([copy = user, copy2 = qun]() mutable {
        Sptr<IStorageUser> again = copy;
        again.reset();
        copy.reset();
        copy2.reset();
      }).join();
      ++fig->handle_copies;
    }
    const size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      Op op;
      op.file = file;
      op.id = "t" + std::to_string(t) + "e" + std::to_string(rng() % 4);
      op.seed = static_cast<uint32_t>(rng());
      if (rng() % 8 == 0) {
        op.type = Op::Type::kRemove;
        const bool had = ShouldSucceed(op, *model);
        const int32_t r = store->removeEntry(op.id.c_str());
        if ((r == 0) != had) *bad = true;
        ApplyToModel(op, model);
        ++fig->ops;
        continue;
      }
      op.record = static_cast<RecordKind>(rng() % 3);
      op.size = op.record == RecordKind::kVcard ? VcardSize(file) : static_cast<uint32_t>(rng() % 6000);
      const std::vector<uint8_t> data = Content(op.seed, op.size);
      std::vector<uint8_t> back(op.size + 1, 0);
      uint32_t size = static_cast<uint32_t>(back.size());
      int32_t w = -1, r = -1;
      switch (op.record) {
        case RecordKind::kVersion:
          w = store->writeVersion(op.id.c_str(), data.data(), op.size);
          r = store->readVersion(op.id.c_str(), back.data(), &size);
          break;
        case RecordKind::kVcard:
          size = op.size;
          w = user ? user->writeVcard(op.id.c_str(), data.data()) : qun->writeVcard(op.id.c_str(), data.data());
          r = user ? user->readVcard(op.id.c_str(), back.data()) : qun->readVcard(op.id.c_str(), back.data());
          break;
        case RecordKind::kPhoto:
          w = user ? user->writePhoto(op.id.c_str(), data.data(), op.size)
                   : qun->writePhoto(op.id.c_str(), data.data(), op.size);
          r = user ? user->readPhoto(op.id.c_str(), back.data(), &size)
                   : qun->readPhoto(op.id.c_str(), back.data(), &size);
          break;
      }
      if (w != 0 || r != 0 || size != op.size || !std::equal(data.begin(), data.end(), back.begin())) {
        *bad = true;
      }
      ApplyToModel(op, model);
      ++fig->ops;
      ++fig->reads_checked;
    }
  }
}

TEST(Threads, ManyThreadsOverTwoDirectoryPairsMatchTheModel) {
  const int threads = 8;
  const size_t phases = FullRun() ? 40 : 6;
  const size_t rounds = Budget(60);
  persist_test::TempDir dir;
  const std::string pairs[2] = {"a", "b"};
  for (const std::string& p : pairs) std::filesystem::create_directory(dir / p);
  std::vector<std::vector<Model>> models(2, std::vector<Model>(threads));
  std::vector<ThreadFigures> figs(threads);
  std::atomic<bool> bad{false};
  const Watchdog watchdog(std::chrono::seconds(240), "the thread stress test");
  for (size_t phase = 0; phase < phases; ++phase) {
    const size_t pair = phase % 2;
    LocalDataStorageFactory::instance()->init(dir.path(), pairs[pair]);  // no store exists now
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back(Worker, t, phase * 100 + static_cast<uint64_t>(t), rounds, &models[pair][t], &figs[t], &bad);
    }
    for (std::thread& th : pool) th.join();
    ASSERT_FALSE(bad) << "phase " << phase << ": a store operation failed or read back wrong";
  }
  size_t records = 0;
  for (size_t pair = 0; pair < 2; ++pair) {
    Model want;
    for (const Model& m : models[pair]) want.insert(m.begin(), m.end());
    for (FileKind kind : {FileKind::kUser, FileKind::kQun}) {
      const std::string path = dir / (pairs[pair] + "/" + FileName(kind));
      if (!std::filesystem::exists(path)) {
        EXPECT_TRUE(Restrict(want, kind).empty());
        continue;
      }
      EXPECT_EQ(CheckImage(ReadFileBytes(path), kind, {&want}), "") << path;
      records += Restrict(want, kind).size();
    }
  }
  ThreadFigures total;
  for (const ThreadFigures& f : figs) {
    total.stores += f.stores;
    total.ops += f.ops;
    total.reads_checked += f.reads_checked;
    total.handle_copies += f.handle_copies;
  }
  std::printf(
      "threads: %d threads, %zu phases over 2 directory pairs, %zu stores, %zu ops, %zu "
      "read-backs, %zu handles copied across threads, %zu records checked at the end\n",
      threads, phases, total.stores, total.ops, total.reads_checked, total.handle_copies, records);
}

// Processes contending for one file: all hold a store on it at once; exactly one of them has the
// file, the others' stores answer -1 to everything and leave the buffers and sizes alone.
struct ChildReport {
  int32_t first = 0;    // result of the first write
  int32_t refused = 0;  // 1: every operation answered -1, nothing touched
};

[[noreturn]] void Contender(const std::string& dir, int index, int report_fd, int go_fd) {
  LocalDataStorageFactory::instance()->init(dir, "data");
  {
    Sptr<IStorageUser> store = LocalDataStorageFactory::instance()->createStorageUser();
    ChildReport report;
    const std::string mine = "p" + std::to_string(index);
    const std::vector<uint8_t> data = Content(static_cast<uint32_t>(index), USER_VCARD_SIZE);
    report.first = store ? store->writeVcard(mine.c_str(), data.data()) : -9;
    if (report.first != 0 && store) {
      std::vector<uint8_t> buffer(USER_VCARD_SIZE, 0xAB);
      const std::vector<uint8_t> untouched = buffer;
      uint32_t size = 7;
      const bool all = store->writeVersion("id", buffer.data(), 3) == -1 &&
                       store->readVersion("p0", buffer.data(), &size) == -1 &&
                       store->readVcard("p0", buffer.data()) == -1 && store->writePhoto("id", buffer.data(), 3) == -1 &&
                       store->readPhoto("p0", buffer.data(), &size) == -1 && store->removeEntry("p0") == -1;
      report.refused = all && size == 7 && buffer == untouched;
    }
    if (::write(report_fd, &report, sizeof report) != sizeof report) _exit(3);
    char go = 0;
    if (::read(go_fd, &go, 1) != 1) _exit(4);  // hold the store until every child has reported
  }
  _exit(0);
}

TEST(Processes, ContendingProcessesNeverOpenAFileTwice) {
  const int children = 4;
  const size_t rounds = Budget(24);
  persist_test::TempDir dir;
  std::filesystem::create_directory(dir / "data");
  Model model;  // the winners' records
  size_t winners = 0, losers = 0, parent_held = 0;
  const Watchdog watchdog(std::chrono::seconds(240), "the process contention test");
  for (size_t round = 0; round < rounds; ++round) {
    // Every third round the parent holds the file itself: then every child loses.
    const bool parent_holds = round % 3 == 2;
    LocalDataStorageFactory::instance()->init(dir.path(), "data");
    Sptr<IStorageUser> held;
    if (parent_holds) {
      held = LocalDataStorageFactory::instance()->createStorageUser();
      ASSERT_TRUE(held);
      ASSERT_EQ(held->writeVersion("parent", "p", 1), 0);
      ++parent_held;
    }
    int report[2], go[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        EndForkedChildInTime();
        ::close(report[0]);
        ::close(go[1]);
        // The child's copy of the parent's store is left alone: it ends with the child, without
        // running any destructor (_exit).
        Contender(dir.path(), static_cast<int>(round * children) + c, report[1], go[0]);
      }
      pids.push_back(pid);
    }
    ::close(report[1]);
    ::close(go[0]);
    int won = 0;
    for (int c = 0; c < children; ++c) {
      ChildReport r;
      ASSERT_EQ(::read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
      if (r.first == 0) {
        ++won;
      } else {
        EXPECT_EQ(r.refused, 1) << "round " << round << ": a losing store did not refuse everything";
        ++losers;
      }
    }
    EXPECT_EQ(won, parent_holds ? 0 : 1) << "round " << round;
    winners += static_cast<size_t>(won);
    const char release[children] = {};
    ASSERT_EQ(::write(go[1], release, sizeof release), static_cast<ssize_t>(sizeof release));
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    ::close(report[0]);
    ::close(go[1]);
    held.reset();
    // The winner's data is intact, and no loser wrote anything.
    std::string error;
    Model now = ReadImage(ReadFileBytes(dir / "data/user.dat"), FileKind::kUser, &error);
    ASSERT_EQ(error, "");
    size_t child_vcards = 0;
    for (const auto& [key, value] : now) {
      if (key.entry[0] != 'p' || key.entry == "parent") continue;
      ++child_vcards;
      const uint32_t index = static_cast<uint32_t>(std::stoul(key.entry.substr(1)));
      const std::vector<uint8_t> data = Content(index, USER_VCARD_SIZE);
      EXPECT_EQ(value.hash, Hash(data.data(), data.size())) << key.entry;
    }
    EXPECT_EQ(child_vcards, winners) << "round " << round;
    if (HasFailure()) return;
  }
  std::printf(
      "processes: %zu rounds of %d contending processes (%zu with the parent holding the file), "
      "%zu winners, %zu losers that refused everything\n",
      rounds, children, parent_held, winners, losers);
}

}  // namespace
}  // namespace reliability

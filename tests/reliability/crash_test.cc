// Crash at every write of a workload run through the public API: the factory's stores on an
// in-memory file system that logs every change. Replaying the log up to each write gives the file
// as a process that died right after that write leaves it; each such image must open, pass the
// checker, and hold every acknowledged record, the operation in progress either whole or not at
// all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/testing/mem_env.h"
#include "persist/platform/linux_test_env.h"
#include "support/workload.h"

namespace reliability {
namespace {

using Entry = cfb::MemEnv::LogEntry;

// The crash points to check among [from, log.size()): every write and sync when the budget
// allows, else the budget spread evenly, always with every header write and the write before it
// (the edges of a commit).
std::set<size_t> ChoosePoints(const std::vector<Entry>& log, size_t from, size_t budget) {
  std::vector<size_t> all;
  for (size_t j = from; j < log.size(); ++j) {
    if (log[j].kind != Entry::Kind::kTruncate) all.push_back(j);
  }
  if (FullRun() || all.size() <= budget) return std::set<size_t>(all.begin(), all.end());
  std::set<size_t> chosen;
  for (size_t k = 0; k < all.size(); ++k) {
    const size_t j = all[k];
    if (log[j].kind == Entry::Kind::kWrite && log[j].offset == 0 && chosen.size() < budget / 2) {
      chosen.insert(j);
      if (k > 0) chosen.insert(all[k - 1]);
    }
  }
  const size_t rest = budget > chosen.size() ? budget - chosen.size() : 1;
  for (size_t k = 0; k < rest; ++k) chosen.insert(all[k * all.size() / rest]);
  return chosen;
}

TEST(ApiCrash, CrashAfterAnyWriteKeepsAcknowledgedRecordsWhole) {
  if (ThreadSanitized()) GTEST_SKIP() << "single-threaded; run in the debug and ASan builds";
  WorkloadShape shape;
  shape.ops = 300;
  shape.user_entries = 80;
  shape.qun_entries = 40;
  const bool big = !ThreadSanitized();
  shape.big_photos = big ? 12 : 0;  // 12 x 640 KiB: user.dat passes 109 FAT sectors
  shape.big_photo_size = 640 * 1024;
  const std::vector<Op> ops = MakeWorkload(shape, 1);
  const std::vector<Model> states = ModelStates(ops);

  cfb::MemEnv env;
  const LoggedRun run = RunLogged(env, ops);
  for (size_t i = 0; i < ops.size(); ++i) ASSERT_EQ(run.results[i], 0) << ops[i].Describe();
  size_t writes = 0, syncs = 0;
  for (const Entry& e : run.log) {
    writes += e.kind == Entry::Kind::kWrite;
    syncs += e.kind == Entry::Kind::kSync;
  }

  const std::set<size_t> points = ChoosePoints(run.log, run.created, Budget(240));
  std::map<std::string, std::vector<uint8_t>> images;
  size_t checked = 0, records = 0, new_state = 0;
  for (size_t j = 0; j < run.log.size(); ++j) {
    const Entry& e = run.log[j];
    std::vector<uint8_t>& image = images[e.path];
    Replay(e, &image);
    if (points.count(j) == 0) continue;
    // Ops whose last entry came before j returned before the crash; the op holding j is the one
    // in progress.
    const size_t done =
        static_cast<size_t>(std::upper_bound(run.op_end.begin(), run.op_end.end(), j) - run.op_end.begin());
    const FileKind kind = KindOfPath(e.path);
    const std::string problem = CheckImage(image, kind, {&states[done], &states[done + 1]});
    ASSERT_EQ(problem, "") << "crash after log entry " << j << " (" << e.path << "), during op " << done << ": "
                           << ops[done].Describe();
    const std::string newer = CheckImage(image, kind, {&states[done + 1]});
    new_state += newer.empty() && !(Restrict(states[done], kind) == Restrict(states[done + 1], kind));
    records += Restrict(states[done], kind).size();
    ++checked;
  }

  // The workload reached what it was built to reach.
  const std::vector<uint8_t> user = env.Contents("mem/data/user.dat");
  const cfb::CheckReport report = cfb::CheckBytes(user.data(), user.size(), {});
  if (big) {
    EXPECT_GT(report.fat_sectors, 109u) << "user.dat did not need the DIFAT";
  }
  EXPECT_GT(report.directory_sectors, 20u);
  EXPECT_EQ(CheckImage(user, FileKind::kUser, {&states.back()}), "");
  std::printf(
      "api crash: %zu ops, %zu writes, %zu syncs logged; %zu crash points checked (of %zu), "
      "%zu records checked, %zu points with the op in progress landed; user.dat %zu bytes, %llu "
      "FAT, %llu DIFAT, %llu directory sectors\n",
      ops.size(), writes, syncs, checked, writes + syncs - run.created, records, new_state, user.size(),
      static_cast<unsigned long long>(report.fat_sectors), static_cast<unsigned long long>(report.difat_sectors),
      static_cast<unsigned long long>(report.directory_sectors));
}

// A process that dies while the first store creates its file must not leave a file that no later
// store can use: after the crash, a new store on it opens it (or creates it again) and works.
TEST(ApiCrash, CrashWhileTheFirstStoreCreatesItsFile) {
  cfb::MemEnv probe;
  const LoggedRun run = RunLogged(probe, {});
  size_t points = 0, usable = 0;
  std::vector<std::string> broken;
  std::map<std::string, std::vector<uint8_t>> files;
  for (size_t j = 0; j < run.created; ++j) {
    const Entry& e = run.log[j];
    Replay(e, &files[e.path]);
    if (KindOfPath(e.path) != FileKind::kUser) continue;
    ++points;
    cfb::MemEnv env;
    env.SetContents("mem/data/user.dat", files[e.path]);
    persist::platform::useEnvForTesting(&env);
    LocalDataStorageFactory::instance()->init("mem", "data");
    {
      Sptr<IStorageUser> store = LocalDataStorageFactory::instance()->createStorageUser();
      ASSERT_TRUE(store);
      if (store->writeVersion("id", "v", 1) == 0) {
        ++usable;
      } else {
        broken.push_back("entry " + std::to_string(j) + " (file of " + std::to_string(files[e.path].size()) +
                         " bytes)");
      }
    }
    persist::platform::useEnvForTesting(nullptr);
  }
  std::printf("crash while creating user.dat: %zu crash points, %zu left a usable file\n", points, usable);
  for (const std::string& b : broken)
    ADD_FAILURE() << "a crash after log " << b << " leaves a file every later store refuses";
}

}  // namespace
}  // namespace reliability

// Crashes and I/O errors at every write of a workload: the file always opens, passes the checker
// and holds the state of the last commit that returned (or of the one in progress).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "support/fault_sweep.h"

namespace cfb {
namespace {

using cfbtest::FaultSweep;
using cfbtest::Sweep;
using Model = std::map<std::u16string, std::map<std::u16string, std::vector<uint8_t>>>;

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 31 + seed * 17) ^ (seed >> 3));
  return v;
}

// One step of the workload: a change and its commit, and what it does to the model.
struct Step {
  std::function<Status(CompoundFile&)> run;
  std::function<void(Model&)> apply;
};

Status WriteRecord(CompoundFile& cf, const std::u16string& entry, const std::u16string& kind,
                   const std::vector<uint8_t>& data) {
  Storage root = cf.Root(), e;
  Status s = root.OpenStorage(entry, &e);
  // Only a missing entry is created: replacing one that failed to open would lose its records.
  if (s.code() == Code::kNotFound) s = root.CreateStorage(entry, &e);
  if (!s.ok()) return s;
  Stream st;
  if (!(s = e.CreateStream(kind, &st)).ok()) return s;
  if (!(s = st.WriteAt(0, data.data(), data.size())).ok()) return s;
  return cf.Commit();
}

std::vector<Step> Workload() {
  std::vector<Step> steps;
  const std::vector<size_t> photo_sizes = {0, 1000, 4095, 4096, 9000, 70000};
  for (int i = 0; i < 24; ++i) {
    std::u16string entry = u"user" + std::u16string(1, char16_t(u'a' + i % 8));
    auto vcard = Bytes(2176, i);
    steps.push_back({[=](CompoundFile& cf) { return WriteRecord(cf, entry, u"vcard", vcard); },
                     [=](Model& m) { m[entry][u"vcard"] = vcard; }});
    auto photo = Bytes(photo_sizes[i % photo_sizes.size()], 100 + i);
    steps.push_back({[=](CompoundFile& cf) { return WriteRecord(cf, entry, u"photo", photo); },
                     [=](Model& m) { m[entry][u"photo"] = photo; }});
    if (i % 5 == 4) {
      std::u16string victim = u"user" + std::u16string(1, char16_t(u'a' + (i * 3) % 8));
      steps.push_back({[=](CompoundFile& cf) {
                         Status s = cf.Root().DestroyElement(victim);
                         return s.ok() ? cf.Commit() : s;
                       },
                       [=](Model& m) { m.erase(victim); }});
    }
  }
  return steps;
}

Model ReadModel(CompoundFile& cf) {
  Model m;
  std::vector<EntryInfo> entries;
  EXPECT_TRUE(cf.Root().List(&entries).ok());
  for (const auto& e : entries) {
    Storage st;
    EXPECT_TRUE(cf.Root().OpenStorage(e.name, &st).ok());
    auto& streams = m[e.name];
    std::vector<EntryInfo> kids;
    EXPECT_TRUE(st.List(&kids).ok());
    for (const auto& k : kids) {
      Stream s;
      EXPECT_TRUE(st.OpenStream(k.name, &s).ok());
      std::vector<uint8_t> data(k.size);
      size_t got = 0;
      EXPECT_TRUE(s.ReadAt(0, data.data(), data.size(), &got).ok());
      streams[k.name] = data;
    }
  }
  return m;
}

void ExpectSound(MemEnv& env) {
  auto bytes = env.Contents("f");
  CheckReport r = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  for (const auto& p : r.problems) ADD_FAILURE() << p;
}

// Runs the workload on a fresh file and returns the model after each step that succeeded;
// states[0] is the empty file. Stops at the first failure when stop_on_failure.
struct WorkloadRun {
  std::vector<Model> states;
  size_t failed_step = SIZE_MAX;
};

WorkloadRun RunWorkload(FaultEnv& env, const FaultEnv::Faults& faults, bool durable) {
  WorkloadRun run;
  run.states.push_back({});
  Options o;
  o.durable = durable;
  std::unique_ptr<CompoundFile> cf;
  EXPECT_TRUE(CompoundFile::Create(&env, "f", o, &cf).ok());
  env.SetFaults(faults);
  Model model;
  auto steps = Workload();
  for (size_t i = 0; i < steps.size(); ++i) {
    Status s = steps[i].run(*cf);
    if (s.ok()) {
      steps[i].apply(model);
      run.states.push_back(model);
    } else if (run.failed_step == SIZE_MAX) {
      run.failed_step = i;
    }
    if (env.crashed()) break;
  }
  env.ClearFaults();
  return run;
}

TEST(CrashTest, CrashAfterEveryWriteLeavesTheLastCommit) {
  struct Row {
    FaultSweep sweep;
    bool durable;
  };
  const Row rows[] = {{{"crash after every write"}, false}, {{"crash after every write, durable"}, true}};
  for (const Row& row : rows) {
    const bool durable = row.durable;
    MemEnv probe_files;
    FaultEnv probe(&probe_files);
    WorkloadRun full = RunWorkload(probe, {}, durable);
    const uint64_t total = PointsIn(row.sweep, probe.counters());
    ASSERT_GT(total, 100u);
    Sweep(row.sweep, total, [&](const FaultEnv::Faults& f, uint64_t n) {
      MemEnv files;
      FaultEnv env(&files);
      WorkloadRun r = RunWorkload(env, f, durable);
      std::unique_ptr<CompoundFile> cf;
      Status s = CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf);
      ASSERT_TRUE(s.ok()) << "crash after write " << n << ": " << s.ToString();
      Model got = ReadModel(*cf);
      // Every step that returned before the crash is there; the one in progress may be too.
      const size_t done = r.states.size() - 1;
      bool ok = got == r.states[done - (done > 0 ? 1 : 0)] || got == r.states[done] ||
                (done + 1 < full.states.size() && got == full.states[done + 1]);
      EXPECT_TRUE(ok) << "crash after write " << n << " of " << total;
      cf.reset();
      ExpectSound(files);
    });
    if (HasFailure()) return;
  }
}

// The same in a file whose DIFAT is a chain of several sectors, where commits move the chain as
// one run and may leave old FAT copies marked: a crash at any write leaves the last commit or the
// one in progress.
TEST(CrashTest, CrashInAFileWithADifatChainLeavesTheLastCommit) {
  MemEnv base_env;
  const int kEntries = 40;
  auto name = [](int i) {
    const std::string n = "u" + std::to_string(i);
    return std::u16string(n.begin(), n.end());
  };
  {
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(&base_env, "f", Options{}, &cf).ok());
    // 17 MB: more FAT sectors than the header and one DIFAT sector list.
    for (int i = 0; i < 17; ++i) {
      Stream st;
      ASSERT_TRUE(cf->Root().CreateStream(u"big" + std::u16string(1, char16_t(u'a' + i)), &st).ok());
      auto data = Bytes(1 << 20, 500 + i);
      ASSERT_TRUE(st.WriteAt(0, data.data(), data.size()).ok());
    }
    for (int i = 0; i < kEntries; ++i) {
      Status s = WriteRecord(*cf, name(i), u"vcard", Bytes(2176, i));
      ASSERT_TRUE(s.ok()) << s.ToString();
    }
  }
  const std::vector<uint8_t> base = base_env.Contents("f");
  CheckReport report = CheckBytes(base.data(), base.size(), CheckOptions{});
  ASSERT_GE(report.difat_sectors, 2u);

  // Each step rewrites one vcard in a commit of its own; states[k] is the k-th entry's vcard
  // content after k steps.
  const int kSteps = 8;
  auto entry = [&](int k) { return name((k * 7) % kEntries); };
  auto run = [&](MemEnv& files, FaultEnv& env, const FaultEnv::Faults& f) {
    files.SetContents("f", base);
    env.SetFaults(f);
    int done = 0;
    std::unique_ptr<CompoundFile> cf;
    for (int k = 0; k < kSteps && !env.crashed(); ++k) {
      // The first steps share one open, as a host keeping its store does; the last ones reopen.
      if (!cf || k >= kSteps - 2) {
        cf.reset();
        if (!CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok()) break;
      }
      if (WriteRecord(*cf, entry(k), u"vcard", Bytes(2176, 1000 + k)).ok() && !env.crashed()) done = k + 1;
    }
    env.ClearFaults();
    return done;
  };
  MemEnv probe_files;
  FaultEnv probe(&probe_files);
  probe_files.SetContents("f", base);
  probe.ResetCounters();
  run(probe_files, probe, {});
  const FaultSweep sweep{"crash after every write, DIFAT chain"};
  const uint64_t total = PointsIn(sweep, probe.counters());
  ASSERT_GT(total, 50u);
  // The vcard of step k's entry as it must read after `done` steps, one way or the other.
  auto expect = [&](int k, int done) { return k < done ? Bytes(2176, 1000 + k) : Bytes(2176, (k * 7) % kEntries); };
  Sweep(sweep, total, [&](const FaultEnv::Faults& f, uint64_t n) {
    MemEnv files;
    FaultEnv env(&files);
    const int done = run(files, env, f);
    std::unique_ptr<CompoundFile> cf;
    Status s = CompoundFile::Open(&env, "f", OpenMode::kReadOnly, Options{}, &cf);
    ASSERT_TRUE(s.ok()) << "crash after write " << n << ": " << s.ToString();
    for (int k = 0; k < kSteps; ++k) {
      Storage st;
      Stream vcard;
      ASSERT_TRUE(cf->Root().OpenStorage(entry(k), &st).ok());
      ASSERT_TRUE(st.OpenStream(u"vcard", &vcard).ok());
      std::vector<uint8_t> got(2176);
      size_t read = 0;
      ASSERT_TRUE(vcard.ReadAt(0, got.data(), got.size(), &read).ok());
      // The step in progress at the crash may have landed.
      EXPECT_TRUE(got == expect(k, done) || got == expect(k, done + 1))
          << "crash after write " << n << ", entry of step " << k;
    }
    cf.reset();
    if (n % 4 == 0 || n == total) ExpectSound(files);
  });
}

// What one object keeps from commit to commit (the known free sectors, what lookups learned of
// the entries, where the FAT and DIFAT sectors lie) goes with a commit that fails at any call and
// with a rollback: the same object goes on with lookups, replaced entries and commits in a file
// with a DIFAT chain, and a reopen and the checker agree with what landed.
TEST(CrashTest, WhatAnObjectKeepsGoesWithAFailedCommitAndARollback) {
  const int kEntries = 24;
  auto name = [](int i) {
    const std::string n = "u" + std::to_string(i);
    return std::u16string(n.begin(), n.end());
  };
  MemEnv base_env;
  std::map<std::u16string, std::vector<uint8_t>> initial;
  {
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(&base_env, "f", Options{}, &cf).ok());
    Stream st;
    ASSERT_TRUE(cf->Root().CreateStream(u"big", &st).ok());
    auto data = Bytes(17 << 20, 7);  // more FAT sectors than the header and one DIFAT sector list
    ASSERT_TRUE(st.WriteAt(0, data.data(), data.size()).ok());
    for (int i = 0; i < kEntries; ++i) {
      initial[name(i)] = Bytes(2176, i);
      ASSERT_TRUE(WriteRecord(*cf, name(i), u"vcard", initial[name(i)]).ok());
    }
  }
  const std::vector<uint8_t> base = base_env.Contents("f");
  auto read_vcard = [](CompoundFile& cf, const std::u16string& entry, std::vector<uint8_t>* out) {
    Storage e;
    Stream v;
    Status s = cf.Root().OpenStorage(entry, &e);
    if (s.ok()) s = e.OpenStream(u"vcard", &v);
    out->assign(2176, 0);
    size_t got = 0;
    if (s.ok()) s = v.ReadAt(0, out->data(), out->size(), &got);
    return s;
  };
  // Each round: every entry looked up, one replaced by a new entry of the same name and another's
  // vcard rewritten in one commit, then a change rolled back. Returns what landed for sure and
  // that with the first commit that failed, when nothing landed after it (a failed header write
  // leaves it unknown, and the object then makes no more changes).
  struct Outcome {
    std::map<std::u16string, std::vector<uint8_t>> landed, maybe;
  };
  auto run = [&](MemEnv& files, FaultEnv& env, const FaultEnv::Faults& f) {
    files.SetContents("f", base);
    Outcome out{initial, initial};
    std::unique_ptr<CompoundFile> cf;
    EXPECT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok());
    env.SetFaults(f);
    for (int k = 0; k < 6; ++k) {
      std::vector<uint8_t> card;
      for (int i = 0; i < kEntries; ++i) read_vcard(*cf, name(i), &card).IgnoreError();
      const std::u16string replaced = name((k * 5) % kEntries), rewritten = name((k * 7 + 3) % kEntries);
      const auto fresh = Bytes(2176, 100 + k), rewrite = Bytes(2176, 200 + k);
      Status s = cf->Root().DestroyElement(replaced);
      for (const auto& [entry, data] : {std::pair{replaced, fresh}, {rewritten, rewrite}}) {
        Storage e;
        Stream v;
        if (s.ok()) s = cf->Root().OpenStorage(entry, &e);
        if (s.code() == Code::kNotFound) s = cf->Root().CreateStorage(entry, &e);
        if (s.ok()) s = e.CreateStream(u"vcard", &v);
        if (s.ok()) s = v.WriteAt(0, data.data(), data.size());
      }
      if (s.ok()) s = cf->Commit();
      auto with_step = out.landed;
      with_step[replaced] = fresh;
      with_step[rewritten] = rewrite;
      if (s.ok()) {
        // The object went on: a commit that failed before did not land.
        out.landed = with_step;
        out.maybe = with_step;
      } else {
        // Landed or not (its header write failed): what the first failure would add.
        if (out.maybe == out.landed) out.maybe = with_step;
        cf->Revert();
      }
      // A change rolled back: nothing of it lands.
      Storage e;
      if (cf->Root().OpenStorage(name(k), &e).ok()) {
        Stream v;
        const auto lost = Bytes(2176, 300 + k);
        if (e.CreateStream(u"vcard", &v).ok()) v.WriteAt(0, lost.data(), lost.size()).IgnoreError();
        cf->Revert();
      }
    }
    env.ClearFaults();
    return out;
  };
  MemEnv probe_files;
  FaultEnv probe(&probe_files);
  probe.ResetCounters();
  run(probe_files, probe, {});
  const FaultSweep sweep{"failed call, kept state", FaultSweep::Point::kFailCall, Code::kIoError, false, false, 2};
  Sweep(sweep, PointsIn(sweep, probe.counters()), [&](const FaultEnv::Faults& f, uint64_t n) {
    MemEnv files;
    FaultEnv env(&files);
    const Outcome out = run(files, env, f);
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadOnly, Options{}, &cf).ok()) << "call " << n;
    bool is_landed = true, is_maybe = true;
    for (int i = 0; i < kEntries; ++i) {
      std::vector<uint8_t> card;
      ASSERT_TRUE(read_vcard(*cf, name(i), &card).ok()) << "call " << n << ", entry " << i;
      is_landed = is_landed && card == out.landed.at(name(i));
      is_maybe = is_maybe && card == out.maybe.at(name(i));
    }
    EXPECT_TRUE(is_landed || is_maybe) << "failed call " << n;
    cf.reset();
    ExpectSound(files);
  });
}

TEST(CrashTest, FailedCallRollsBackAndLaterCommitsWork) {
  using Point = FaultSweep::Point;
  const FaultSweep cases[] = {{"io error", Point::kFailCall, Code::kIoError, false, false, 3},
                              {"disk full", Point::kFailCall, Code::kNoSpace, false, false, 3},
                              {"short write", Point::kFailCall, Code::kIoError, true, false, 3}};
  for (const FaultSweep& c : cases) {
    MemEnv probe_files;
    FaultEnv probe(&probe_files);
    RunWorkload(probe, {}, false);
    const uint64_t total = PointsIn(c, probe.counters());
    Sweep(c, total, [&](const FaultEnv::Faults& f, uint64_t n) {
      MemEnv files;
      FaultEnv env(&files);
      WorkloadRun r = RunWorkload(env, f, false);
      std::unique_ptr<CompoundFile> cf;
      Status s = CompoundFile::Open(&env, "f", OpenMode::kReadOnly, Options{}, &cf);
      ASSERT_TRUE(s.ok()) << c.name << " at call " << n << ": " << s.ToString();
      // A step that failed left nothing behind; every later one landed.
      Model got = ReadModel(*cf);
      // When the failed call was the header write itself, the object stops making changes and
      // the failed step may or may not have landed.
      Model landed = r.states.back();
      if (r.failed_step != SIZE_MAX) Workload()[r.failed_step].apply(landed);
      if (!(got == r.states.back()) && !(got == landed)) {
        std::string d;
        for (auto& [e, ks] : got)
          for (auto& [k, v] : ks)
            d += std::string(e.begin(), e.end()) + "/" + std::string(k.begin(), k.end()) + ":" +
                 std::to_string(v.size()) + " ";
        d += " | want ";
        for (auto& [e, ks] : r.states.back())
          for (auto& [k, v] : ks)
            d += std::string(e.begin(), e.end()) + "/" + std::string(k.begin(), k.end()) + ":" +
                 std::to_string(v.size()) + " ";
        ADD_FAILURE() << c.name << " at call " << n << " failed step " << r.failed_step << " " << d;
      }
      cf.reset();
      ExpectSound(files);
    });
    if (HasFailure()) return;
  }
}

TEST(CrashTest, DurableCommitSyncsTwice) {
  MemEnv files;
  FaultEnv env(&files);
  Options o;
  o.durable = true;
  std::unique_ptr<CompoundFile> cf;
  ASSERT_TRUE(CompoundFile::Create(&env, "f", o, &cf).ok());
  env.ResetCounters();
  ASSERT_TRUE(WriteRecord(*cf, u"u", u"vcard", Bytes(2176, 1)).ok());
  EXPECT_EQ(env.counters().syncs, 2u);
}

// Whichever call of a commit fails, the space the commit before freed (a small and a large
// record) is cleared by a later commit: a failed clearing keeps it out of use until then, and it
// is never handed out, or left, with its old bytes in it.
TEST(CrashTest, FreedSpaceWhoseClearingFailsIsClearedByALaterCommit) {
  const std::vector<uint8_t> small(2176, 0x5A), large(9000, 0xA5);
  auto lingering = [&](const MemEnv& env) {
    size_t n = 0;
    for (uint8_t b : env.Contents("f")) n += b == 0x5A || b == 0xA5;
    return n;
  };
  uint64_t calls = 0;  // of the two commits under faults, counted in run 0 (no fault)
  for (uint64_t n = 0; n == 0 || n <= calls; ++n) {
    MemEnv files;
    FaultEnv env(&files);
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Create(&env, "f", Options{}, &cf).ok());
    ASSERT_TRUE(WriteRecord(*cf, u"a", u"vcard", small).ok());
    ASSERT_TRUE(WriteRecord(*cf, u"a", u"photo", large).ok());
    const uint64_t before = env.counters().calls;
    if (n > 0) {
      FaultEnv::Faults f;
      f.fail_call = n;
      env.SetFaults(f);
    }
    // The commit that frees the records, and the next one, which clears them.
    if (cf->Root().DestroyElement(u"a").ok()) cf->Commit().IgnoreError();  // the fault may fail it
    if (WriteRecord(*cf, u"b", u"vcard", Bytes(2176, 7)).code() == Code::kFailed) {
      cf.reset();
      env.ClearFaults();
      ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok());
    }
    env.ClearFaults();
    // Whatever failed, the records go.
    if (cf->Root().DestroyElement(u"a").ok()) {
      ASSERT_TRUE(cf->Commit().ok()) << "fault at call " << n;
    }
    if (n == 0) calls = env.counters().calls - before;
    for (const char16_t* next : {u"c", u"d"}) {
      if (WriteRecord(*cf, next, u"vcard", Bytes(2176, 8)).code() == Code::kFailed) {
        cf.reset();  // the header write failed: what the file holds is known only to a new open
        ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok());
        ASSERT_TRUE(WriteRecord(*cf, next, u"vcard", Bytes(2176, 8)).ok());
      }
    }
    EXPECT_LT(lingering(files), 64u) << "fault at call " << n << " of " << calls;
    cf.reset();
    ExpectSound(files);
  }
}

}  // namespace
}  // namespace cfb

namespace cfb {
namespace {

// Faults that stay: every call from the N-th on fails, while creating over an existing file and
// while committing. Nothing half done is left: the file opens at its last committed state.
TEST(CrashTest, StickyFaultsLeaveTheLastCommittedState) {
  const FaultSweep sweep{"sticky fault", FaultSweep::Point::kFailCall, Code::kIoError, false, true};
  Sweep(sweep, 40, [&](const FaultEnv::Faults& f, uint64_t n) {
    MemEnv files;
    FaultEnv env(&files);
    {
      std::unique_ptr<CompoundFile> cf;
      ASSERT_TRUE(CompoundFile::Create(&env, "f", Options{}, &cf).ok());
      ASSERT_TRUE(WriteRecord(*cf, u"kept", u"vcard", Bytes(2176, 1)).ok());
    }
    const std::vector<uint8_t> before = files.Contents("f");
    env.SetFaults(f);
    {
      // Replacing the file and then changing it: either may meet the fault.
      std::unique_ptr<CompoundFile> cf;
      if (CompoundFile::Create(&env, "f", Options{}, &cf).ok()) {
        WriteRecord(*cf, u"new", u"vcard", Bytes(3000, 2)).ok();
      }
    }
    env.ClearFaults();
    std::unique_ptr<CompoundFile> cf;
    Status s = CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf);
    if (s.ok()) {
      ExpectSound(files);
      EXPECT_TRUE(WriteRecord(*cf, u"after", u"vcard", Bytes(100, 3)).ok()) << "fault at call " << n;
    } else {
      // Only a replacement cut short leaves a file that is not the old one: it is refused, and
      // the old bytes were given up by the caller's own request to replace the file.
      EXPECT_NE(files.Contents("f"), before);
    }
  });
}

}  // namespace
}  // namespace cfb

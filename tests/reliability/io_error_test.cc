// I/O errors through the public API: the N-th file call of a workload fails (an I/O error, a full
// disk, a short write; once, or from then on), for N = 1, 2, ... until the workload runs clean.
// The operation that meets the fault answers -1 (a store whose file could not be opened answers -1
// to everything); once the fault is gone the files pass the checker and hold exactly the
// acknowledged records, later operations work (after reopening the stores when the engine refused
// further changes), no file stays open, and, under LeakSanitizer, no memory leaks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "persist/platform/linux_test_env.h"
#include "support/workload.h"

namespace reliability {
namespace {

struct FaultMode {
  const char* name;
  cfb::Code code;
  bool sticky;
  bool short_write;
};

struct Outcome {
  std::vector<std::string> problems;
  bool tripped = false;  // an op met the fault
  bool landed = false;   // the failed op's change was in the file all the same
  bool refused = false;  // after the fault was gone the store refused until reopened
  bool failed_creating = false;
};

const FaultMode kModes[] = {
    {"I/O error once", cfb::Code::kIoError, false, false},
    {"I/O error from then on", cfb::Code::kIoError, true, false},
    {"disk full from then on", cfb::Code::kNoSpace, true, false},
    {"short write once", cfb::Code::kIoError, false, true},
    {"short write, then I/O errors", cfb::Code::kNoSpace, true, true},
};

const char* const kUserPath = "mem/data/user.dat";
const char* const kQunPath = "mem/data/qun.dat";

std::vector<Op> Workload() {
  WorkloadShape shape;
  shape.ops = 36;
  shape.user_entries = 8;
  shape.qun_entries = 4;
  shape.max_photo = 9000;
  shape.big_photos = 1;
  shape.big_photo_size = 70000;
  shape.reopen_every = 12;
  return MakeWorkload(shape, 5);
}

// The files' records are those of model, or, where allowed, those of alternative.
void ExpectFiles(cfb::MemEnv& env, const Model& model, const Model* alternative, const std::string& where,
                 Outcome* out) {
  for (FileKind kind : {FileKind::kUser, FileKind::kQun}) {
    const char* path = kind == FileKind::kUser ? kUserPath : kQunPath;
    if (!env.Exists(path)) {
      if (!Restrict(model, kind).empty()) out->problems.push_back(where + ": " + path + " is gone");
      continue;
    }
    const std::vector<uint8_t> image = env.Contents(path);
    std::vector<const Model*> allowed = {&model};
    if (alternative != nullptr) allowed.push_back(alternative);
    const std::string problem = CheckImage(image, kind, allowed);
    if (!problem.empty()) out->problems.push_back(where + ", " + path + ": " + problem);
    if (alternative != nullptr && !(Restrict(model, kind) == Restrict(*alternative, kind)) &&
        CheckImage(image, kind, {alternative}).empty()) {
      out->landed = true;
    }
  }
}

// The two files, created by a first pair of stores.
void CreateFiles() { ApiRunner("mem", "data").Close(); }

Outcome RunWithFault(const std::vector<Op>& ops, const FaultMode& mode, uint64_t call) {
  Outcome out;
  cfb::MemEnv files;
  cfb::FaultEnv env(&files);
  persist::platform::useEnvForTesting(&env);
  CreateFiles();
  cfb::FaultEnv::Faults plan;
  plan.fail_call = call;
  plan.sticky = mode.sticky;
  plan.fail_code = mode.code;
  plan.short_write = mode.short_write;
  const uint64_t base = env.counters().calls;
  env.SetFaults(plan);
  const std::string where = std::string(mode.name) + " at call " + std::to_string(call);
  Model model;
  {
    ApiRunner runner("mem", "data");
    auto fault_passed = [&] { return env.counters().calls - base >= call; };
    // Whether the fault met a store opening its file (such a store answers -1 for good).
    bool open_failed = fault_passed();
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      const bool passed_before = fault_passed();
      int32_t result = runner.Run(op);
      if (op.type == Op::Type::kReopen && !passed_before && fault_passed()) open_failed = true;
      if (result == 0) {
        ApplyToModel(op, &model);
        continue;
      }
      const std::string at = where + ", op " + std::to_string(i) + " (" + op.Describe() + ")";
      if (out.tripped) {
        // A store whose file could not be opened answers -1 for good; reopening fixes it. Any
        // other failure after the fault was gone is a fault of the library.
        if (!open_failed) {
          out.problems.push_back(at + ": a failure after the fault was gone");
          break;
        }
        if (!runner.Reopen() || runner.Run(op) != 0) {
          out.problems.push_back(at + ": fails after reopening the stores");
        }
        ApplyToModel(op, &model);
        continue;
      }
      out.tripped = true;
      out.failed_creating = open_failed;
      env.ClearFaults();
      Model after = model;
      ApplyToModel(op, &after);
      ExpectFiles(files, model, &after, at, &out);
      if (out.landed) model = after;
      // A removal that landed anyway cannot be repeated: the entry is gone, and -1 says so. The
      // stores are reopened, since one that met the fault may refuse changes until then.
      if (out.landed && op.type == Op::Type::kRemove) {
        if (!runner.Reopen()) out.problems.push_back(at + ": the stores do not reopen");
        continue;
      }
      // The fault is gone: the same change works now, at once or after reopening the stores.
      if (runner.Run(op) != 0) {
        out.refused = true;
        if (!runner.Reopen() || runner.Run(op) != 0) {
          out.problems.push_back(at + ": the change still fails after reopening the stores");
        }
      }
      ApplyToModel(op, &model);
    }
    env.ClearFaults();
  }
  if (files.open_files() != 0) out.problems.push_back(where + ": files left open");
  ExpectFiles(files, model, nullptr, where + ", at the end", &out);
  if (!(model == ModelStates(ops).back())) out.problems.push_back(where + ": not every change was made");
  persist::platform::useEnvForTesting(nullptr);
  return out;
}

TEST(IoErrors, FailingTheNthFileCallLosesNothingAcknowledged) {
  if (ThreadSanitized()) GTEST_SKIP() << "single-threaded; run in the debug and ASan builds";
  const std::vector<Op> ops = Workload();
  uint64_t total = 0;  // file calls of the clean workload
  {
    cfb::MemEnv files;
    cfb::FaultEnv env(&files);
    persist::platform::useEnvForTesting(&env);
    CreateFiles();
    env.ResetCounters();
    {
      ApiRunner runner("mem", "data");
      for (const Op& op : ops) ASSERT_EQ(runner.Run(op), 0) << op.Describe();
    }
    total = env.counters().calls;
    persist::platform::useEnvForTesting(nullptr);
  }
  // Every call while the budget allows, else a stride over all of them.
  const uint64_t budget = FullRun() ? total : std::min<uint64_t>(total, Budget(160));
  const uint64_t stride = (total + budget - 1) / budget;
  for (const FaultMode& mode : kModes) {
    size_t runs = 0, tripped = 0, landed = 0, refused = 0, creating = 0, bad_runs = 0;
    for (uint64_t call = 1; call <= total + 1; call += (call <= 64 ? 1 : stride)) {
      const Outcome o = RunWithFault(ops, mode, call);
      ++runs;
      tripped += o.tripped;
      landed += o.landed;
      refused += o.refused;
      creating += o.failed_creating;
      if (!o.problems.empty() && ++bad_runs <= 3) {
        for (const std::string& p : o.problems) ADD_FAILURE() << p;
      }
    }
    if (bad_runs > 3) ADD_FAILURE() << mode.name << ": " << bad_runs << " runs failed in all";
    std::printf(
        "%s: %zu fault runs over %llu file calls; %zu ops answered -1, %zu of them on creating "
        "the stores; %zu changes landed despite -1; %zu stores refused changes until reopened\n",
        mode.name, runs, static_cast<unsigned long long>(total), tripped, creating, landed, refused);
  }
}

// The engine alone in durable mode (which the stores do not use): faults also meet the syncs
// before and after the header write, and reads of records that are not in the sector cache. A
// failed commit answers an error and leaves the last commit in the file; after a failed header
// write or the sync after it, the object refuses every change (kFailed) until the file is opened
// again, and the file holds the old state or the new one.
TEST(IoErrors, DurableEngineCommitsAndReadsUnderFaults) {
  if (ThreadSanitized()) GTEST_SKIP() << "single-threaded; run in the debug and ASan builds";
  WorkloadShape shape;
  shape.ops = 30;
  shape.user_entries = 6;
  shape.qun_entries = 2;  // group ops are left out below
  shape.max_photo = 20000;
  shape.reopen_every = 0;
  std::vector<Op> ops;
  for (const Op& op : MakeWorkload(shape, 9)) {
    if (op.file == FileKind::kUser && op.type != Op::Type::kReopen) ops.push_back(op);
  }
  cfb::Options options;
  options.durable = true;
  options.cache_bytes = 0;  // the smallest cache: reads reach the file
  auto run = [&](cfb::MemEnv& files, cfb::FaultEnv& env, size_t* refused, size_t* landed) -> std::vector<std::string> {
    std::vector<std::string> problems;
    std::unique_ptr<cfb::CompoundFile> cf;
    if (!cfb::CompoundFile::Create(&env, "f", options, &cf).ok()) {
      env.ClearFaults();  // a failed creation is the subject of the next test
      return problems;
    }
    Model model;
    bool tripped = false;
    for (size_t i = 0; i < ops.size(); ++i) {
      const std::string at = "op " + std::to_string(i) + " (" + ops[i].Describe() + ")";
      cfb::Status s = EngineRunner(cf.get()).Run(ops[i]);
      std::string error;
      if (s.ok()) {
        ApplyToModel(ops[i], &model);
        // Every record reads back through the same object (the fault may meet these reads).
        const Model got = ReadFile(*cf, FileKind::kUser, &error);
        if (error.empty() && !(got == model)) problems.push_back(at + ": reads back wrong");
        if (error.empty() || tripped) continue;
      } else if (tripped) {
        problems.push_back(at + ": a failure after the fault was gone: " + s.ToString());
        break;
      }
      tripped = true;
      env.ClearFaults();
      if (!s.ok()) {
        Model after = model;
        ApplyToModel(ops[i], &after);
        const std::string problem = CheckImage(files.Contents("f"), FileKind::kUser, {&model, &after});
        if (!problem.empty()) problems.push_back(at + ": " + problem);
        if (CheckImage(files.Contents("f"), FileKind::kUser, {&after}).empty() && !(after == model)) {
          ++*landed;
          model = after;
        }
        // The change again, unless it landed; then only a probe of whether changes are refused.
        const bool is_landed = model == after;
        Op probe{Op::Type::kWrite, FileKind::kUser, "probe", RecordKind::kVersion, 1, 1};
        s = EngineRunner(cf.get()).Run(is_landed ? probe : ops[i]);
        if (s.ok() && is_landed) {
          ApplyToModel(probe, &model);
        }
        if (s.code() == cfb::Code::kFailed) {
          ++*refused;
          cf.reset();
          if (!cfb::CompoundFile::Open(&env, "f", cfb::OpenMode::kReadWrite, options, &cf).ok()) {
            problems.push_back(at + ": the file does not open again");
            break;
          }
          s = EngineRunner(cf.get()).Run(is_landed ? probe : ops[i]);
          if (s.ok() && is_landed) ApplyToModel(probe, &model);
        }
        if (!s.ok()) problems.push_back(at + ": fails once the fault is gone: " + s.ToString());
        ApplyToModel(ops[i], &model);
      }
    }
    cf.reset();
    const std::string problem = CheckImage(files.Contents("f"), FileKind::kUser, {&model});
    if (!problem.empty()) problems.push_back("at the end: " + problem);
    if (files.open_files() != 0) problems.push_back("files left open");
    return problems;
  };
  uint64_t total = 0;
  {
    cfb::MemEnv files;
    cfb::FaultEnv env(&files);
    size_t ignored = 0;
    ASSERT_TRUE(run(files, env, &ignored, &ignored).empty());
    total = env.counters().calls;
  }
  for (const FaultMode& mode : kModes) {
    size_t runs = 0, refused = 0, landed = 0, bad = 0;
    const uint64_t stride = FullRun() ? 1 : (total + Budget(200) - 1) / Budget(200);
    for (uint64_t call = 1; call <= total; call += (call <= 64 ? 1 : stride)) {
      cfb::MemEnv files;
      cfb::FaultEnv env(&files);
      cfb::FaultEnv::Faults plan;
      plan.fail_call = call;
      plan.sticky = mode.sticky;
      plan.fail_code = mode.code;
      plan.short_write = mode.short_write;
      env.SetFaults(plan);
      const std::vector<std::string> problems = run(files, env, &refused, &landed);
      ++runs;
      if (!problems.empty() && ++bad <= 3) {
        for (const std::string& p : problems) ADD_FAILURE() << mode.name << " at call " << call << ", " << p;
      }
    }
    if (bad > 3) ADD_FAILURE() << mode.name << ": " << bad << " runs failed in all";
    std::printf(
        "durable engine, %s: %zu fault runs over %llu file calls; %zu objects refused changes "
        "until reopened, %zu failed commits landed\n",
        mode.name, runs, static_cast<unsigned long long>(total), refused, landed);
  }
}

// A fault while the first stores create their files must not leave a file that no later store can
// use: once the fault is gone, new stores open the files (or create them again) and work.
TEST(IoErrors, AFaultWhileCreatingTheFilesLeavesThemUsable) {
  uint64_t creation_calls = 0;
  {
    cfb::MemEnv files;
    cfb::FaultEnv env(&files);
    persist::platform::useEnvForTesting(&env);
    CreateFiles();
    creation_calls = env.counters().calls;
    persist::platform::useEnvForTesting(nullptr);
  }
  size_t runs = 0, usable = 0;
  for (const FaultMode& mode : kModes) {
    for (uint64_t call = 1; call <= creation_calls; ++call) {
      cfb::MemEnv files;
      cfb::FaultEnv env(&files);
      persist::platform::useEnvForTesting(&env);
      cfb::FaultEnv::Faults plan;
      plan.fail_call = call;
      plan.sticky = mode.sticky;
      plan.fail_code = mode.code;
      plan.short_write = mode.short_write;
      env.SetFaults(plan);
      CreateFiles();
      env.ClearFaults();
      {
        ApiRunner runner("mem", "data");
        const bool works =
            runner.user()->writeVersion("id", "v", 1) == 0 && runner.qun()->writeVersion("id", "v", 1) == 0;
        usable += works;
        EXPECT_TRUE(works) << mode.name << " at call " << call
                           << " of creating the files: " << files.Contents(kUserPath).size() << " and "
                           << files.Contents(kQunPath).size() << " bytes left, refused for good";
      }
      ++runs;
      persist::platform::useEnvForTesting(nullptr);
    }
  }
  std::printf("faults while creating the files: %zu fault runs, %zu left usable files\n", runs, usable);
}

}  // namespace
}  // namespace reliability

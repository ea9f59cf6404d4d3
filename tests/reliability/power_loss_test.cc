// Power loss, on an in-memory file system that logs every change. At each sync, and once more
// after the last one, PowerLossFile gives the images a machine losing power may leave: the bytes
// of the previous sync with any subset of the writes since, in any order, torn at 512-byte
// boundaries. Each image must open, pass the checker and hold the records of one allowed state.
// In durable mode (the engine's two files, laid out as the record stores lay them out) that is the
// state of the last commit that returned, or, when the commit in progress has written its header,
// that commit's state. In the library's own mode see below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/testing/power_loss_file.h"
#include "support/workload.h"

namespace reliability {
namespace {

using Entry = cfb::MemEnv::LogEntry;

struct Figures {
  size_t sync_points = 0, images = 0, pieces = 0, records = 0, new_state = 0;
};

// The piece orders to try at one moment with n pending pieces: none, all, a few prefixes and
// all-but-one (every one of them in a full run), and random subsets in random order.
std::vector<std::vector<size_t>> Orders(size_t n, std::mt19937_64& rng, size_t random_images) {
  std::vector<std::vector<size_t>> orders;
  std::vector<size_t> all(n);
  std::iota(all.begin(), all.end(), 0);
  orders.push_back({});   // nothing of the pending writes landed
  orders.push_back(all);  // all of them, in order
  if (FullRun()) {
    for (size_t k = 1; k < n; ++k) orders.emplace_back(all.begin(), all.begin() + k);  // prefixes
    for (size_t k = 0; k < n; ++k) {                                                   // all but one
      std::vector<size_t> o = all;
      o.erase(o.begin() + static_cast<long>(k));
      orders.push_back(o);
    }
  } else if (n > 1) {
    orders.emplace_back(all.begin(), all.begin() + static_cast<long>(rng() % n));
    std::vector<size_t> o = all;
    o.erase(o.begin() + static_cast<long>(rng() % n));
    orders.push_back(o);
  }
  for (size_t r = 0; r < random_images && n > 0; ++r) {  // random subsets in random order
    std::vector<size_t> o;
    const uint64_t keep_per_256 = rng() % 257;
    for (size_t i = 0; i < n; ++i) {
      if (rng() % 256 < keep_per_256) o.push_back(i);
    }
    std::shuffle(o.begin(), o.end(), rng);
    orders.push_back(o);
  }
  return orders;
}

// Checks the images of one moment of one file. allowed[0] is the state that must be there when
// the header write is not among the pieces applied; allowed[1], if any, is allowed besides when it
// is.
void CheckMoment(const cfb::PowerLossFile& file, FileKind kind, const Model* before, const Model* after,
                 std::mt19937_64& rng, size_t random_images, const std::string& where, Figures* fig) {
  const auto& pieces = file.pieces();
  const size_t n = pieces.size();
  const Model before_here = Restrict(*before, kind);
  for (const std::vector<size_t>& order : Orders(n, rng, random_images)) {
    bool header = false;
    for (size_t i : order) header |= pieces[i].offset == 0;
    std::vector<const Model*> allowed = {before};
    if (header && after != nullptr) allowed.push_back(after);
    const std::vector<uint8_t> image = file.Image(order);
    const std::string problem = CheckImage(image, kind, allowed);
    ASSERT_EQ(problem, "") << where << ", " << order.size() << " of " << n << " pending pieces applied"
                           << (header ? " (header among them)" : "");
    if (allowed.size() == 2 && CheckImage(image, kind, {after}).empty() && !(before_here == Restrict(*after, kind))) {
      ++fig->new_state;
    }
    ++fig->images;
    fig->records += before_here.size();
  }
  ++fig->sync_points;
  fig->pieces += n;
}

void RunPowerLoss(uint16_t major_version, uint64_t seed, Figures* fig) {
  WorkloadShape shape;
  shape.ops = 120;
  shape.user_entries = 50;
  shape.qun_entries = 25;
  shape.max_photo = 70000;
  shape.reopen_every = 0;
  const std::vector<Op> ops = MakeWorkload(shape, seed);
  const std::vector<Model> states = ModelStates(ops);

  cfb::MemEnv env;
  cfb::Options options;
  options.durable = true;
  options.major_version = major_version;
  std::map<std::string, std::unique_ptr<cfb::CompoundFile>> cf;
  std::map<std::string, cfb::PowerLossFile> files;
  for (FileKind kind : {FileKind::kUser, FileKind::kQun}) {
    const std::string path = FileName(kind);
    ASSERT_TRUE(cfb::CompoundFile::Create(&env, path, options, &cf[path]).ok());
    files[path] = cfb::PowerLossFile(env.Contents(path));  // Create ends with a sync
  }
  env.SetLogging(true);
  std::vector<Entry> log;
  std::vector<size_t> op_end;
  for (const Op& op : ops) {
    if (op.type != Op::Type::kReopen) {
      EngineRunner runner(cf[FileName(op.file)].get());
      ASSERT_TRUE(runner.Run(op).ok()) << op.Describe();
    }
    for (Entry& e : env.TakeLog()) log.push_back(std::move(e));
    op_end.push_back(log.size());
  }
  cf.clear();

  std::mt19937_64 rng(seed);
  const size_t random_images = FullRun() ? 64 : Budget(4);
  for (size_t j = 0; j < log.size(); ++j) {
    const Entry& e = log[j];
    cfb::PowerLossFile& file = files[e.path];
    if (e.kind == Entry::Kind::kSync) {
      const size_t done = static_cast<size_t>(std::upper_bound(op_end.begin(), op_end.end(), j) - op_end.begin());
      CheckMoment(file, e.path == "user.dat" ? FileKind::kUser : FileKind::kQun, &states[done], &states[done + 1], rng,
                  random_images,
                  "v" + std::to_string(major_version) + " sync at log entry " + std::to_string(j) + ", op " +
                      std::to_string(done) + " (" + ops[done].Describe() + ")",
                  fig);
      if (::testing::Test::HasFatalFailure()) return;
    }
    file.Apply(e);
  }
  // After the last sync only freed space is cleared: whatever of it lands, the last state holds.
  for (auto& [path, file] : files) {
    CheckMoment(file, path == "user.dat" ? FileKind::kUser : FileKind::kQun, &states.back(), nullptr, rng,
                random_images, "after the last sync of " + path, fig);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

void ExpectPowerLossSafe(uint16_t major_version, uint64_t seed) {
  Figures fig;
  RunPowerLoss(major_version, seed, &fig);
  std::printf(
      "power loss (version %u): %zu sync points, %zu pending pieces, %zu images checked, %zu "
      "records checked, %zu images held the commit in progress\n",
      unsigned{major_version}, fig.sync_points, fig.pieces, fig.images, fig.records, fig.new_state);
}

TEST(PowerLoss, DurableCommitsSurviveAnySubsetOfTheWritesSinceTheLastSync) {
  if (ThreadSanitized()) GTEST_SKIP() << "single-threaded; run in the debug and ASan builds";
  ExpectPowerLossSafe(3, 11);
}

// With 4096-byte sectors a write that grows the file is torn inside a sector, so the file may end
// within its last sector.
TEST(PowerLoss, DurableCommitsSurviveAnySubsetOfTheWritesWith4096ByteSectors) {
  if (ThreadSanitized()) GTEST_SKIP() << "single-threaded; run in the debug and ASan builds";
  ExpectPowerLossSafe(4, 12);
}

// Through the stores, in the library's own mode: one sync per commit, before its header, and none
// after it. At a sync the header of the commit before may or may not have reached the disk, so an
// image holds the state of the last commit that returned in that file or of the one before it,
// never a mix. The stores are closed and opened again every few operations, so that a new open
// learns from the file what the last commit freed.
// The state of the last commit that returned (states[done]) and of the commit before it in that
// file: the latest earlier state that differs there.
std::vector<const Model*> LastTwo(const std::vector<Model>& states, size_t done, FileKind kind) {
  std::vector<const Model*> allowed = {&states[done]};
  const Model last = Restrict(states[done], kind);
  for (size_t j = done; j-- > 0;) {
    if (!(Restrict(states[j], kind) == last)) {
      allowed.push_back(&states[j]);
      break;
    }
  }
  return allowed;
}

void CheckAnyOf(const cfb::PowerLossFile& file, FileKind kind, const std::vector<const Model*>& allowed,
                std::mt19937_64& rng, size_t random_images, const std::string& where, Figures* fig) {
  const size_t n = file.pieces().size();
  for (const std::vector<size_t>& order : Orders(n, rng, random_images)) {
    const std::string problem = CheckImage(file.Image(order), kind, allowed);
    ASSERT_EQ(problem, "") << where << ", " << order.size() << " of " << n << " pending pieces applied";
    ++fig->images;
    fig->records += Restrict(*allowed[0], kind).size();
  }
  ++fig->sync_points;
  fig->pieces += n;
}

TEST(PowerLoss, TheLibrarysModeKeepsOneReturnedCommitWhateverLandsSinceTheLastSync) {
  if (ThreadSanitized()) GTEST_SKIP() << "single-threaded; run in the debug and ASan builds";
  WorkloadShape shape;
  shape.ops = 160;
  shape.user_entries = 30;  // few entries: records are rewritten and removed, their space reused
  shape.qun_entries = 12;
  shape.max_photo = 70000;
  shape.reopen_every = 9;
  const std::vector<Op> ops = MakeWorkload(shape, 21);
  const std::vector<Model> states = ModelStates(ops);
  cfb::MemEnv env;
  const LoggedRun run = RunLogged(env, ops);
  for (size_t i = 0; i < ops.size(); ++i) ASSERT_EQ(run.results[i], 0) << ops[i].Describe();

  std::map<std::string, cfb::PowerLossFile> files;
  for (size_t j = 0; j < run.created; ++j) files[run.log[j].path].Apply(run.log[j]);
  std::mt19937_64 rng(21);
  const size_t random_images = FullRun() ? 64 : Budget(4);
  Figures fig;
  size_t zero_writes = 0;
  for (size_t j = run.created; j < run.log.size(); ++j) {
    const Entry& e = run.log[j];
    cfb::PowerLossFile& file = files[e.path];
    const size_t done =
        static_cast<size_t>(std::upper_bound(run.op_end.begin(), run.op_end.end(), j) - run.op_end.begin());
    if (e.kind == Entry::Kind::kSync) {
      const FileKind kind = KindOfPath(e.path);
      CheckAnyOf(file, kind, LastTwo(states, std::min(done, ops.size()), kind), rng, random_images,
                 "sync at log entry " + std::to_string(j) + ", op " + std::to_string(done), &fig);
      if (HasFatalFailure()) return;
    } else if (e.kind == Entry::Kind::kWrite) {
      zero_writes += std::all_of(e.data.begin(), e.data.end(), [](uint8_t b) { return b == 0; });
    }
    file.Apply(e);
  }
  for (auto& [path, file] : files) {
    const FileKind kind = KindOfPath(path);
    CheckAnyOf(file, kind, LastTwo(states, ops.size(), kind), rng, random_images, "after the last sync of " + path,
               &fig);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(zero_writes, 50u) << "the workload should free, clear and reuse space";
  std::printf(
      "power loss (library's mode): %zu sync points, %zu pending pieces, %zu images checked, %zu "
      "records checked\n",
      fig.sync_points, fig.pieces, fig.images, fig.records);
}

// Each record write and removal through a store is one commit with one sync, also the first
// after the store was opened again.
TEST(PowerLoss, ARecordWriteThroughAStoreSyncsOnce) {
  WorkloadShape shape;
  shape.ops = 60;
  shape.user_entries = 10;
  shape.qun_entries = 5;
  shape.reopen_every = 4;
  const std::vector<Op> ops = MakeWorkload(shape, 5);
  cfb::MemEnv env;
  const LoggedRun run = RunLogged(env, ops);
  for (size_t i = 0; i < ops.size(); ++i) ASSERT_EQ(run.results[i], 0) << ops[i].Describe();
  for (size_t i = 0; i < ops.size(); ++i) {
    size_t syncs = 0;
    for (size_t j = i == 0 ? run.created : run.op_end[i - 1]; j < run.op_end[i]; ++j)
      syncs += run.log[j].kind == Entry::Kind::kSync;
    EXPECT_EQ(syncs, ops[i].type == Op::Type::kReopen ? 0u : 1u) << "op " << i << ": " << ops[i].Describe();
  }
}

// The model behind the test: what PowerLossFile builds from a log.
TEST(PowerLoss, PiecesAreWritesCutAtEvery512ByteBoundary) {
  cfb::MemEnv env;
  std::unique_ptr<cfb::File> f;
  ASSERT_TRUE(env.Open("f", cfb::OpenMode::kCreate, &f).ok());
  env.SetLogging(true);
  const std::vector<uint8_t> a(1024, 0xAA), b(100, 0xBB);
  ASSERT_TRUE(f->WriteAt(0, a.data(), a.size()).ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->WriteAt(500, b.data(), b.size()).ok());   // crosses the boundary at 512
  ASSERT_TRUE(f->WriteAt(2048, b.data(), b.size()).ok());  // grows the file
  cfb::PowerLossFile file;
  for (const auto& e : env.TakeLog()) file.Apply(e);
  ASSERT_EQ(file.durable(), a);
  ASSERT_EQ(file.pieces().size(), 3u);
  EXPECT_EQ(file.pieces()[0].offset, 500u);
  EXPECT_EQ(file.pieces()[0].size, 12u);
  EXPECT_EQ(file.pieces()[1].offset, 512u);
  EXPECT_EQ(file.pieces()[1].size, 88u);
  EXPECT_EQ(file.Image({}), a);
  std::vector<uint8_t> second_only = a;
  std::fill(second_only.begin() + 512, second_only.begin() + 600, 0xBB);
  EXPECT_EQ(file.Image({1}), second_only);
  std::vector<uint8_t> grown = file.Image({2});
  ASSERT_EQ(grown.size(), 2148u);
  EXPECT_EQ(grown[1500], 0);  // the gap is zero-filled
  EXPECT_EQ(grown[2100], 0xBB);
  EXPECT_EQ(file.Current(), env.Contents("f"));
  EXPECT_EQ(env.open_files(), 1u);
  f.reset();
  EXPECT_EQ(env.open_files(), 0u);
}

}  // namespace
}  // namespace reliability

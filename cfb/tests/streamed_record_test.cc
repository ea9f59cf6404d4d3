// Large records whose fresh data goes to the file before the commit: reads inside the
// transaction, rollback, data freed again before the commit, and faults in the middle of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "support/fault_sweep.h"
#include "support/temp_dir.h"

namespace cfb {
namespace {

using cfbtest::FaultSweep;

constexpr size_t kPhoto = size_t(10) << 20;  // past what a transaction holds in memory
constexpr size_t kChunk = size_t(1) << 20;
// How a host hands the photo over: in pieces over the stream there, which pass through the
// transaction's write set before they are streamed, or whole into a new stream that replaces it
// (as the record store writes a photo), which goes from the caller's buffer straight to the file.
constexpr size_t kChunks[] = {kChunk, kPhoto};
constexpr uint8_t kOld = 0x3C, kNew = 0xB7;

// The file's 512-byte blocks that hold only b: what is left of a record's data.
size_t Count(const std::vector<uint8_t>& bytes, uint8_t b) {
  size_t n = 0;
  for (size_t at = 0; at + 512 <= bytes.size(); at += 512)
    n += std::all_of(bytes.begin() + at, bytes.begin() + at + 512, [b](uint8_t x) { return x == b; });
  return n;
}

void ExpectSound(const MemEnv& files) {
  auto bytes = files.Contents("f");
  CheckReport r = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
  for (const auto& p : r.problems) ADD_FAILURE() << p;
}

Status WritePhoto(CompoundFile& cf, uint8_t fill, size_t piece = kChunk) {
  Stream st;
  const bool replace = piece == kPhoto;
  Status s = replace ? Status::Ok() : cf.Root().OpenStream(u"photo", &st);
  if (replace || s.code() == Code::kNotFound) s = cf.Root().CreateStream(u"photo", &st);
  const std::vector<uint8_t> chunk(piece, fill);
  for (size_t at = 0; s.ok() && at < kPhoto; at += piece) s = st.WriteAt(at, chunk.data(), chunk.size());
  return s;
}

std::vector<uint8_t> ReadPhoto(CompoundFile& cf) {
  Stream st;
  EXPECT_TRUE(cf.Root().OpenStream(u"photo", &st).ok());
  std::vector<uint8_t> data(kPhoto + 1);
  size_t got = 0;
  EXPECT_TRUE(st.ReadAt(0, data.data(), data.size(), &got).ok());
  data.resize(got);
  return data;
}

// A file holding the old photo, committed, and free space inside the file as large as the
// photo (a record that was deleted), where a new copy goes.
std::unique_ptr<CompoundFile> WithOldPhoto(Env* env, const Options& options = Options{},
                                           const std::string& path = "f") {
  std::unique_ptr<CompoundFile> cf;
  EXPECT_TRUE(CompoundFile::Create(env, path, options, &cf).ok());
  Stream ballast;
  const std::vector<uint8_t> bytes(kPhoto, 0x11);
  EXPECT_TRUE(cf->Root().CreateStream(u"ballast", &ballast).ok());
  EXPECT_TRUE(ballast.WriteAt(0, bytes.data(), bytes.size()).ok());
  EXPECT_TRUE(WritePhoto(*cf, kOld).ok());
  EXPECT_TRUE(cf->Commit().ok());
  EXPECT_TRUE(cf->Root().DestroyElement(u"ballast").ok());
  EXPECT_TRUE(cf->Commit().ok());
  Storage small;
  EXPECT_TRUE(cf->Root().CreateStorage(u"small", &small).ok());
  EXPECT_TRUE(cf->Commit().ok());  // what the deletion freed is free now
  return cf;
}

TEST(StreamedRecordTest, ReadInTheTransactionFromTheFileAndGoneOnRollback) {
  for (const size_t piece : kChunks) {
    SCOPED_TRACE(piece);
    MemEnv files;
    auto cf = WithOldPhoto(&files);
    const size_t old_size = files.Contents("f").size();
    ASSERT_TRUE(WritePhoto(*cf, kNew, piece).ok());
    // Most of the new copy is on the file already, in the free space, and reads back from it.
    EXPECT_EQ(files.Contents("f").size(), old_size);
    EXPECT_GT(Count(files.Contents("f"), kNew), kPhoto / 512 / 2);
    EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kNew));
    // A second one no longer fits the free space: it is appended, and reads back, also in pieces
    // that start and end inside a sector.
    Stream more;
    std::vector<uint8_t> pattern(kPhoto);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + i / 4093);
    ASSERT_TRUE(cf->Root().CreateStream(u"more", &more).ok());
    ASSERT_TRUE(more.WriteAt(0, pattern.data(), pattern.size()).ok());
    EXPECT_GT(files.Contents("f").size(), old_size + kPhoto / 2);
    for (const size_t at : {size_t(0), size_t(777), kPhoto / 2 + 3}) {
      std::vector<uint8_t> part(70001);
      size_t got = 0;
      ASSERT_TRUE(more.ReadAt(at, part.data(), part.size(), &got).ok());
      EXPECT_TRUE(std::equal(part.begin(), part.end(), pattern.begin() + long(at))) << "at " << at;
    }

    cf->Revert();
    EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kOld));
    EXPECT_EQ(files.Contents("f").size(), old_size);
    EXPECT_EQ(Count(files.Contents("f"), kNew), 0u);
    ExpectSound(files);

    ASSERT_TRUE(WritePhoto(*cf, kNew, piece).ok());
    ASSERT_TRUE(cf->Commit().ok());
    cf.reset();
    ASSERT_TRUE(CompoundFile::Open(&files, "f", OpenMode::kReadOnly, Options{}, &cf).ok());
    EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kNew));
    ExpectSound(files);
  }
}

// A large record reads from the file into the caller's buffer in long runs, streamed or committed.
TEST(StreamedRecordTest, ALargeRecordReadsInLongRuns) {
  for (const size_t piece : kChunks) {
    SCOPED_TRACE(piece);
    MemEnv files;
    FaultEnv env(&files);
    auto cf = WithOldPhoto(&env);
    ASSERT_TRUE(WritePhoto(*cf, kNew, piece).ok());
    for (const bool committed : {false, true}) {
      if (committed) {
        ASSERT_TRUE(cf->Commit().ok());
      }
      env.ResetCounters();
      EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kNew));
      // The chain's walk reads a FAT sector for every 64 KiB; the data comes in a few reads.
      EXPECT_LE(env.counters().reads, kPhoto / (64 << 10) + 32) << (committed ? "committed" : "in its transaction");
    }
  }
}

// Where what the last commit freed is unknown (here: the header names no commit record), the header
// read may not be on disk yet, so nothing is written before a sync, streamed data included; where
// it is known, streaming adds no sync, and either way the commit syncs once more.
TEST(StreamedRecordTest, StreamingSyncsFirstOnlyWhereTheLastCommitIsUnknown) {
  for (const auto& [record, piece] :
       {std::pair{true, kChunk}, std::pair{false, kChunk}, std::pair{true, kPhoto}, std::pair{false, kPhoto}}) {
    SCOPED_TRACE(record ? "with a commit record" : "without one");
    SCOPED_TRACE(piece);
    MemEnv files;
    WithOldPhoto(&files).reset();
    if (!record) {
      auto bytes = files.Contents("f");
      std::fill(bytes.begin() + 52, bytes.begin() + 56, uint8_t(0));  // the header's transaction signature
      files.SetContents("f", bytes);
    }
    FaultEnv env(&files);
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok());
    env.ResetCounters();
    ASSERT_TRUE(WritePhoto(*cf, kNew, piece).ok());
    ASSERT_GT(Count(files.Contents("f"), kNew), 0u);
    EXPECT_EQ(env.counters().syncs, record ? 0u : 1u);
    ASSERT_TRUE(cf->Commit().ok());
    EXPECT_EQ(env.counters().syncs, record ? 1u : 2u);
  }
}

// Streamed data the same transaction frees again is cleared by its commit.
TEST(StreamedRecordTest, StreamedDataFreedBeforeTheCommitDoesNotLinger) {
  struct Case {
    const char* name;
    Status (*drop)(CompoundFile&);
  };
  const Case cases[] = {
      {"destroyed", [](CompoundFile& cf) { return cf.Root().DestroyElement(u"photo"); }},
      {"cut to a few bytes",
       [](CompoundFile& cf) {
         Stream st;
         Status s = cf.Root().OpenStream(u"photo", &st);
         return s.ok() ? st.SetSize(5000) : s;
       }},
  };
  for (const Case& c : cases) {
    for (const size_t piece : kChunks) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(piece);
      MemEnv files;
      auto cf = WithOldPhoto(&files);
      ASSERT_TRUE(WritePhoto(*cf, kNew, piece).ok());
      ASSERT_TRUE(c.drop(*cf).ok());
      ASSERT_TRUE(cf->Commit().ok());
      EXPECT_LE(Count(files.Contents("f"), kNew), 5000u / 512);
      ExpectSound(files);
    }
  }
}

// The sectors of a streamed record that the same transaction frees take the next record's bytes:
// what the commit would have cleared of the first is not cleared over the second.
TEST(StreamedRecordTest, SectorsStreamedFreedAndStreamedAgainKeepTheLastBytes) {
  for (const size_t piece : kChunks) {
    SCOPED_TRACE(piece);
    MemEnv files;
    auto cf = WithOldPhoto(&files);
    ASSERT_TRUE(WritePhoto(*cf, 0x5A, piece).ok());
    ASSERT_TRUE(cf->Root().DestroyElement(u"photo").ok());
    ASSERT_TRUE(WritePhoto(*cf, kNew, piece).ok());
    EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kNew));
    ASSERT_TRUE(cf->Commit().ok());
    cf.reset();
    ASSERT_TRUE(CompoundFile::Open(&files, "f", OpenMode::kReadOnly, Options{}, &cf).ok());
    EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kNew));
    EXPECT_EQ(Count(files.Contents("f"), 0x5A), 0u);
    ExpectSound(files);
  }
}

// A fault at a call of a rewrite of the photo (points spread over all its calls): the old photo
// stays (or the new one, when the fault came at or after the header write), the file passes the
// checker, and a rewrite that failed before its commit leaves the file no larger than before,
// with none of its bytes in it.
TEST(StreamedRecordTest, FaultInTheMiddleOfAStreamedRecordLeavesTheOldOne) {
  using Point = FaultSweep::Point;
  struct Row {
    FaultSweep sweep;
    bool durable;
  };
  const Row rows[] = {{{"io error in a streamed record", Point::kFailCall, Code::kIoError}, false},
                      {{"io error in a streamed record, durable", Point::kFailCall, Code::kIoError}, true},
                      {{"disk full in a streamed record", Point::kFailCall, Code::kNoSpace}, false},
                      {{"short write in a streamed record", Point::kFailCall, Code::kIoError, true}, false},
                      {{"crash in a streamed record", Point::kCrashAfterWrite}, false}};
  // 4096-byte sectors: few FAT sectors to read, so that every call of the rewrite is a point.
  Options v4;
  v4.major_version = 4;
  MemEnv old_files;
  WithOldPhoto(&old_files, v4).reset();
  const std::vector<uint8_t> old_file = old_files.Contents("f");
  for (const Row& row : rows) {
    for (const size_t piece : kChunks) {
      SCOPED_TRACE(piece);
      FaultSweep sweep = row.sweep;
      Options options;
      options.durable = row.durable;
      MemEnv probe_files;
      probe_files.SetContents("f", old_file);
      FaultEnv probe(&probe_files);
      std::unique_ptr<CompoundFile> probe_cf;
      ASSERT_TRUE(CompoundFile::Open(&probe, "f", OpenMode::kReadWrite, options, &probe_cf).ok());
      probe.ResetCounters();
      ASSERT_TRUE(WritePhoto(*probe_cf, kNew, piece).ok());
      const uint64_t streaming = PointsIn(sweep, probe.counters());
      ASSERT_TRUE(probe_cf->Commit().ok());
      // A torn write is swept over the record's own writes only: the header write of a file this
      // large, torn in half, would mix the DIFAT entries of two states.
      const uint64_t total = sweep.short_write ? streaming : PointsIn(sweep, probe.counters());
      std::printf("%s, in pieces of %zu bytes: %llu of the points come before the commit\n", sweep.name, piece,
                  static_cast<unsigned long long>(streaming));
      ASSERT_GT(total, 3u);
      Sweep(sweep, total, [&](const FaultEnv::Faults& f, uint64_t n) {
        MemEnv files;
        files.SetContents("f", old_file);
        FaultEnv env(&files);
        std::unique_ptr<CompoundFile> cf;
        ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, options, &cf).ok());
        env.SetFaults(f);
        const bool wrote = WritePhoto(*cf, kNew, piece).ok();
        const bool committed = wrote && cf->Commit().ok() && !env.crashed();
        env.ClearFaults();
        if (!wrote && !env.crashed()) {
          EXPECT_LE(files.Contents("f").size(), old_file.size()) << "fault at " << n;
          EXPECT_EQ(Count(files.Contents("f"), kNew), 0u) << "fault at " << n;
        }
        cf.reset();
        ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadOnly, Options{}, &cf).ok()) << "fault at " << n;
        const auto got = ReadPhoto(*cf);
        const bool old_one = got == std::vector<uint8_t>(kPhoto, kOld),
                   new_one = got == std::vector<uint8_t>(kPhoto, kNew);
        EXPECT_TRUE(committed ? new_one : (old_one || new_one)) << "fault at " << n;
        if (!wrote) {
          EXPECT_TRUE(old_one) << "fault at " << n;
        }
        cf.reset();
        ExpectSound(files);
      });
      if (HasFailure()) return;
    }
  }
}

// Where the file lives: in memory, or a real one, whose clearing may be a hole.
struct Place {
  const char* name;
  bool real;
};

// A close with a large record written and not committed: the new copy went into the free space
// and a second stream past the end of the file, straight from the caller's buffer, and the close
// takes all of it off again, as a rollback does. The file is the committed one in size, none of
// the new bytes are left in it, and the old photo reads back.
TEST(StreamedRecordTest, ACloseWithoutCommitLeavesNothingStreamed) {
  for (const Place& place : {Place{"in memory", false}, Place{"a real file", true}}) {
    SCOPED_TRACE(place.name);
    MemEnv mem;
    testing_support::TempDir dir;
    Env* env = place.real ? Env::Default() : &mem;
    const std::string path = place.real ? dir / "f" : "f";
    auto contents = [&] {
      if (!place.real) return mem.Contents(path);
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto cf = WithOldPhoto(env, Options{}, path);
    const std::vector<uint8_t> before = contents();
    const size_t old_size = before.size();
    ASSERT_TRUE(WritePhoto(*cf, kNew, kPhoto).ok());
    Stream more;
    const std::vector<uint8_t> bytes(kPhoto, kNew);
    ASSERT_TRUE(cf->Root().CreateStream(u"more", &more).ok());
    ASSERT_TRUE(more.WriteAt(0, bytes.data(), bytes.size()).ok());
    ASSERT_GT(Count(contents(), kNew), kPhoto / 512);  // on the file, inside its old end and past it
    ASSERT_GT(contents().size(), old_size + kPhoto / 2);
    cf.reset();
    const auto after = contents();
    EXPECT_EQ(after.size(), old_size);
    EXPECT_EQ(Count(after, kNew), 0u);
    // Each byte is as it was or cleared: none of the new record's is left (the free space it took
    // may have held older bytes).
    size_t left = 0;
    for (size_t i = 0; i < std::min(after.size(), before.size()); ++i) left += after[i] != before[i] && after[i] != 0;
    EXPECT_EQ(left, 0u);
    CheckReport r;
    ASSERT_TRUE(CheckFile(env, path, CheckOptions{}, &r).ok());
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    ASSERT_TRUE(CompoundFile::Open(env, path, OpenMode::kReadOnly, Options{}, &cf).ok());
    EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kOld));
    Stream gone;
    EXPECT_EQ(cf->Root().OpenStream(u"more", &gone).code(), Code::kNotFound);
  }
}

// A fault at each call of that close's clearing and cutting (and a crash after each of its
// writes): whatever is left of the new record lies in space the committed state calls free, so
// the old photo reads back and the file passes the checker.
TEST(StreamedRecordTest, AFaultInTheCloseOfAStreamedRecordKeepsTheCommittedOne) {
  using Point = FaultSweep::Point;
  const FaultSweep sweeps[] = {{"io error in the close", Point::kFailCall, Code::kIoError},
                               {"io error from then on in the close", Point::kFailCall, Code::kIoError, false, true},
                               {"short write in the close", Point::kFailCall, Code::kIoError, true},
                               {"crash in the close", Point::kCrashAfterWrite}};
  MemEnv old_files;
  WithOldPhoto(&old_files).reset();
  const std::vector<uint8_t> old_file = old_files.Contents("f");
  // The new photo into the free space, and a second stream appended.
  auto write = [](CompoundFile& cf) {
    ASSERT_TRUE(WritePhoto(cf, kNew, kPhoto).ok());
    Stream more;
    const std::vector<uint8_t> bytes(kPhoto, kNew);
    ASSERT_TRUE(cf.Root().CreateStream(u"more", &more).ok());
    ASSERT_TRUE(more.WriteAt(0, bytes.data(), bytes.size()).ok());
  };
  for (const FaultSweep& sweep : sweeps) {
    MemEnv probe_files;
    probe_files.SetContents("f", old_file);
    FaultEnv probe(&probe_files);
    std::unique_ptr<CompoundFile> probe_cf;
    ASSERT_TRUE(CompoundFile::Open(&probe, "f", OpenMode::kReadWrite, Options{}, &probe_cf).ok());
    write(*probe_cf);
    probe.ResetCounters();
    probe_cf.reset();
    const uint64_t total = PointsIn(sweep, probe.counters());
    ASSERT_GE(total, 2u);
    size_t grown = 0;  // points after which the file stayed longer than the committed state
    Sweep(sweep, total, [&](const FaultEnv::Faults& f, uint64_t n) {
      MemEnv files;
      files.SetContents("f", old_file);
      FaultEnv env(&files);
      std::unique_ptr<CompoundFile> cf;
      ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok());
      write(*cf);
      env.SetFaults(f);
      cf.reset();
      env.ClearFaults();
      grown += files.Contents("f").size() > old_file.size();
      ExpectSound(files);
      ASSERT_TRUE(CompoundFile::Open(&env, "f", OpenMode::kReadWrite, Options{}, &cf).ok()) << "fault at " << n;
      EXPECT_EQ(ReadPhoto(*cf), std::vector<uint8_t>(kPhoto, kOld)) << "fault at " << n;
      // The next change and commit go on from the committed state.
      Storage small;
      ASSERT_TRUE(cf->Root().CreateStorage(u"small2", &small).ok()) << "fault at " << n;
      ASSERT_TRUE(cf->Commit().ok()) << "fault at " << n;
      cf.reset();
      ExpectSound(files);
    });
    // One failed call leaves the file grown only when it is the cut itself: a clearing that
    // failed, or a size that could not be asked, still ends in the cut.
    if (sweep.point == Point::kFailCall && !sweep.sticky) {
      EXPECT_LE(grown, 1u);
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace cfb

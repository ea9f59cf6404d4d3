#include "cfb/checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "malformed_cases.h"

namespace cfb {
namespace {

using cfbtest::CfbBuilder;
using cfbtest::MalformedCase;
using cfbtest::Sample;

std::string Listing(const CheckReport& report) {
  std::string out;
  for (const std::string& p : report.problems) out += "  " + p + "\n";
  return out.empty() ? "  (no problems)\n" : out;
}

CheckReport Check(const std::vector<uint8_t>& bytes, bool red_black) {
  CheckOptions options;
  options.require_red_black = red_black;
  return CheckBytes(bytes.data(), bytes.size(), options);
}

// Whether a problem or a warning says needle.
bool Reports(const CheckReport& report, const std::string& needle) {
  for (const auto* list : {&report.problems, &report.warnings}) {
    for (const std::string& p : *list) {
      if (p.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(Checker, SampleFilesCheckCleanAndAreCounted) {
  struct Case {
    uint16_t major;
    uint32_t sector_size;
    uint64_t sectors, directory_sectors, minifat_sectors, data_sectors;
  } cases[] = {
      // FAT 1 + directory 3 + mini FAT 2 + mini stream 17 + big 8 + photo 10.
      {3, 512, 41, 3, 2, 35},
      // FAT 1 + directory 1 + mini FAT 1 + mini stream 3 + big 1 + photo 2.
      {4, 4096, 9, 1, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.major);
    CheckReport report = Check(cfbtest::SampleFile(c.major).Bytes(), true);
    EXPECT_TRUE(report.ok()) << Listing(report);
    EXPECT_EQ(report.major_version, c.major);
    EXPECT_EQ(report.sector_size, c.sector_size);
    EXPECT_EQ(report.sectors, c.sectors);
    EXPECT_EQ(report.fat_sectors, 1u);
    EXPECT_EQ(report.difat_sectors, 0u);
    EXPECT_EQ(report.directory_sectors, c.directory_sectors);
    EXPECT_EQ(report.minifat_sectors, c.minifat_sectors);
    EXPECT_EQ(report.data_sectors, c.data_sectors);
    EXPECT_EQ(report.free_sectors, 0u);
    EXPECT_EQ(report.entries, 11u);
    EXPECT_EQ(report.storages, 3u);
    EXPECT_EQ(report.streams, 8u);
  }
}

// Each malformed file is reported for its fault; the sound and lenient ones check clean.
TEST(Checker, ReportsEveryCaseOfTheMalformedTable) {
  for (const MalformedCase& c : cfbtest::MalformedCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.make().Bytes();
    CheckReport strict = Check(bytes, true);
    CheckReport lenient = Check(bytes, false);
    if (c.reports.empty()) {
      EXPECT_TRUE(strict.ok()) << Listing(strict);
      continue;
    }
    for (const std::string& needle : c.reports) {
      EXPECT_TRUE(Reports(strict, needle)) << "missing \"" << needle << "\" in\n" << Listing(strict);
      if (!c.red_black_only) {
        EXPECT_TRUE(Reports(lenient, needle)) << "missing \"" << needle << "\" without red-black in\n"
                                              << Listing(lenient);
      }
    }
    if (c.red_black_only) {
      EXPECT_TRUE(lenient.ok()) << Listing(lenient);
    }
  }
}

// Deviations that mislead no reader are notes: the file checks sound, and the note is there.
// Damage stays damage.
TEST(Checker, CallsDamageOnlyWhatMisleadsAReader) {
  const std::vector<std::string> notes = {
      "reserved_header_bytes_set",   "v4_header_sector_not_zero", "directory_count_set_in_v3",
      "directory_count_wrong_v4",    "directory_count_huge_v4",   "difat_unused_entry_not_free",
      "unused_entry_not_zeroed",     "unused_entry_links_set",    "color_invalid",
      "stream_with_child_link",      "stream_with_class_id",      "stream_with_times",
      "storage_with_start_and_size", "root_named_otherwise",      "root_with_siblings"};
  const std::vector<std::string> damage = {
      "fat_chain_loop",          "fat_chains_shared",    "sibling_link_out_of_range", "stream_size_beyond_chain",
      "duplicate_sibling_names", "name_length_mismatch", "mini_sector_shift_7"};
  for (const MalformedCase& c : cfbtest::MalformedCases()) {
    const bool note = std::find(notes.begin(), notes.end(), c.name) != notes.end();
    const bool bad = std::find(damage.begin(), damage.end(), c.name) != damage.end();
    if (!note && !bad) continue;
    SCOPED_TRACE(c.name);
    CheckReport report = Check(c.make().Bytes(), false);  // red-black rules bind only our own files
    EXPECT_EQ(report.ok(), note) << Listing(report);
    for (const std::string& needle : c.reports) EXPECT_TRUE(Reports(report, needle)) << Listing(report);
  }
  // Office leaves an unused entry with NOSTREAM links and an ENDOFCHAIN start sector.
  CfbBuilder b = cfbtest::SampleFile(3);
  b.entries[11].start = cfbtest::kEndOfChain;
  CheckReport report = Check(b.Bytes(), true);
  EXPECT_TRUE(report.ok()) << Listing(report);
  EXPECT_TRUE(Reports(report, "unused entry 11 is not zeroed")) << Listing(report);
}

TEST(Checker, DifatCasesNeedTheSecondDifatSector) {
  // The DIFAT faults matter only if a reader needs what the second DIFAT sector lists.
  CfbBuilder b = cfbtest::DifatInUseFile();
  const uint32_t per = b.ids_per_sector();
  EXPECT_GE(b.dir_sectors[0] / per, 109 + (per - 1));
  for (const auto& e : b.entries) {
    if (e.type == cfbtest::kStream && !e.in_mini && !e.chain.empty()) {
      EXPECT_GE(e.chain[0] / per, 109 + (per - 1));
    }
  }
}

TEST(Checker, CapsTheListOfProblems) {
  CfbBuilder b(3);
  for (int i = 0; i < 1200; ++i) b.AddStream(cfbtest::kRootEntry, u"s" + std::u16string(1, char16_t(0x4E00 + i)), {});
  b.Layout();
  for (auto& e : b.entries) {
    if (e.type == cfbtest::kStream) e.name_length = 8;  // the name holds 2 units: damage
  }
  CheckReport report = Check(b.Bytes(), false);
  ASSERT_EQ(report.problems.size(), 1001u);
  EXPECT_EQ(report.problems.back(), "... and 200 more problems not listed");
}

// Random damage must never crash the checker, read out of bounds or make it loop.
// Opens bytes read-only through the engine and reads every stream whole; counts what it meets
// (the root is a storage). An empty string when all went well, else what failed first.
struct EngineRead {
  std::string failure;
  uint64_t storages = 0, streams = 0;
};

EngineRead ReadThroughTheEngine(const std::vector<uint8_t>& bytes) {
  EngineRead out;
  MemEnv env;
  env.SetContents("f", bytes);
  std::unique_ptr<CompoundFile> file;
  Status s = CompoundFile::Open(&env, "f", OpenMode::kReadOnly, Options(), &file);
  if (!s.ok()) {
    out.failure = "open: " + s.ToString();
    return out;
  }
  std::vector<Storage> pending = {file->Root()};
  while (!pending.empty() && out.failure.empty()) {
    Storage storage = pending.back();
    pending.pop_back();
    ++out.storages;
    std::vector<EntryInfo> children;
    if (!(s = storage.List(&children)).ok()) out.failure = "list: " + s.ToString();
    for (const EntryInfo& child : children) {
      if (!out.failure.empty()) break;
      if (child.type == EntryType::kStorage) {
        Storage sub;
        if (!(s = storage.OpenStorage(child.name, &sub)).ok()) out.failure = "open storage: " + s.ToString();
        pending.push_back(sub);
        continue;
      }
      Stream stream;
      if (!(s = storage.OpenStream(child.name, &stream)).ok()) {
        out.failure = "open stream: " + s.ToString();
        break;
      }
      ++out.streams;
      std::vector<uint8_t> data(child.size);
      size_t got = 0;
      if (!(s = stream.ReadAt(0, data.data(), data.size(), &got)).ok()) {
        out.failure = "read: " + s.ToString();
      } else if (got != data.size()) {
        out.failure = "read " + std::to_string(got) + " of " + std::to_string(data.size()) + " bytes";
      }
    }
  }
  return out;
}

// Differential: a randomly damaged file that the checker calls sound opens through the engine and
// reads whole, with as many storages and streams as the checker found. The red-black rules only
// add problems. Every other round damages only the header and the sectors that describe the file
// (FAT, DIFAT, directory, mini FAT), where a verdict can be wrong. Both verdicts must occur, or
// the damage tells nothing.
TEST(Checker, SoundVerdictOnRandomDamageMeansTheEngineReadsItWhole) {
  std::mt19937 rng(42);
  const uint32_t interesting[] = {0,          1,          2,          0x7F,       0xFFFFFFFA, 0xFFFFFFFB,
                                  0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 0x80000000, 12345678};
  size_t sound_files = 0, damaged_files = 0;
  for (uint16_t major : {3, 4}) {
    const CfbBuilder sample = cfbtest::SampleFile(major);
    const std::vector<uint8_t> sound = sample.Bytes();
    uint32_t last_structure_sector = 0;
    for (const auto* ids : {&sample.fat_sectors, &sample.difat_sectors, &sample.dir_sectors, &sample.minifat_sectors}) {
      for (uint32_t id : *ids) last_structure_sector = std::max(last_structure_sector, id);
    }
    // The header fills the sector before sector 0.
    const size_t structure_end = size_t{last_structure_sector + 2} * sample.sector_size();
    ASSERT_LT(structure_end, sound.size());
    for (int round = 0; round < 1500; ++round) {
      std::vector<uint8_t> bytes = sound;
      const size_t words = (round % 2 ? structure_end : bytes.size()) / 4;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits; ++k) {
        size_t at = (rng() % words) * 4;
        uint32_t v = rng() % 2 ? interesting[rng() % std::size(interesting)] : static_cast<uint32_t>(rng());
        memcpy(bytes.data() + at, &v, 4);
      }
      if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
      const CheckReport strict = Check(bytes, true);
      const CheckReport lenient = Check(bytes, false);
      if (!lenient.ok()) {
        ++damaged_files;
        EXPECT_FALSE(strict.ok()) << "major " << major << ", round " << round << ": the red-black rules hid problems";
        continue;
      }
      ++sound_files;
      const EngineRead read = ReadThroughTheEngine(bytes);
      EXPECT_EQ(read.failure, "") << "major " << major << ", round " << round << ": the checker calls the file sound";
      if (read.failure.empty()) {
        EXPECT_EQ(read.storages, lenient.storages) << "major " << major << ", round " << round;
        EXPECT_EQ(read.streams, lenient.streams) << "major " << major << ", round " << round;
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(sound_files, 0u);
  EXPECT_GT(damaged_files, 0u);
  std::printf("random damage: %zu files the checker calls sound, %zu it does not\n", sound_files, damaged_files);
}

TEST(CheckFile, ReadsThroughTheEnv) {
  MemEnv env;
  CheckReport report;
  EXPECT_EQ(CheckFile(&env, "missing.cfb", CheckOptions(), &report).code(), Code::kNotFound);

  Sample s;
  CfbBuilder b = cfbtest::SampleFile(3, &s);
  b.fat[b.entries[s.photo].chain[0]] = b.entries[s.photo].chain[0];
  env.SetContents("bad.cfb", b.Bytes());
  ASSERT_TRUE(CheckFile(&env, "bad.cfb", CheckOptions(), &report).ok());
  EXPECT_TRUE(Reports(report, "stream '/photo': the chain loops")) << Listing(report);
  EXPECT_EQ(report.sectors, 41u);
  EXPECT_EQ(env.Contents("bad.cfb"), b.Bytes()) << "the checker must not write";

  // An I/O error is a Status, not a problem of the file.
  FaultEnv faulty(&env);
  FaultEnv::Faults faults;
  faults.fail_call = 3;  // Open, Size, then the first read
  faults.sticky = true;
  faulty.SetFaults(faults);
  EXPECT_EQ(CheckFile(&faulty, "bad.cfb", CheckOptions(), &report).code(), Code::kIoError);
}

// A file of `size` bytes: `prefix`, then zeros. Read-only.
class SparseFile : public File {
 public:
  SparseFile(std::vector<uint8_t> prefix, uint64_t size) : prefix_(std::move(prefix)), size_(size) {}
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = offset < size_ ? static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)) : 0;
    uint8_t* out = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < *got; ++i) out[i] = offset + i < prefix_.size() ? prefix_[offset + i] : 0;
    return Status::Ok();
  }
  Status WriteAt(uint64_t, const void*, size_t) override { return Status(Code::kAccessDenied, "read-only"); }
  Status Sync() override { return Status::Ok(); }
  Status Size(uint64_t* size) override {
    *size = size_;
    return Status::Ok();
  }
  Status Truncate(uint64_t) override { return Status(Code::kAccessDenied, "read-only"); }

 private:
  std::vector<uint8_t> prefix_;
  uint64_t size_;
};

class SparseEnv : public Env {
 public:
  SparseEnv(std::vector<uint8_t> prefix, uint64_t size) : prefix_(std::move(prefix)), size_(size) {}
  Status Open(const std::string&, OpenMode mode, std::unique_ptr<File>* out) override {
    if (mode != OpenMode::kReadOnly) return Status(Code::kAccessDenied, "read-only");
    *out = std::make_unique<SparseFile>(prefix_, size_);
    return Status::Ok();
  }
  bool Exists(const std::string&) override { return true; }

 private:
  std::vector<uint8_t> prefix_;
  uint64_t size_;
};

// Files past 2 GB, mostly zeros (free sectors), read on demand.
TEST(CheckFile, FilesPastTwoGigabytes) {
  constexpr uint32_t kRangeLock = 0x7FFFFF00 / 4096 - 1;
  auto large_v4 = [](Sample* s) {
    CfbBuilder::LayoutOptions options;
    options.min_fat_sectors = 513;  // covers 525312 sectors
    CfbBuilder b = cfbtest::SampleFile(4, s, options);
    b.sector_count = kRangeLock + 12;
    return b;
  };
  struct Case {
    const char* name;
    std::function<CfbBuilder()> make;
    std::vector<std::string> expected;  // the whole report
  } cases[] = {
      {"v4_range_lock_sector_free", [&] { return large_v4(nullptr); }, {}},
      {"v4_range_lock_sector_in_a_stream",
       [&] {
         Sample s;
         CfbBuilder b = large_v4(&s);
         b.MoveChain(s.photo, {kRangeLock, kRangeLock + 1});
         return b;
       },
       {"FAT: the range-lock sector 524286 is used by stream '/photo'"}},
      {"v4_range_lock_sector_allocated",
       [&] {
         CfbBuilder b = large_v4(nullptr);
         b.fat[kRangeLock] = cfbtest::kEndOfChain;
         return b;
       },
       {"FAT: the range-lock sector 524286 is marked ENDOFCHAIN, must be FREESECT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CfbBuilder b = c.make();
    ASSERT_GT(b.FileSize(), 0x80000000u);
    SparseEnv env(b.Bytes(1100 * 4096), b.FileSize());
    CheckReport report;
    ASSERT_TRUE(CheckFile(&env, "large.cfb", CheckOptions(), &report).ok());
    EXPECT_EQ(report.problems, c.expected) << Listing(report);
  }

  // Version 3 stops at 2 GB.
  std::vector<uint8_t> small = cfbtest::SampleFile(3).Bytes();
  SparseEnv env(small, 0x80000000ull + 512);
  CheckReport report;
  ASSERT_TRUE(CheckFile(&env, "large.cfb", CheckOptions(), &report).ok());
  EXPECT_TRUE(Reports(report, "a version 3 file may hold at most 2 GB")) << Listing(report);
}

}  // namespace
}  // namespace cfb

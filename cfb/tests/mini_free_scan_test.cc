// Mini sectors freed deep in a large mini stream: the first write of a later object (another
// process: an in-memory file keeps only the claim's verdict between opens) scans the mini FAT in
// blocks past many of its sectors, finds them and takes them instead of growing the mini stream,
// also after a rollback or a failed commit of that object; the file stays sound and every record
// reads back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/layout.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"

namespace cfb {
namespace {

constexpr const char* kPath = "f";
constexpr uint32_t kRecords = 700;  // 32 mini sectors each: some 175 mini FAT sectors
constexpr size_t kRecordBytes = 2000;

std::u16string Name(uint32_t i) {
  const std::string s = "r" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

std::vector<uint8_t> Record(uint32_t i, uint8_t round) {
  std::vector<uint8_t> v(kRecordBytes);
  for (size_t k = 0; k < v.size(); ++k) v[k] = uint8_t(i * 7 + k + round * 31);
  return v;
}

Status Write(CompoundFile* f, uint32_t i, uint8_t round) {
  Stream s;
  Status st = f->Root().CreateStream(Name(i), &s);
  const std::vector<uint8_t> v = Record(i, round);
  if (st.ok()) st = s.WriteAt(0, v.data(), v.size());
  return st;
}

// The mini stream's size, as the root entry holds it.
uint64_t MiniStreamSize(const std::vector<uint8_t>& file) {
  const uint32_t shift = layout::Load16(file.data() + layout::kHdrSectorShift);
  const uint32_t dir = layout::Load32(file.data() + layout::kHdrFirstDir);
  return layout::Load32(file.data() + ((uint64_t(dir) + 1) << shift) + layout::kEntrySize);
}

enum class Before { kNothing, kRollback, kFailedCommit };

class MiniFreeScan : public ::testing::TestWithParam<Before> {};

TEST_P(MiniFreeScan, ALaterObjectTakesFreeMiniSectorsFarIn) {
  MemEnv files;
  {
    std::unique_ptr<CompoundFile> f;
    ASSERT_TRUE(CompoundFile::Create(&files, kPath, Options{}, &f).ok());
    for (uint32_t i = 0; i < kRecords; ++i) {
      ASSERT_TRUE(Write(f.get(), i, 0).ok());
      if (i % 100 == 99) {
        ASSERT_TRUE(f->Commit().ok());
      }
    }
    // Four records far in go; a commit that frees nothing makes their mini sectors free to take.
    for (uint32_t i = 600; i < 604; ++i) ASSERT_TRUE(f->Root().DestroyElement(Name(i)).ok());
    ASSERT_TRUE(f->Commit().ok());
    Storage s;
    ASSERT_TRUE(f->Root().CreateStorage(u"s", &s).ok());
    ASSERT_TRUE(f->Commit().ok());
  }
  const uint64_t mini_size = MiniStreamSize(files.Contents(kPath));
  if (GetParam() != Before::kNothing) {
    FaultEnv faulty(&files);
    std::unique_ptr<CompoundFile> f;
    ASSERT_TRUE(CompoundFile::Open(&faulty, kPath, OpenMode::kReadWrite, Options{}, &f).ok());
    for (uint32_t i = 600; i < 603; ++i) ASSERT_TRUE(Write(f.get(), i, 1).ok());
    if (GetParam() == Before::kRollback) {
      f->Revert();
    } else {
      FaultEnv::Faults fail;
      fail.fail_call = 2;  // the second call from here: inside the commit
      fail.sticky = true;
      faulty.SetFaults(fail);
      ASSERT_FALSE(f->Commit().ok());
      faulty.ClearFaults();
    }
    f.reset();
  }
  {
    std::unique_ptr<CompoundFile> f;
    ASSERT_TRUE(CompoundFile::Open(&files, kPath, OpenMode::kReadWrite, Options{}, &f).ok());
    for (uint32_t i = 600; i < 603; ++i) ASSERT_TRUE(Write(f.get(), i, 2).ok());
    ASSERT_TRUE(f->Commit().ok());
    ASSERT_TRUE(Write(f.get(), 603, 2).ok());
    ASSERT_TRUE(f->Commit().ok());
  }
  const std::vector<uint8_t> after = files.Contents(kPath);
  EXPECT_EQ(MiniStreamSize(after), mini_size) << "the freed mini sectors were not found";
  CheckReport report = CheckBytes(after.data(), after.size(), CheckOptions{});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  std::unique_ptr<CompoundFile> f;
  ASSERT_TRUE(CompoundFile::Open(&files, kPath, OpenMode::kReadOnly, Options{}, &f).ok());
  for (uint32_t i = 0; i < kRecords; ++i) {
    Stream s;
    ASSERT_TRUE(f->Root().OpenStream(Name(i), &s).ok()) << i;
    std::vector<uint8_t> got(kRecordBytes);
    size_t n = 0;
    ASSERT_TRUE(s.ReadAt(0, got.data(), got.size(), &n).ok());
    EXPECT_TRUE(got == Record(i, i >= 600 && i < 604 ? 2 : 0)) << "record " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, MiniFreeScan,
                         ::testing::Values(Before::kNothing, Before::kRollback, Before::kFailedCommit));

}  // namespace
}  // namespace cfb

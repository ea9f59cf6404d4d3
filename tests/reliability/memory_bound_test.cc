// Memory is bounded by what a file holds, not by what its header and entries claim: a sparse
// version 4 file that claims 8 TiB is checked, read and written through the checker, the engine
// and the stores with a cap on the bytes allocated at once, and no allocation meets the cap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "support/alloc_hook.h"
#include "support/temp_dir.h"
#include "support/workload.h"

namespace reliability {
namespace {

using persist_test::capLiveBytes;
using persist_test::liveBytes;

constexpr uint64_t kClaimed = uint64_t(8) << 40;  // 8 TiB
constexpr uint64_t kHeadroom = uint64_t(64) << 20;

Op Write(const char* id, RecordKind record, uint32_t size, uint32_t seed) {
  return Op{Op::Type::kWrite,
            FileKind::kUser,
            id,
            record,
            record == RecordKind::kVcard ? VcardSize(FileKind::kUser) : size,
            seed};
}

// Allocations the cap refused while f ran, with the cap at what is live now plus kHeadroom.
template <class F>
uint64_t RefusedDuring(F&& f) {
  struct Cap {
    Cap() { capLiveBytes(liveBytes() + kHeadroom); }
    ~Cap() { capLiveBytes(0); }
  } cap;
  try {
    f();
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << "out of memory";
  }
  return capLiveBytes(liveBytes() + kHeadroom);
}

TEST(MemoryBound, ASparseFileCostsWhatItHolds) {
  persist_test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
  const std::string path = dir / "data/user.dat";
  {
    std::unique_ptr<cfb::CompoundFile> cf;
    cfb::Options options;
    options.major_version = 4;
    ASSERT_TRUE(cfb::CompoundFile::Create(cfb::Env::Default(), path, options, &cf).ok());
    EngineRunner runner(cf.get());
    for (const Op& op : {Write("ann", RecordKind::kVersion, 5, 1), Write("ann", RecordKind::kVcard, 0, 2),
                         Write("ann", RecordKind::kPhoto, 9000, 3), Write("bob", RecordKind::kPhoto, 100, 4)}) {
      ASSERT_TRUE(runner.Run(op).ok()) << op.Describe();
    }
  }
  if (truncate(path.c_str(), static_cast<off_t>(kClaimed)) != 0) GTEST_SKIP() << "no sparse file of 8 TiB here";

  EXPECT_EQ(RefusedDuring([&] {
              cfb::CheckReport report;
              EXPECT_TRUE(cfb::CheckFile(cfb::Env::Default(), path, cfb::CheckOptions{}, &report).ok());
            }),
            0u)
      << "the checker";

  EXPECT_EQ(RefusedDuring([&] {
              std::unique_ptr<cfb::CompoundFile> cf;
              cfb::Status s =
                  cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadWrite, cfb::Options{}, &cf);
              ASSERT_TRUE(s.ok()) << s.ToString();
              std::string error;
              ReadFile(*cf, FileKind::kUser, &error);
              EXPECT_EQ(error, "");
              s = EngineRunner(cf.get()).Run(Write("carl", RecordKind::kPhoto, 5000, 5));
              EXPECT_NE(s.code(), cfb::Code::kNoMemory) << s.ToString();
            }),
            0u)
      << "the engine";

  EXPECT_EQ(RefusedDuring([&] {
              ApiRunner api(dir.path(), "data");
              std::vector<uint8_t> buffer(16);
              uint32_t size = static_cast<uint32_t>(buffer.size());
              EXPECT_EQ(api.user()->readVersion("ann", buffer.data(), &size), 0);
              api.Run(Write("dora", RecordKind::kPhoto, 100, 6));
            }),
            0u)
      << "the stores";
}

}  // namespace
}  // namespace reliability

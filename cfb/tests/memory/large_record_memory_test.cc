// What a large record costs the library in memory, counted by the program's operator new: writing,
// rewriting (over the stream there, or in a new one that replaces it) and reading a 64 MiB photo in a file on disk adds
// a few MiB, not the photo's size.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "memory/counting_allocator.h"
#include "support/temp_dir.h"

namespace cfb {
namespace {

constexpr size_t kPhoto = size_t(64) << 20;
constexpr size_t kBound = size_t(12) << 20;

TEST(LargeRecordMemory, WritingRewritingAndReadingAPhotoAddsAFewMiB) {
  testing_support::TempDir dir;
  std::vector<uint8_t> photo(kPhoto), back(kPhoto);  // the caller's own buffers, not counted
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = uint8_t(i * 13 + i / 511);
  std::unique_ptr<CompoundFile> cf;
  ASSERT_TRUE(CompoundFile::Create(Env::Default(), dir / "f", Options{}, &cf).ok());
  struct Step {
    const char* name;
    uint8_t salt;  // a rewrite changes every byte
    bool read;
    bool replace;  // a new stream in its place, as the record store writes a photo
  };
  for (const Step step : {Step{"write", 0, false, false}, Step{"rewrite", 1, false, false},
                          Step{"replace", 2, false, true}, Step{"read", 0, true, false}}) {
    const size_t base = cfbtest::LiveBytes();
    cfbtest::ResetPeak();
    if (step.read) {
      Stream st;
      ASSERT_TRUE(cf->Root().OpenStream(u"photo", &st).ok());
      size_t got = 0;
      ASSERT_TRUE(st.ReadAt(0, back.data(), back.size(), &got).ok());
      ASSERT_EQ(got, kPhoto);
    } else {
      for (auto& b : photo) b ^= step.salt;
      Stream st;
      Status s = step.replace ? Status::Ok() : cf->Root().OpenStream(u"photo", &st);
      if (step.replace || s.code() == Code::kNotFound) s = cf->Root().CreateStream(u"photo", &st);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(st.WriteAt(0, photo.data(), photo.size()).ok());
      ASSERT_TRUE(cf->Commit().ok());
    }
    const size_t added = cfbtest::PeakBytes() - base;
    std::printf("%s of a %zu MiB photo: at most %.1f MiB more allocated\n", step.name, kPhoto >> 20,
                double(added) / (1 << 20));
    EXPECT_LE(added, kBound) << step.name;
  }
  EXPECT_TRUE(back == photo);
}

}  // namespace
}  // namespace cfb

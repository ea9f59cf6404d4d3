// A file another writer made (Wine's ole32 takes names the format refuses, and folds letter case
// for ASCII only): its odd entries stay readable where a name can reach them, no read gives one
// entry's record for another's, and every other entry can still be written and removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cfb/testing/mem_env.h"
#include "cfb_builder.h"
#include "persist/platform/linux_test_env.h"
#include "persist/storage/local_data_storage_user.h"

namespace {

constexpr const char* kPath = "mem\\user.dat";

struct Foreign {
  const char16_t* name;
  const char* version;
};

// "\u00E9\u00E9" and "\u00C9\u00C9" fold together for the format, and so do "\u00E9" and
// "\u00C9"; "a/b" holds a character no new element may; the empty name none may have.
const Foreign kEntries[] = {
    {u"\u00E9", "lower"},
    {u"\u00C9", "upper"},
    {u"\u00E9\u00E9", "lower2"},
    {u"\u00C9\u00C9", "upper2"},
    {u"a/b", "slash"},
    {u"", "empty"},
    {u"bob", "bob"},
};

std::vector<std::uint8_t> foreignFile(cfbtest::TreeShape shape) {
  cfbtest::CfbBuilder b(3);
  for (const Foreign& f : kEntries) {
    const std::uint32_t entry = b.AddStorage(cfbtest::kRootEntry, f.name);
    const std::string v = f.version;
    b.AddStream(entry, u"version", std::vector<std::uint8_t>(v.begin(), v.end()));
  }
  b.Layout({.shape = shape});
  return b.Bytes();
}

std::string readVersion(IStorageUser& store, const char* id) {
  std::string buffer(64, '\0');
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  if (store.readVersion(id, buffer.data(), &size) != 0) return "<none>";
  buffer.resize(size);
  return buffer;
}

std::int32_t writeVersion(IStorageUser& store, const char* id, const std::string& v) {
  return store.writeVersion(id, v.data(), static_cast<std::uint32_t>(v.size()));
}

class ForeignNames : public ::testing::TestWithParam<cfbtest::TreeShape> {
 protected:
  ForeignNames() {
    files.MakeDirectory("mem");
    files.SetContents("mem/user.dat", foreignFile(GetParam()));
    persist::platform::useEnvForTesting(&files);
  }
  ~ForeignNames() override { persist::platform::useEnvForTesting(nullptr); }

  cfb::MemEnv files;
};

TEST_P(ForeignNames, EachEntryReadsAsItselfAndOthersStayWritable) {
  LocalDataStorageUser store(kPath);
  // Spelt exactly as stored: that entry, never the one it folds together with.
  EXPECT_EQ(readVersion(store, "\xC3\xA9"), "lower");
  EXPECT_EQ(readVersion(store, "\xC3\x89"), "upper");
  EXPECT_EQ(readVersion(store, "\xC3\xA9\xC3\xA9"), "lower2");
  // A name readable, though no new entry may take it.
  EXPECT_EQ(readVersion(store, "a/b"), "slash");
  // Folding together with two, spelt as neither: ambiguous, refused, nothing made beside them.
  EXPECT_EQ(readVersion(store, "\xC3\xA9\xC3\x89"), "<none>");
  EXPECT_EQ(writeVersion(store, "\xC3\xA9\xC3\x89", "new"), -1);
  EXPECT_EQ(store.removeEntry("\xC3\xA9\xC3\x89"), -1);
  // Names no new entry may take are refused for writing, even where such an entry is there.
  EXPECT_EQ(writeVersion(store, "a/b", "new"), -1);
  EXPECT_EQ(writeVersion(store, "@x", "new"), -1);
  EXPECT_EQ(readVersion(store, "@x"), "<none>");

  // Other entries: written, created and removed.
  EXPECT_EQ(writeVersion(store, "bob", "bob2"), 0);
  EXPECT_EQ(writeVersion(store, "carl", "carl"), 0);
  EXPECT_EQ(writeVersion(store, "\xC3\xA9", "lower3"), 0);  // the entry spelt so, alone
  EXPECT_EQ(store.removeEntry("\xC3\x89\xC3\x89"), 0);
  EXPECT_EQ(store.removeEntry("a/b"), 0);

  EXPECT_EQ(readVersion(store, "bob"), "bob2");
  EXPECT_EQ(readVersion(store, "carl"), "carl");
  EXPECT_EQ(readVersion(store, "\xC3\xA9"), "lower3");
  EXPECT_EQ(readVersion(store, "\xC3\x89"), "upper");
  EXPECT_EQ(readVersion(store, "\xC3\xA9\xC3\xA9"), "lower2");  // now the only one of its fold
  EXPECT_EQ(readVersion(store, "\xC3\x89\xC3\x89"), "lower2");
  EXPECT_EQ(readVersion(store, "a/b"), "<none>");

  // The one of two that fold together taken out of the tree: every other entry is still found.
  EXPECT_EQ(store.removeEntry("\xC3\x89"), 0);
  EXPECT_EQ(readVersion(store, "\xC3\x89"), "lower3");
  EXPECT_EQ(store.removeEntry("\xC3\xA9"), 0);
  EXPECT_EQ(readVersion(store, "\xC3\xA9"), "<none>");
  for (const char* id : {"bob", "carl", "\xC3\xA9\xC3\xA9"}) EXPECT_NE(readVersion(store, id), "<none>") << id;
}

TEST_P(ForeignNames, ChangesKeepTheFileReadableByItsNextOpen) {
  {
    LocalDataStorageUser store(kPath);
    ASSERT_EQ(writeVersion(store, "carl", "carl"), 0);
    ASSERT_EQ(store.removeEntry("bob"), 0);
  }
  LocalDataStorageUser again(kPath);
  EXPECT_EQ(readVersion(again, "carl"), "carl");
  EXPECT_EQ(readVersion(again, "bob"), "<none>");
  EXPECT_EQ(readVersion(again, "\xC3\xA9"), "lower");
  EXPECT_EQ(readVersion(again, "\xC3\x89"), "upper");
  EXPECT_EQ(readVersion(again, "a/b"), "slash");
  EXPECT_EQ(writeVersion(again, "dora", "dora"), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForeignNames,
                         ::testing::Values(cfbtest::TreeShape::kRedBlack, cfbtest::TreeShape::kRightChainRed));

}  // namespace

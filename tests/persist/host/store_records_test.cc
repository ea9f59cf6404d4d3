// Records through the store interfaces, as a host sees them, for both kinds of store.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_support.h"

namespace {

using persist_test::DataDir;
using persist_test::pattern;
using Bytes = std::vector<std::uint8_t>;

// A write from a null source: which record, the size passed (the vcard's is fixed), the length
// of the record before, and the result expected.
struct NullWrite {
  // The order matters: kVersion (0) and kPhoto (1) serve as indexes into variables(), while kVcard
  // (2) lies outside it and must be handled before any indexing.
  enum Record { kVersion, kPhoto, kVcard } record;
  std::uint32_t nullSize;
  // For a vcard this must be the kind's record size, because writeVcard reads that many bytes from
  // the old record whatever length is given.
  std::size_t oldLength;
  std::int32_t result;
};

template <class Kind>
class StoreRecords : public ::testing::Test {
 protected:
  using I = typename Kind::Interface;

  // The two records of caller-chosen length.
  struct Variable {
    const char* name;
    // Pointers to members let one test body run over both records, since their signatures are the
    // same.
    std::int32_t (I::*read)(const char*, void*, std::uint32_t*);
    std::int32_t (I::*write)(const char*, const void*, std::uint32_t);
  };
  static std::vector<Variable> variables() {
    return {{"version", &I::readVersion, &I::writeVersion}, {"photo", &I::readPhoto, &I::writePhoto}};
  }

  std::int32_t write(const Variable& v, const char* id, const Bytes& bytes) {
    return (*store.*v.write)(id, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  // Reads with the given capacity into a buffer of capacity + 8 bytes filled with 0xEE.
  std::int32_t read(const Variable& v, const char* id, std::uint32_t capacity, Bytes* buffer, std::uint32_t* size) {
    buffer->assign(capacity + 8, 0xEE);
    *size = capacity;
    return (*store.*v.read)(id, buffer->data(), size);
  }
  Bytes readWhole(const Variable& v, const char* id) {
    Bytes buffer;
    std::uint32_t size = 0;
    if (read(v, id, 1 << 20, &buffer, &size) != 0) return {0xDE, 0xAD};
    buffer.resize(size);
    return buffer;
  }

  // Each case from null, after an old record: the result, and the record in the store and in the
  // file afterwards (the old one when the write fails, else an empty one).
  void ExpectNullWrites(std::initializer_list<NullWrite> cases) {
    const auto vars = variables();
    auto nullWrite = [&](NullWrite::Record r, const void* data, std::uint32_t size) {
      if (r == NullWrite::kVcard) return store->writeVcard("n", data);
      return (*store.*vars[r].write)("n", data, size);
    };
    auto readBack = [&](NullWrite::Record r) {
      if (r != NullWrite::kVcard) return readWhole(vars[r], "n");
      Bytes back(Kind::kVcardSize);
      if (store->readVcard("n", back.data()) != 0) return Bytes{0xDE, 0xAD};
      return back;
    };
    for (const NullWrite& c : cases) {
      SCOPED_TRACE((c.record == NullWrite::kVcard ? std::string("vcard") : vars[c.record].name) + " from null, " +
                   std::to_string(c.nullSize) + " bytes");
      const Bytes old = pattern(c.oldLength, 3);
      ASSERT_EQ(nullWrite(c.record, old.data(), static_cast<std::uint32_t>(old.size())), 0);
      EXPECT_EQ(nullWrite(c.record, nullptr, c.nullSize), c.result);
      const Bytes expected = c.result == 0 ? Bytes() : old;
      EXPECT_EQ(readBack(c.record), expected);
      store.reset();
      store = Kind::create();
      EXPECT_EQ(readBack(c.record), expected) << "in the file";
    }
  }

  // Declared before the store on purpose: its constructor calls init before create() runs, and on
  // the way out the store is closed before the directory is removed.
  DataDir dir;
  Sptr<I> store = Kind::create();
};

using Kinds = ::testing::Types<persist_test::UserKind, persist_test::QunKind>;
TYPED_TEST_SUITE(StoreRecords, Kinds);

TYPED_TEST(StoreRecords, AllThreeRecordsRoundTripAndSurviveTheStore) {
  ASSERT_TRUE(this->store);
  const Bytes version = pattern(9, 1);
  const Bytes vcard = pattern(TypeParam::kVcardSize, 2);
  const Bytes photo = pattern(70000, 3);  // beyond the small-stream cutoff
  // The version is written under "ann@host" and read back below as "ann", since the text from the
  // '@' on is not part of the entry's name.
  ASSERT_EQ(this->store->writeVersion("ann@host", version.data(), 9), 0);
  ASSERT_EQ(this->store->writeVcard("ann", vcard.data()), 0);
  ASSERT_EQ(this->store->writePhoto("ann", photo.data(), 70000), 0);

  // The first round reads through the store that wrote. At its end the store is dropped and opened
  // again, so the second round can only get its data from the file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same store" : "new store");
    const auto vars = this->variables();
    EXPECT_EQ(this->readWhole(vars[0], "ann"), version);
    EXPECT_EQ(this->readWhole(vars[1], "ann"), photo);
    // One byte longer than the record, to catch a read that writes past the fixed length.
    Bytes back(TypeParam::kVcardSize + 1, 0xEE);
    EXPECT_EQ(this->store->readVcard("ann", back.data()), 0);
    EXPECT_EQ(Bytes(back.begin(), back.end() - 1), vcard);
    EXPECT_EQ(back.back(), 0xEE);  // exactly the record length is written
    this->store.reset();
    this->store = TypeParam::create();
  }
}

TYPED_TEST(StoreRecords, CapacityDecidesBetweenReadAndTooSmall) {
  struct Case {
    std::uint32_t length;
    std::int64_t capacityDelta;
    std::int32_t result;
  };
  const Case cases[] = {
      {300, 0, 0}, {300, -1, -2}, {300, 50, 0}, {0, 0, 0}, {0, 10, 0}, {5000, -1, -2}, {5000, 0, 0},
  };
  for (const auto& v : this->variables()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.name) + " length " + std::to_string(c.length) + " capacity " +
                   std::to_string(c.length + c.capacityDelta));
      const Bytes record = pattern(c.length, 7);
      ASSERT_EQ(this->write(v, "cap", record), 0);
      Bytes buffer;
      std::uint32_t size = 0;
      const auto capacity = static_cast<std::uint32_t>(c.length + c.capacityDelta);
      EXPECT_EQ(this->read(v, "cap", capacity, &buffer, &size), c.result);
      EXPECT_EQ(size, c.length);  // bytes read, or with -2 the stored length
      const std::size_t copied = c.result == 0 ? c.length : 0;
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied), Bytes(record.begin(), record.begin() + copied));
      EXPECT_EQ(Bytes(buffer.begin() + copied, buffer.end()), Bytes(buffer.size() - copied, 0xEE));
    }
  }
}

TYPED_TEST(StoreRecords, MissingRecordsLeaveSizeAndBufferAsTheyWere) {
  const Bytes version = pattern(4, 9);
  ASSERT_EQ(this->store->writeVersion("has-version", version.data(), 4), 0);
  // A record can be missing in two ways: there is no entry for the id, or the entry exists but
  // lacks that stream. Both must give the same answer.
  for (const char* id : {"nobody", "has-version"}) {
    SCOPED_TRACE(id);
    for (const auto& v : this->variables()) {
      if (std::string(id) == "has-version" && std::string(v.name) == "version") continue;
      Bytes buffer;
      std::uint32_t size = 0;
      EXPECT_EQ(this->read(v, id, 16, &buffer, &size), -1);
      EXPECT_EQ(size, 16u);
      // 24 is the capacity of 16 plus the 8 guard bytes.
      EXPECT_EQ(buffer, Bytes(24, 0xEE));
    }
    Bytes vcard(TypeParam::kVcardSize, 0xEE);
    EXPECT_EQ(this->store->readVcard(id, vcard.data()), -1);
    EXPECT_EQ(vcard, Bytes(TypeParam::kVcardSize, 0xEE));
  }
}

TYPED_TEST(StoreRecords, RewritingReplacesTheWholeRecord) {
  for (const auto& v : this->variables()) {
    SCOPED_TRACE(v.name);
    // The long record comes first, so a writer that did not cut the stream would leave 5990 old
    // bytes behind the new ten. The two lengths also lie on either side of the format's usual
    // small-stream cutoff of 4096.
    ASSERT_EQ(this->write(v, "over", pattern(6000, 1)), 0);
    ASSERT_EQ(this->write(v, "over", pattern(10, 2)), 0);
    EXPECT_EQ(this->readWhole(v, "over"), pattern(10, 2));
  }
  const Bytes first = pattern(TypeParam::kVcardSize, 4);
  const Bytes second = pattern(TypeParam::kVcardSize, 5);
  ASSERT_EQ(this->store->writeVcard("over", first.data()), 0);
  ASSERT_EQ(this->store->writeVcard("over", second.data()), 0);
  Bytes back(TypeParam::kVcardSize);
  EXPECT_EQ(this->store->readVcard("over", back.data()), 0);
  EXPECT_EQ(back, second);
}

// A write from a null source with a size fails, and the old record stays.
TYPED_TEST(StoreRecords, ANullSourceWithASizeKeepsTheOldRecord) {
  // The sizes cover a null source shorter and longer than the old record. The 0 in the vcard row
  // is not passed on: the vcard length is fixed, so a null source there always stands for a
  // non-empty record and fails.
  this->ExpectNullWrites({{NullWrite::kVersion, 5, 40, -1},
                          {NullWrite::kPhoto, 1, 40, -1},
                          {NullWrite::kPhoto, 9000, 6000, -1},
                          {NullWrite::kVcard, 0, TypeParam::kVcardSize, -1}});
}

// Zero bytes from a null source store an empty record.
TYPED_TEST(StoreRecords, ANullSourceOfZeroBytesWritesAnEmptyRecord) {
  // The vcard has no row here, because its write cannot ask for zero bytes.
  this->ExpectNullWrites({{NullWrite::kVersion, 0, 40, 0}, {NullWrite::kPhoto, 0, 40, 0}});
}

TYPED_TEST(StoreRecords, RemoveEntryTakesEveryRecordAndTheEntryCanComeBack) {
  const Bytes vcard = pattern(TypeParam::kVcardSize, 6);
  for (const auto& v : this->variables()) ASSERT_EQ(this->write(v, "gone", pattern(20, 1)), 0);
  ASSERT_EQ(this->store->writeVcard("gone", vcard.data()), 0);
  ASSERT_EQ(this->write(this->variables()[0], "stays", pattern(3, 3)), 0);

  // Removal cuts the identifier at the '@' like reads and writes do, so this takes the entry
  // "gone" with all three records.
  EXPECT_EQ(this->store->removeEntry("gone@elsewhere"), 0);
  Bytes buffer;
  std::uint32_t size = 0;
  for (const auto& v : this->variables()) EXPECT_EQ(this->read(v, "gone", 64, &buffer, &size), -1);
  Bytes back(TypeParam::kVcardSize);
  EXPECT_EQ(this->store->readVcard("gone", back.data()), -1);
  // The entry no longer exists, so removing it again is a failure and not a silent success.
  EXPECT_EQ(this->store->removeEntry("gone"), -1);
  EXPECT_EQ(this->readWhole(this->variables()[0], "stays"), pattern(3, 3));

  // A write makes the entry anew. Only the photo comes back; the old version must stay missing, as
  // the last line checks after reopening the file.
  EXPECT_EQ(this->write(this->variables()[1], "gone", pattern(5, 8)), 0);
  EXPECT_EQ(this->readWhole(this->variables()[1], "gone"), pattern(5, 8));
  this->store.reset();  // the removal reached the file
  this->store = TypeParam::create();
  EXPECT_EQ(this->read(this->variables()[0], "gone", 64, &buffer, &size), -1);
}

TYPED_TEST(StoreRecords, IdentifiersShareAnEntryByTheirTextBeforeTheFirstAtAndByLetterCase) {
  struct Case {
    const char* written;
    const char* read;
    bool same;
  };
  const Case cases[] = {
      {"abc@x.org", "abc", true},
      {"abc@x", "abc@y", true},
      {"abc@", "abc", true},
      {"a@b@c", "a@zz", true},
      {"Alice", "ALICE", true},
      {"Alice", "aLiCe@q", true},
      {"abc", "abd", false},
      {"abc", "abc d", false},
      // Ill-formed UTF-8: each byte is a unit of its own, which no other text gives.
      {"\xFF", "\xFE", false},
      {"caf\xE9", "caf\xE8", false},
      {"caf\xE9", "caf\xEF\xBF\xBD", false},  // U+FFFD itself
      {"caf\xEF\xBF\xBD", "caf\xE9", false},
      {"caf\xC3", "caf\xC3\xA9", false},
      {"caf\xE9", "CAF\xE9", true},  // letters still fold
  };
  const auto version = this->variables()[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.written) + " / " + c.read);
    ASSERT_EQ(this->write(version, c.written, pattern(5, 1)), 0);
    Bytes buffer;
    std::uint32_t size = 0;
    EXPECT_EQ(this->read(version, c.read, 64, &buffer, &size), c.same ? 0 : -1);
    ASSERT_EQ(this->store->removeEntry(c.written), 0);
  }
}

TYPED_TEST(StoreRecords, EntryNamesMustFitTheFormat) {
  // Each of these characters takes 4 bytes in UTF-8 and a surrogate pair, thus 2 units, in UTF-16.
  // Adding "a" gives 31 units and fits, while a sixteenth one gives 32 and does not.
  std::string smile;
  for (int i = 0; i < 15; ++i) smile += "\xF0\x9F\x98\x80";  // 15 x U+1F600: 30 UTF-16 units
  std::string eAcute;
  for (int i = 0; i < 31; ++i) eAcute += "\xC3\xA9";  // 31 units in 62 bytes
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(31, 'n'), true},
      {std::string(32, 'n'), false},
      {std::string(31, 'n') + "@" + std::string(40, 'd'), true},
      {eAcute, true},
      {smile + "a", true},
      {smile + "\xF0\x9F\x98\x80", false},  // 32 units
      {"", false},
      {"@only.domain", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a!b", false},
  };
  const auto version = this->variables()[0];
  for (const Case& c : cases) {
    SCOPED_TRACE("id of " + std::to_string(c.id.size()) + " bytes: " + c.id);
    // A refused name fails the write itself; it is not shortened, which could make two identifiers
    // share an entry.
    EXPECT_EQ(this->write(version, c.id.c_str(), pattern(2, 1)), c.accepted ? 0 : -1);
    Bytes buffer;
    std::uint32_t size = 0;
    // The read of a refused name gives the same -1 as a missing record.
    EXPECT_EQ(this->read(version, c.id.c_str(), 64, &buffer, &size), c.accepted ? 0 : -1);
  }
}

TEST(StoreKinds, UserAndGroupRecordsOfOneIdentifierNeverMeet) {
  DataDir dir;
  // Both stores are open at once on one thread. Each has its own file, so neither keeps the other
  // from working.
  auto users = persist_test::UserKind::create();
  auto groups = persist_test::QunKind::create();
  ASSERT_TRUE(users && groups);
  ASSERT_EQ(users->writeVersion("abc", "user", 4), 0);
  ASSERT_EQ(groups->writeVersion("abc", "group", 5), 0);
  char buffer[16] = {};
  std::uint32_t size = sizeof buffer;
  ASSERT_EQ(users->readVersion("abc", buffer, &size), 0);
  EXPECT_EQ(std::string(buffer, size), "user");
  size = sizeof buffer;
  ASSERT_EQ(groups->readVersion("abc", buffer, &size), 0);
  EXPECT_EQ(std::string(buffer, size), "group");
  EXPECT_EQ(groups->removeEntry("abc"), 0);
  size = sizeof buffer;
  // Removing the group's entry must leave the user's entry of the same name readable.
  EXPECT_EQ(users->readVersion("abc", buffer, &size), 0);
}

}  // namespace

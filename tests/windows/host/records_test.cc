// Record lengths against the reader's capacity, with every record written from a real buffer:
// IStream::Write takes no null pointer, not even for zero bytes, so a zero-length record from a
// null pointer fails on Windows' structured storage (and leaves the record empty) while our
// engine takes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_support.h"
#include "windows_support.h"

namespace {

using persist_test::DataDir;
using persist_test::pattern;
using Bytes = std::vector<std::uint8_t>;

TEST(WindowsRecords, CapacityDecidesBetweenReadAndTooSmall) {
  DataDir dir;
  auto store = persist_test::UserKind::create();
  ASSERT_TRUE(store);
  struct Case {
    std::uint32_t length;
    std::int64_t capacityDelta;
    std::int32_t result;
  };
  const Case cases[] = {
      {300, 0, 0}, {300, -1, -2}, {300, 50, 0}, {0, 0, 0}, {0, 10, 0}, {5000, -1, -2}, {5000, 0, 0},
  };
  using Read = std::int32_t (IStorageUser::*)(const char*, void*, std::uint32_t*);
  using Write = std::int32_t (IStorageUser::*)(const char*, const void*, std::uint32_t);
  const struct {
    const char* name;
    Read read;
    Write write;
  } records[] = {{"version", &IStorageUser::readVersion, &IStorageUser::writeVersion},
                 {"photo", &IStorageUser::readPhoto, &IStorageUser::writePhoto}};
  for (const auto& r : records) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + " length " + std::to_string(c.length) + " capacity " +
                   std::to_string(c.length + c.capacityDelta));
      Bytes record = pattern(c.length + 1, 7);  // one byte more, so never a null pointer
      record.pop_back();
      ASSERT_EQ(((*store).*r.write)("cap", record.data(), c.length), 0);
      const auto capacity = static_cast<std::uint32_t>(c.length + c.capacityDelta);
      Bytes buffer(capacity + 8, 0xEE);
      std::uint32_t size = capacity;
      EXPECT_EQ(((*store).*r.read)("cap", buffer.data(), &size), c.result);
      EXPECT_EQ(size, c.length);
      const std::size_t copied = c.result == 0 ? c.length : 0;
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied), Bytes(record.begin(), record.begin() + copied));
      EXPECT_EQ(Bytes(buffer.begin() + copied, buffer.end()), Bytes(buffer.size() - copied, 0xEE));
    }
  }
}

TEST(WindowsRecords, AZeroLengthWriteFromANullPointer) {
  DataDir dir;
  auto store = persist_test::UserKind::create();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->writePhoto("id", "old", 3), 0);
  char buffer[8];
  std::uint32_t size = sizeof buffer;
  if (persist_test::onOle32()) {
    // Refused after the stream was created: the old record is gone, an empty one is left.
    EXPECT_EQ(store->writePhoto("id", nullptr, 0), -1);
    EXPECT_EQ(store->readPhoto("id", buffer, &size), 0);
    EXPECT_EQ(size, 0u);
  } else {
    EXPECT_EQ(store->writePhoto("id", nullptr, 0), 0);
    EXPECT_EQ(store->readPhoto("id", buffer, &size), 0);
    EXPECT_EQ(size, 0u);
  }
}

// A photo write that fails, then another write to the same entry, and the old photo reads back,
// in the store and in the file: the failed write touched nothing that the next one could carry
// into the file. Direct mode writes through, so on ole32 only a write refused before the old
// stream is replaced can keep it: a source of no bytes with a size is the failure a host meets.
TEST(WindowsRecords, AFailedPhotoWriteThenAnotherWriteKeepsTheOldPhoto) {
  DataDir dir;
  auto store = persist_test::UserKind::create();
  ASSERT_TRUE(store);
  const Bytes photo = pattern(6000, 4), version = pattern(9, 5);
  ASSERT_EQ(store->writePhoto("id", photo.data(), static_cast<std::uint32_t>(photo.size())), 0);
  EXPECT_EQ(store->writePhoto("id", nullptr, 9000), -1);
  ASSERT_EQ(store->writeVersion("id", version.data(), static_cast<std::uint32_t>(version.size())), 0);
  auto readPhoto = [&] {
    Bytes buffer(1 << 16);
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    if (store->readPhoto("id", buffer.data(), &size) != 0) return Bytes{0xDE, 0xAD};
    buffer.resize(size);
    return buffer;
  };
  EXPECT_EQ(readPhoto(), photo);
  store.reset();
  store = persist_test::UserKind::create();
  ASSERT_TRUE(store);
  EXPECT_EQ(readPhoto(), photo) << "in the file";
  Bytes back(version.size());
  std::uint32_t size = static_cast<std::uint32_t>(back.size());
  EXPECT_EQ(store->readVersion("id", back.data(), &size), 0);
  EXPECT_EQ(back, version);
}

}  // namespace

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
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied),
                Bytes(record.begin(), record.begin() + copied));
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

}  // namespace

// The open hints remember the commit record's sector read with a header and found sound, so
// that the next open of the file need not hash it again. That holds only for those very bytes
// with that very header: anything else is hashed as if nothing were known.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "txn/open_hints.h"

namespace cfb::internal {
namespace {

TEST(RecordMemo, OnlyTheSameRecordWithTheSameHeaderCountsAsChecked) {
  const std::string identity = "record-memo:1:size";
  std::array<uint8_t, 512> header{};
  header[0] = 0xD0;
  header[100] = 7;
  std::vector<uint8_t> record(512, 0x5A);
  {
    OpenHints h;
    h.identity = identity;
    h.header = header;
    h.record = record;
    HintCache::Instance().Put(std::move(h));
  }
  struct Case {
    const char* what;
    std::string identity;
    size_t header_byte;  // flipped when below 512
    size_t record_byte;  // flipped when below the record's size
    bool truncate;       // the record one byte short
    bool checked;
  };
  const Case cases[] = {
      {"the same bytes with the same header", identity, 512, 512, false, true},
      {"one record byte changed", identity, 512, 3, false, false},
      {"the last record byte changed", identity, 512, 511, false, false},
      {"one header byte changed", identity, 100, 512, false, false},
      {"the record cut short", identity, 512, 512, true, false},
      {"another file's identity", "record-memo:2:size", 512, 512, false, false},
      {"the same file in another state", "record-memo:1:other", 512, 512, false, false},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 512> hd = header;
    std::vector<uint8_t> rec = record;
    if (c.header_byte < hd.size()) hd[c.header_byte] ^= 1;
    if (c.record_byte < rec.size()) rec[c.record_byte] ^= 1;
    if (c.truncate) rec.pop_back();
    EXPECT_EQ(HintCache::Instance().RecordChecked(c.identity, hd.data(), rec), c.checked) << c.what;
  }
  // No record kept: nothing counts as checked, not even no bytes.
  {
    OpenHints h;
    h.identity = identity;
    h.header = header;
    HintCache::Instance().Put(std::move(h));
  }
  EXPECT_FALSE(HintCache::Instance().RecordChecked(identity, header.data(), record));
  EXPECT_FALSE(HintCache::Instance().RecordChecked(identity, header.data(), {}));
  HintCache::Instance().Take(identity, header, 0);  // leaves the store as other tests find it
}

}  // namespace
}  // namespace cfb::internal

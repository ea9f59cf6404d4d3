// Identifiers in the ANSI code page, as a host on Windows passes them: which entry each one
// addresses and which ones the format refuses. Every identifier is written here in UTF-16 and
// encoded in the ANSI code page of the run; a row whose text has no form there is passed over.
//
// Wine's ole32 departs from Windows in known ways (it folds letter case for ASCII only and takes
// names holding / \ : or ! and the empty name); those rows are not checked against it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_support.h"
#include "windows_support.h"

namespace {

using persist_test::DataDir;
using persist_test::toAnsi;

std::u16string repeat(const std::u16string& unit, int times) {
  std::u16string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

class AnsiNames : public ::testing::Test {
 protected:
  std::int32_t write(const std::string& id) { return store->writeVersion(id.c_str(), "v", 1); }
  std::int32_t read(const std::string& id) {
    char buffer[8];
    std::uint32_t size = sizeof buffer;
    return store->readVersion(id.c_str(), buffer, &size);
  }

  DataDir dir;
  Sptr<IStorageUser> store = persist_test::UserKind::create();
};

TEST_F(AnsiNames, IdentifiersShareAnEntryByTheirTextBeforeTheFirstAtAndByLetterCase) {
  struct Case {
    std::u16string written;
    std::u16string read;
    bool same;
    bool wineFoldsDifferently;  // a non-ASCII letter-case pair
  };
  const Case cases[] = {
      {u"abc@x.org", u"abc", true, false},
      {u"a@b@c", u"a@zz", true, false},
      {u"Alice", u"ALICE", true, false},
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9", true, true},  // été, ÉTÉ
      {u"\u00FF", u"\u0178", true, true},                // ÿ, Ÿ
      {u"\u00E9", u"e", false, false},
      {u"stra\u00DFe", u"STRASSE", false, false},                  // no folding changes a name's length
      {u"\u20AC", u"\u00A4", false, false},                        // €, ¤
      {u"\u0436\u0443\u043A", u"\u0416\u0423\u041A", true, true},  // жук, ЖУК
      {u"\u03B1\u03B2", u"\u0391\u0392", true, true},              // αβ, ΑΒ
      {u"\u65E5\u672C@\u8868", u"\u65E5\u672C", true, false},      // 日本@表, 日本
  };
  for (const Case& c : cases) {
    const std::optional<std::string> written = toAnsi(c.written);
    const std::optional<std::string> readBack = toAnsi(c.read);
    if (!written || !readBack) continue;  // not in this code page
    SCOPED_TRACE(*written + " / " + *readBack);
    if (c.wineFoldsDifferently && persist_test::onWineOle32()) continue;
    ASSERT_EQ(write(*written), 0);
    EXPECT_EQ(read(*readBack), c.same ? 0 : -1);
    ASSERT_EQ(store->removeEntry(written->c_str()), 0);
  }
}

TEST_F(AnsiNames, EntryNamesMustFitTheFormat) {
  struct Case {
    std::u16string id;
    bool accepted;
    bool wineAcceptsAll;  // a name Windows refuses but wine's ole32 takes
  };
  const Case cases[] = {
      {repeat(u"n", 31), true, false},
      {repeat(u"n", 32), false, false},
      {repeat(u"n", 31) + u"@" + repeat(u"d", 40), true, false},
      {repeat(u"\u00E9", 31), true, false},  // one byte and one unit each in 1252
      {repeat(u"\u00E9", 32), false, false},
      {repeat(u"\u20AC", 31), true, false},
      {repeat(u"\u20AC", 32), false, false},
      {repeat(u"\u0416", 31), true, false},
      {repeat(u"\u65E5", 31), true, false},  // two bytes, one unit each in 932
      {repeat(u"\u65E5", 32), false, false},
      {u"", false, true},
      {u"@only.domain", false, true},
      {u"a/b", false, true},
      {u"a\\b", false, true},
      {u"a:b", false, true},
      {u"a!b", false, true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> id = toAnsi(c.id);
    if (!id) continue;
    SCOPED_TRACE("id of " + std::to_string(id->size()) + " bytes: " + *id);
    if (c.wineAcceptsAll && persist_test::onWineOle32()) continue;
    EXPECT_EQ(write(*id), c.accepted ? 0 : -1);
    EXPECT_EQ(read(*id), c.accepted ? 0 : -1);
  }
}

}  // namespace

// Name handling of the store and of the Linux side of the platform seam.
#include <gtest/gtest.h>

#include <string>

#include "persist/platform/platform.h"
#include "persist/storage/local_data_storage.h"

namespace {

TEST(PlatformNames, NarrowNamesConvertFromUtf8WithAUnitOfItsOwnForEachInvalidByte) {
  struct Case {
    const char* narrow;
    std::u16string wide;
  };
  const Case cases[] = {
      {"", u""},
      {"vcard", u"vcard"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},  // a surrogate pair
      // Each byte of an ill-formed sequence: the lone surrogate U+DC00 + byte.
      {"a\x80z", u"a\xDC80z"},        // a stray continuation byte
      {"\xE2\x82", u"\xDCE2\xDC82"},  // cut short
      {"\xE2\x82z", u"\xDCE2\xDC82z"},
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                      // overlong
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // above U+10FFFF
      {"\xFF\xFE", u"\xDCFF\xDCFE"},
      {"caf\xE9", u"caf\xDCE9"},
      {"caf\xEF\xBF\xBD", u"caf\uFFFD"},
      {"\xF0\x9F\x98\x80\x80", u"\U0001F600\xDC80"},  // a pair, then an escaped byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    const persist::platform::WideName name(c.narrow);
    EXPECT_EQ(std::u16string(name.get()), c.wide);
  }
}

TEST(PlatformNames, LockNameIsTheTextAfterTheLastBackslash) {
  struct Case {
    const char* path;
    const char* lockName;
  };
  const Case cases[] = {
      {"C:\\app\\12345\\user.dat", "user.dat"},
      {"\\\\qun.dat", "qun.dat"},
      {"user.dat", "user.dat"},
      {"/home/ann/user.dat", "/home/ann/user.dat"},  // a slash is an ordinary character
      {"dir\\", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(persist::lockNameOf(c.path), c.lockName) << c.path;
}

TEST(PlatformNames, EntryNameIsTheTextBeforeTheFirstAt) {
  struct Case {
    const char* id;
    const char* entry;
  };
  const Case cases[] = {
      {"12345", "12345"}, {"ann@example.org", "ann"}, {"a@b@c", "a"}, {"ann@", "ann"}, {"@x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(persist::entryNameOf(c.id), c.entry) << c.id;
}

}  // namespace

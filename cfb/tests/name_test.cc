/*
 * Checks the functions that convert, upper-case, validate and compare element names. Most tests
 * run a table of cases and print a case's description when it fails; the conversions and the order
 * are also checked over whole ranges or samples, where a rule must hold for every combination. The
 * last two tests compare the upper-case mapping with the system's Unicode data, once through the
 * generator script and once by parsing the data here, and are skipped where that data is not
 * installed. The tests share no state and can run in any order.
 */
#include "cfb/name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cfb {
namespace {

constexpr const char* kUnicodeData = "/usr/share/unicode/UnicodeData.txt";

// Three steps up from the source path drop the file name, then tests, then cfb. The path is the
// one the compiler was given, so a relative one resolves only from the directory it was relative
// to.
std::filesystem::path RepoRoot() {
  // This file lives in <root>/cfb/tests/.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Binary mode keeps the bytes as they are, since the result is compared exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every narrow name, well-formed or not, converts to UTF-16 and back unchanged, so no two meet in
// one element name; exact tells well-formed from escaped, and names that no narrow name gives.
TEST(Utf8AndUtf16, NarrowNamesComeBackWholeAndDistinct) {
  // Escaped bytes must come back as exact too: here exact says that some narrow name gives this
  // wide one, not that the name was well-formed. It starts false, so the conversion has to set it.
  auto roundTrips = [](const std::string& narrow) {
    bool exact = false;
    const std::u16string wide = Utf8ToUtf16(narrow);
    return Utf16ToUtf8(wide, &exact) == narrow && exact;
  };
  // All 65536 pairs, those with a NUL byte included: the initializer list gives the string its
  // length, so a NUL does not end it.
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_TRUE(roundTrips(two)) << a << " " << b;
    }
  }
  // The fixed seed gives the same strings on every run. Four bytes reach the longest UTF-8
  // sequences, which the pairs above cannot, and the set top bit keeps every byte in 0x80 to 0xFF.
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    std::string four;
    for (int k = 0; k < 4; ++k) {
      seed = seed * 1103515245u + 12345u;
      four.push_back(static_cast<char>(0x80 | (seed >> 16)));  // mostly lead and continuation bytes
    }
    ASSERT_TRUE(roundTrips(four)) << i;
  }
  // In this direction exact tells whether the bytes were well-formed UTF-8. The stray byte 0xE9
  // becomes the lone low surrogate 0xDC00 + 0xE9 = 0xDCE9, which well-formed input never produces.
  bool exact = true;
  EXPECT_EQ(Utf8ToUtf16("caf\xC3\xA9", &exact), u"caf\u00E9");
  EXPECT_TRUE(exact);
  EXPECT_EQ(Utf8ToUtf16("caf\xE9", &exact), u"caf\xDCE9");
  EXPECT_FALSE(exact);

  struct Case {
    std::u16string wide;
    std::string narrow;
    bool exact;
  };
  // A wide name is exact only if its narrow form converts back to it. 0xDCC3 0xDCA9 gives the
  // bytes C3 A9, but those convert to U+00E9, so it is not. Escapes stand for bytes from 0x80 up,
  // so 0xDC7F and 0xDD00 lie just outside their range and become U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {u"\U0001F600", "\xF0\x9F\x98\x80", true}, {u"a\xDCE9", "a\xE9", true},
      {u"\xDCC3\xDCA9", "\xC3\xA9", false},  // bytes that spell U+00E9, a name of its own
      {u"\xD800", "\xEF\xBF\xBD", false},    // lone surrogates that no byte gives
      {u"\xDC7F", "\xEF\xBF\xBD", false},        {u"\xDD00z", "\xEF\xBF\xBDz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.wide, &exact), c.narrow);
    EXPECT_EQ(exact, c.exact) << c.narrow;
  }
}

// One unit maps to one unit, so sharp s, whose full upper case is two letters, stays as it is.
// Surrogates are seen one at a time: 0xD801 0xDC28 is U+10428, a letter with an upper case, yet
// neither half changes.
TEST(UpperCaseUnit, MapsUnitsBySimpleUpperCase) {
  struct Case {
    const char* what;
    char16_t unit, upper;
  } cases[] = {
      {"ASCII lower", u'a', u'A'},
      {"ASCII lower end", u'z', u'Z'},
      {"ASCII upper unchanged", u'Q', u'Q'},
      {"ASCII punctuation unchanged", u'_', u'_'},
      {"ASCII digit unchanged", u'7', u'7'},
      {"unit below 'a'", u'`', u'`'},
      {"unit above 'z'", u'{', u'{'},
      {"Latin-1 e acute", u'\u00E9', u'\u00C9'},
      {"Latin-1 thorn", u'\u00FE', u'\u00DE'},
      {"y diaeresis to U+0178", u'\u00FF', u'\u0178'},
      {"division sign unchanged", u'\u00F7', u'\u00F7'},
      {"micro sign to Greek mu", u'\u00B5', u'\u039C'},
      {"sharp s unchanged", u'\u00DF', u'\u00DF'},
      {"Latin Extended-A pair", u'\u0101', u'\u0100'},
      {"Latin Extended-A upper of pair", u'\u0100', u'\u0100'},
      {"dotless i to I", u'\u0131', u'I'},
      {"capital I with dot unchanged", u'\u0130', u'\u0130'},
      {"long s to S", u'\u017F', u'S'},
      {"dz digraph titlecase to upper", u'\u01C5', u'\u01C4'},
      {"Greek alpha", u'\u03B1', u'\u0391'},
      {"Greek final sigma", u'\u03C2', u'\u03A3'},
      {"Greek omega", u'\u03C9', u'\u03A9'},
      {"Cyrillic a", u'\u0430', u'\u0410'},
      {"Cyrillic ya", u'\u044F', u'\u042F'},
      {"Cyrillic io", u'\u0451', u'\u0401'},
      {"Armenian ayb", u'\u0561', u'\u0531'},
      {"Georgian an to Mtavruli", u'\u10D0', u'\u1C90'},
      {"Latin small capital unchanged", u'\u1D00', u'\u1D00'},
      {"fullwidth a", u'\uFF41', u'\uFF21'},
      {"CJK ideograph unchanged", u'\u4E2D', u'\u4E2D'},
      {"Hiragana unchanged", u'\u3042', u'\u3042'},
      {"high surrogate unchanged", char16_t{0xD801}, char16_t{0xD801}},
      {"low surrogate of Deseret small letter unchanged", char16_t{0xDC28}, char16_t{0xDC28}},
      {"private use unchanged", u'\uE000', u'\uE000'},
      {"last unit unchanged", char16_t{0xFFFF}, char16_t{0xFFFF}},
      {"NUL unchanged", char16_t{0}, char16_t{0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(UpperCaseUnit(c.unit)), static_cast<int>(c.upper)) << c.what;
  }
}

// A name has 1 to 31 units; the 32-unit name field of a directory entry also holds the terminating
// zero. Control characters are allowed, as property set streams start with one.
TEST(IsValidName, AcceptsAndRefuses) {
  struct Case {
    const char* what;
    std::u16string name;
    bool valid;
  } cases[] = {
      {"one unit", u"a", true},
      {"31 units", std::u16string(31, u'x'), true},
      {"control character prefix", u"\u0005SummaryInformation", true},
      {"non-ASCII", u"\u00FF\u4E2D\u0416", true},
      {"spaces and dots", u"Root Entry.v2", true},
      {"empty", u"", false},
      {"32 units", std::u16string(32, u'x'), false},
      {"slash", u"a/b", false},
      {"backslash", u"a\\b", false},
      {"colon", u"a:b", false},
      {"exclamation mark", u"!", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidName(c.name), c.valid) << c.what;
}

// Reduces a result to -1, 0 or 1, as the tests rely only on its sign: for -7 it is 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

// Length decides before any content, so "zz" comes before "AAA". The direction of case folding
// matters for units between the two cases: '_' is 0x5F, after 'A' (0x41) but before 'a' (0x61), so
// folding to lower case would turn that order round.
TEST(CompareNames, OrdersShorterFirstThenByUpperCasedUnits) {
  struct Case {
    const char* what;
    std::u16string a, b;
    int order;  // sign of CompareNames(a, b)
  } cases[] = {
      {"equal", u"vcard", u"vcard", 0},
      {"ASCII case ignored", u"VCard", u"vcard", 0},
      {"Latin-1 case ignored", u"\u00E9t\u00E9", u"\u00C9T\u00C9", 0},
      {"y diaeresis matches U+0178", u"\u00FF", u"\u0178", 0},
      {"Greek case ignored", u"\u03B1\u03B2\u03B3", u"\u0391\u0392\u0393", 0},
      {"Cyrillic case ignored", u"\u0438\u043C\u044F", u"\u0418\u041C\u042F", 0},
      {"dotless i equals I", u"\u0131", u"I", 0},
      {"dotless i equals i", u"\u0131", u"i", 0},
      {"sharp s differs from SS and S", u"\u00DF", u"S", 1},
      {"CJK compared by value", u"\u4E00", u"\u4E01", -1},
      {"shorter first despite larger units", u"zz", u"AAA", -1},
      {"shorter first, non-ASCII", u"\uFFFF", u"aa", -1},
      {"upper-cased value decides: 'a' (as 'A') before '_'", u"a", u"_", -1},
      {"raw '_' after raw 'A'", u"_", u"A", 1},
      {"first differing unit decides", u"abX", u"ABy", -1},
      {"units compare unsigned", u"\uE000", u"a", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(CompareNames(c.a, c.b)), c.order) << c.what;
    EXPECT_EQ(Sign(CompareNames(c.b, c.a)), -c.order) << c.what << " (reversed)";
  }
}

// The sample holds different spellings that compare equal, such as "II" and two dotless i's, so
// that ties are tested along with strict order.
TEST(CompareNames, IsATotalOrderOnASample) {
  std::vector<std::u16string> names = {
      u"a",
      u"A",
      u"b",
      u"_",
      u"\u00FF",
      u"\u0178",
      u"\u00DF",
      u"ab",
      u"AB",
      u"aB",
      u"\u0131\u0131",
      u"II",
      u"zz",
      u"\u4E2D\u6587",
      u"Root Entry",
      u"root entry",
      u"\u0005Summary",
      u"x",
      u"\uFFFF",
      u"\u03C3",
      u"\u03C2",
  };
  for (const auto& a : names) {
    EXPECT_EQ(CompareNames(a, a), 0);
    for (const auto& b : names) {
      int ab = Sign(CompareNames(a, b));
      EXPECT_EQ(ab, -Sign(CompareNames(b, a)));
      for (const auto& c : names) {
        // Ties count in the premise as well. If a equals b and b equals c, this triple gives a <=
        // c and the reversed one c <= a, so equality is transitive too.
        if (ab <= 0 && Sign(CompareNames(b, c)) <= 0) {
          EXPECT_LE(Sign(CompareNames(a, c)), 0);
        }
      }
    }
  }
  // Sorting and then checking neighbours is what a storage's tree relies on.
  std::sort(names.begin(), names.end(), [](const auto& x, const auto& y) { return CompareNames(x, y) < 0; });
  // Equal names such as "a" and "A" end up side by side, hence <= and not <. Sizes never fall
  // along the sorted list because length is compared first.
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_LE(CompareNames(names[i - 1], names[i]), 0);
    EXPECT_LE(names[i - 1].size(), names[i].size());
  }
}

// The table the engine compiles is the one the script makes from the system's Unicode data.
TEST(UpcaseTable, MatchesTheGeneratorOutput) {
  if (!std::filesystem::exists(kUnicodeData)) GTEST_SKIP() << kUnicodeData << " is missing";
  std::filesystem::path root = RepoRoot();
  std::string command =
      "/usr/bin/python3 '" + (root / "scripts" / "gen_upcase_table.py").string() + "' '" + kUnicodeData + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // The output is read to its end before this call, so the script cannot block on a full pipe
  // while pclose waits for it. A script that fails is reported here, before its partial output is
  // compared.
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(output, ReadFile(root / "cfb" / "src" / "upcase_table.inc"))
      << "cfb/src/upcase_table.inc is stale or edited; see scripts/gen_upcase_table.py";
}

// An independent reading of UnicodeData.txt checks every unit of the compiled table.
TEST(UpcaseTable, AgreesWithUnicodeDataForEveryUnit) {
  if (!std::filesystem::exists(kUnicodeData)) GTEST_SKIP() << kUnicodeData << " is missing";
  std::vector<char16_t> expected(0x10000);
  // Every unit starts as its own upper case, and only lines that name another change it. The
  // counter is wider than a unit, since a char16_t would wrap from 0xFFFF to 0 and never end the
  // loop.
  for (uint32_t u = 0; u < 0x10000; ++u) expected[u] = static_cast<char16_t>(u);
  std::ifstream in(kUnicodeData);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ';')) fields.push_back(field);
    // Counted from zero, field 0 is the code point and field 12 its simple upper-case mapping,
    // both in hex: the line for 0061 has 0041 there. An empty field means no mapping.
    if (fields.size() < 13 || fields[12].empty()) continue;
    unsigned long code = std::stoul(fields[0], nullptr, 16);
    unsigned long upper = std::stoul(fields[12], nullptr, 16);
    // Only mappings that fit one unit on both sides count, so U+10428 is passed over and
    // surrogates keep mapping to themselves.
    if (code <= 0xFFFF && upper <= 0xFFFF && (code < 0xD800 || code > 0xDFFF)) {
      expected[code] = static_cast<char16_t>(upper);
    }
  }
  int mismatches = 0;
  for (uint32_t u = 0; u < 0x10000; ++u) {
    char16_t got = UpperCaseUnit(static_cast<char16_t>(u));
    // The count goes up for every mismatch, but only the first ten are printed; the check after
    // the loop gives the total.
    if (got != expected[u] && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "U+" << u << " maps to U+" << static_cast<uint32_t>(got) << ", UnicodeData says U+"
                    << static_cast<uint32_t>(expected[u]);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace cfb

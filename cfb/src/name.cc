#include "cfb/name.h"

#include <algorithm>
#include <iterator>

namespace cfb {
namespace {

// A run of units that share one upper-case delta; see scripts/gen_upcase_table.py.
struct UpcaseRun {
  char16_t first;
  char16_t last;
  uint16_t step;
  uint16_t delta;
};

constexpr UpcaseRun kUpcaseRuns[] = {
#include "upcase_table.inc"
};

}  // namespace

bool IsValidName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  for (char16_t unit : name) {
    if (unit == u'/' || unit == u'\\' || unit == u':' || unit == u'!') return false;
  }
  return true;
}

char16_t UpperCaseUnit(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 0x20) : unit;
  // The last run whose first unit is at or below unit.
  const UpcaseRun* end = std::end(kUpcaseRuns);
  const UpcaseRun* it = std::upper_bound(std::begin(kUpcaseRuns), end, unit,
                                         [](char16_t u, const UpcaseRun& r) { return u < r.first; });
  if (it == std::begin(kUpcaseRuns)) return unit;
  const UpcaseRun& run = *(it - 1);
  if (unit > run.last || (unit - run.first) % run.step != 0) return unit;
  return static_cast<char16_t>(unit + run.delta);
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t ua = UpperCaseUnit(a[i]);
    char16_t ub = UpperCaseUnit(b[i]);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return 0;
}

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Utf16ToUtf8(std::u16string_view text, bool* exact) {
  std::string out;
  if (exact != nullptr) *exact = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
      if (exact != nullptr) *exact = false;
    }
    AppendUtf8(&out, cp);
  }
  return out;
}

}  // namespace cfb

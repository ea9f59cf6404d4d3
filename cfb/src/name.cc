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
  // Added modulo 0x10000, so a downward shift is a large value: 0xE9 + 0xFFE0 wraps to 0xC9.
  uint16_t delta;
};

// Must ascend by first without overlapping, since UpperCaseUnit examines a single run for each
// unit.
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
  const UpcaseRun* it =
      std::upper_bound(std::begin(kUpcaseRuns), end, unit, [](char16_t u, const UpcaseRun& r) { return u < r.first; });
  if (it == std::begin(kUpcaseRuns)) return unit;
  const UpcaseRun& run = *(it - 1);
  if (unit > run.last || (unit - run.first) % run.step != 0) return unit;
  return static_cast<char16_t>(unit + run.delta);
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  // Length decides before any letter, so "Z" sorts before "AA"; equal lengths also let the loop
  // index b by a's size.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t ua = UpperCaseUnit(a[i]);
    char16_t ub = UpperCaseUnit(b[i]);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return 0;
}

// Does not check cp: the caller keeps out surrogates and values above 0x10FFFF. U+20AC becomes E2
// 82 AC.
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

namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // + an ill-formed byte (0x80..0xFF)

// The code point of the well-formed UTF-8 sequence at text[i], and its length in *length; 0 when
// the sequence there is ill-formed (its lead byte is then escaped on its own).
char32_t DecodeUtf8At(std::string_view text, size_t i, size_t* length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(i);
  size_t need = 0;
  char32_t cp = 0;
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size() || byte(i + k) < low || byte(i + k) > high) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
    // Only the second byte has a range narrowed by the lead; later ones may be any continuation
    // byte.
    low = 0x80;
    high = 0xBF;
  }
  *length = need + 1;
  return cp;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text, bool* exact) {
  std::u16string out;
  if (exact != nullptr) *exact = true;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t length = 0;
    const char32_t cp = DecodeUtf8At(text, i, &length);
    // Zero cannot mean U+0000 here, as bytes below 0x80 were taken above. Just one byte is
    // consumed, so E2 82 41 gives DCE2 DC82 0041.
    if (cp == 0) {
      out.push_back(static_cast<char16_t>(kEscapeBase + lead));
      if (exact != nullptr) *exact = false;
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text, bool* exact) {
  std::string out;
  bool replaced = false;
  // Escapes alone may still be exact; the round trip decides. DCC3 DCA9 writes C3 A9, which reads
  // back as 00E9, so that is not exact.
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Pairs come first and consume both units, or a low half in 0xDC80..0xDCFF would be taken for
    // an escaped byte.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
      out.push_back(static_cast<char>(cp - kEscapeBase));
      escaped = true;
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
      replaced = true;
    }
    AppendUtf8(&out, cp);
  }
  // Escaped bytes that happen to form a well-formed sequence together read back as another name.
  if (exact != nullptr) *exact = !replaced && (!escaped || Utf8ToUtf16(out) == text);
  return out;
}

std::string PrintableName(std::u16string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t run = 0;  // start of the units not yet written, which Utf16ToUtf8 gives as they are
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;  // a pair: one code point
      continue;
    }
    const bool lone = unit >= 0xD800 && unit <= 0xDFFF;
    if (!lone && unit >= 0x20 && unit != 0x7F) continue;
    out += Utf16ToUtf8(name.substr(run, i - run));
    if (lone) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
    } else {
      // The unit is below 0x20 or is 0x7F, so two digits suffice.
      out += "\\x";
      out += kHex[unit >> 4];
      out += kHex[unit & 0xF];
    }
    run = i + 1;
  }
  return out + Utf16ToUtf8(name.substr(run));
}

}  // namespace cfb

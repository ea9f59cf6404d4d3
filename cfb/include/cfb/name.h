// Element names: validity and the format's order (shorter names first, then unit by unit after
// upper-casing each UTF-16 unit with the frozen simple upper-case table).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cfb {

inline constexpr size_t kMaxNameUnits = 31;

// True for 1 to 31 units with none of '/', '\\', ':' and '!'.
bool IsValidName(std::u16string_view name);

// The simple upper-case mapping of one UTF-16 unit (surrogates map to themselves).
char16_t UpperCaseUnit(char16_t unit);

// <0, 0 or >0: the order of element names in a storage's tree. 0 means the same element.
int CompareNames(std::u16string_view a, std::u16string_view b);

// Names (and paths) as UTF-8, for file systems and people: a surrogate that is not half of a pair
// becomes U+FFFD, and *exact, when given, says whether none had to.
std::string Utf16ToUtf8(std::u16string_view text, bool* exact = nullptr);
// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string* out, char32_t cp);

}  // namespace cfb

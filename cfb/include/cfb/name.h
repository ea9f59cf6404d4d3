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

// Narrow names (UTF-8) and element names (UTF-16), one to one for every narrow name. Each byte of
// an ill-formed UTF-8 sequence becomes a unit of its own that no well-formed text gives, the lone
// surrogate U+DC00 + byte (U+DC80..U+DCFF), and *exact, when given, says whether none had to.
std::u16string Utf8ToUtf16(std::string_view text, bool* exact = nullptr);
// The reverse: such a lone surrogate gives its byte back; any other lone surrogate, which no
// narrow name gives, becomes U+FFFD. *exact, when given, says whether Utf8ToUtf16 of the result
// is text again, that is, whether a narrow name names it.
std::string Utf16ToUtf8(std::u16string_view text, bool* exact = nullptr);
// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string* out, char32_t cp);
// A name for a message: always valid UTF-8. Lone surrogates (also the escapes Utf8ToUtf16 makes)
// show as \uDC80, control characters as \x1F; everything else as Utf16ToUtf8 gives it.
std::string PrintableName(std::u16string_view name);

}  // namespace cfb

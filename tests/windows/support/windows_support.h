// What the Windows tests share: which structured storage is below the library, whether wine runs
// the program, and conversions between UTF-16 and the ANSI code page.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace persist_test {

// True when the program runs under wine rather than on Windows.
inline bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// True when the library's structured storage is ole32's (the windows-ole32 build); false on our
// engine (windows-cfb).
constexpr bool onOle32() {
#if defined(PERSIST_TEST_STORAGE_CFB)
  return false;
#else
  return true;
#endif
}

// Where the storage service is wine's ole32, whose known deviations from Windows are no truth to
// test against.
inline bool onWineOle32() { return onOle32() && underWine(); }

// text in the ANSI code page, or nothing when one of its characters has no exact form there.
inline std::optional<std::string> toAnsi(const std::u16string& text) {
  if (text.empty()) return std::string();
  const std::wstring units(text.begin(), text.end());
  const wchar_t* wide = units.c_str();
  BOOL lossy = FALSE;
  const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, nullptr, 0, nullptr, &lossy);
  if (bytes <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, out.data(), bytes, nullptr, &lossy);
  out.pop_back();
  return out;
}

}  // namespace persist_test

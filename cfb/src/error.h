// Inside the engine, failures travel as exceptions; every public entry point turns them back into
// a Status (compound_file.cc), so none crosses the engine's boundary.
#pragma once

#include <string>
#include <string_view>

#include "cfb/status.h"

namespace cfb::internal {

struct Error {
  Status status;
};

[[noreturn]] inline void Throw(Code code, std::string message) {
  throw Error{Status(code, std::move(message))};
}
[[noreturn]] inline void Corrupt(std::string message) { Throw(Code::kCorrupt, std::move(message)); }
inline void Check(const Status& s) {
  if (!s.ok()) throw Error{s};
}

// An element name for a message.
inline std::string Narrow(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace cfb::internal

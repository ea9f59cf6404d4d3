// Inside the engine, failures travel as exceptions; every public entry point turns them back into
// a Status (compound_file.cc), so none crosses the engine's boundary.
#pragma once

#include <string>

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

}  // namespace cfb::internal

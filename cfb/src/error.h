// Inside the engine, failures travel as exceptions; every public entry point turns them back into
// a Status (compound_file.cc), so none crosses the engine's boundary. The throw site says what
// the failure leaves of the transaction in progress (Error::Effect); Engine::Run acts on that.
#pragma once

#include <string>
#include <string_view>

#include "cfb/name.h"
#include "cfb/status.h"

namespace cfb::internal {

struct Error {
  enum class Effect {
    kIntact,    // refused before anything changed: the transaction goes on as it was
    kRollBack,  // failed midway, so a change may be half made: the transaction is rolled back
    kStop,      // the file breaks the format: rolled back, and the object takes no more changes
  };
  Status status;
  Effect effect;
};

// A call refused before it changed anything: an argument the format refuses, no such element, a
// file that may not change, a handle whose element is gone.
[[noreturn]] inline void Refuse(Code code, std::string message) {
  throw Error{Status(code, std::move(message)), Error::Effect::kIntact};
}
// A failure that may come after part of a change was made.
[[noreturn]] inline void Throw(Code code, std::string message) {
  throw Error{Status(code, std::move(message)), Error::Effect::kRollBack};
}
[[noreturn]] inline void Corrupt(std::string message) {
  throw Error{Status(Code::kCorrupt, std::move(message)), Error::Effect::kStop};
}
// The result of an Env or File call: a failure may come after part of a change was made.
inline void Check(const Status& s) {
  if (!s.ok()) throw Error{s, Error::Effect::kRollBack};
}

// An element name for a message: valid UTF-8, with lone surrogates and control characters shown
// as escapes.
inline std::string Narrow(std::u16string_view name) { return PrintableName(name); }

}  // namespace cfb::internal

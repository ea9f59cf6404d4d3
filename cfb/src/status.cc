/*
 * Turns status codes into fixed English phrases, and a whole status into one printable line built
 * on them.
 */
#include "cfb/status.h"

namespace cfb {

const char* CodeName(Code code) {
  switch (code) {
    case Code::kOk: return "ok";
    case Code::kNotFound: return "not found";
    case Code::kInvalidArgument: return "invalid argument";
    case Code::kCorrupt: return "corrupt";
    case Code::kNotCompoundFile: return "not a compound file";
    case Code::kIoError: return "I/O error";
    case Code::kNoSpace: return "no space";
    case Code::kBusy: return "busy";
    case Code::kAccessDenied: return "access denied";
    case Code::kReverted: return "reverted";
    case Code::kNoMemory: return "out of memory";
    case Code::kFailed: return "failed";
    case Code::kExists: return "exists";
  }
  // Reached only by a value with no case above, so the result is never null.
  return "unknown";
}

std::string Status::ToString() const {
  if (ok()) return "ok";
  std::string s = CodeName(code_);
  // kNotFound with message "a" gives "not found: a"; without one, no colon trails.
  if (!message_.empty()) s += ": " + message_;
  return s;
}

}  // namespace cfb

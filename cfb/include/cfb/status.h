// Result of an engine call: a code and, on failure, a message that names what went wrong.
#pragma once

#include <string>
#include <utility>

namespace cfb {

enum class Code {
  kOk = 0,
  kNotFound,         // no element of that name, or no such file
  kInvalidArgument,  // a name the format refuses, an offset past the limits, a wrong element type
  kCorrupt,          // the file breaks the format in a way that puts data at risk
  kNotCompoundFile,  // the file does not start with a compound-file header
  kIoError,          // the operating system reported an error
  kNoSpace,          // the disk is full, or the file would pass the format's size limit
  kBusy,             // the file is open elsewhere (another engine object, thread or process)
  kAccessDenied,     // the file may not be written, or names a directory
  kReverted,         // the handle's element was destroyed, replaced, or rolled back
  kNoMemory,         // an allocation failed
  kFailed,           // the engine object refuses further changes after an earlier failure
  kExists,           // a file to be made anew is there already
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }
  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // "corrupt: FAT chain of stream 'vcard' loops", or "ok".
  std::string ToString() const;
  // Marks a result that is deliberately not acted on (Status is [[nodiscard]]); the call site
  // says why, e.g. best-effort cleanup after a failure that is already reported.
  void IgnoreError() const {}

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

const char* CodeName(Code code);

}  // namespace cfb

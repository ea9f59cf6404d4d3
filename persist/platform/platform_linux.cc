// The Linux side of the platform seam: structured storage on the cfb engine, std::recursive_mutex
// for the per-file locks, UTF-8 as the narrow code page.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "persist/platform/platform.h"
#include "cfb/name.h"
#include "persist/platform/storage_on_engine.h"

namespace persist::platform {

namespace {

// Backslashes separate directories, as they do in the paths the factory builds.
std::string fileSystemPath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

// The file-system path of a UTF-16 path: UTF-8, backslashes turned into slashes.
std::string engine::filePath(const WideChar* wide) { return fileSystemPath(cfb::Utf16ToUtf8(wide)); }

std::u16string engine::elementName(const WideChar* name) { return std::u16string(name); }

struct RecursiveLock {
  std::recursive_mutex mutex;
};

bool pathExists(const char* path) { return engine::currentEnv()->Exists(fileSystemPath(path)); }

RecursiveLock* createRecursiveLock() { return new (std::nothrow) RecursiveLock; }

void destroyRecursiveLock(RecursiveLock* lock) { delete lock; }

void enterLock(RecursiveLock* lock) { lock->mutex.lock(); }

void leaveLock(RecursiveLock* lock) { lock->mutex.unlock(); }

std::uint64_t currentProcess() { return static_cast<std::uint64_t>(::getpid()); }

// UTF-8 to UTF-16 by the engine's conversion, which gives each byte of an ill-formed sequence a
// unit of its own: distinct narrow names never meet in one element. One unit per byte at most.
WideName::WideName(const char* narrow) {
  const std::u16string wide = cfb::Utf8ToUtf16(narrow);
  units_.reset(new WideChar[wide.size() + 1]);
  std::copy(wide.begin(), wide.end(), units_.get());
  units_[wide.size()] = 0;
}

}  // namespace persist::platform

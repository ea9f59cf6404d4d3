// The Linux side of the platform seam: structured storage on the cfb engine, std::recursive_mutex
// for the per-file locks, UTF-8 as the narrow code page.
#include <cstring>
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

// UTF-8 to UTF-16. An ill-formed sequence becomes one U+FFFD per maximal subpart (a lead byte with
// the continuation bytes that could still have completed it), the practice Unicode recommends.
WideName::WideName(const char* narrow) {
  const std::size_t length = std::strlen(narrow);
  units_.reset(new WideChar[length + 1]);
  units_[0] = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(narrow);
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < length) {
    const unsigned lead = in[i];
    if (lead < 0x80) {
      units_[out++] = static_cast<WideChar>(lead);
      ++i;
      continue;
    }
    int needed = 0;
    char32_t cp = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      units_[out++] = 0xFFFD;
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    int taken = 0;
    while (taken < needed && next < length && in[next] >= low && in[next] <= high) {
      cp = (cp << 6) | (in[next] & 0x3F);
      low = 0x80;
      high = 0xBF;
      ++taken;
      ++next;
    }
    i = next;
    if (taken < needed) {
      units_[out++] = 0xFFFD;
    } else if (cp >= 0x10000) {
      units_[out++] = static_cast<WideChar>(0xD800 + ((cp - 0x10000) >> 10));
      units_[out++] = static_cast<WideChar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units_[out++] = static_cast<WideChar>(cp);
    }
  }
  units_[out] = 0;
}

}  // namespace persist::platform

// What the shared test sources take from POSIX and the C runtime of Windows lacks or names
// differently. Included ahead of every test source of the Windows build (-include).
#pragma once

#if defined(_WIN32) && defined(__cplusplus)

#include <direct.h>
#include <errno.h>
#include <io.h>  // chmod: a mode without a write bit makes the file read-only

#include <atomic>
#include <cstring>
#include <random>

// Replaces the trailing XXXXXX of tmpl with random characters and makes that directory.
inline char* mkdtemp(char* tmpl) {
  const std::size_t length = std::strlen(tmpl);
  if (length < 6 || std::strcmp(tmpl + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  std::mt19937 random(device() ^ counter.fetch_add(1));
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = length - 6; i < length; ++i) tmpl[i] = kLetters[random() % 36];
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

#endif

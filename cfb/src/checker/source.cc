/*
 * Reads from memory or from a File, with zeros for what lies past the end.
 */
#include "checker/source.h"

#include <algorithm>
#include <cstring>

namespace cfb::checker {

bool MemorySource::Read(uint64_t offset, uint8_t* buf, size_t n) {
  // The comparison comes first because size_ - offset would wrap for an offset past the end.
  size_t have = offset < size_ ? std::min(n, static_cast<size_t>(size_ - offset)) : 0;
  if (have > 0) memcpy(buf, data_ + offset, have);
  memset(buf + have, 0, n - have);
  return true;
}

bool FileSource::Read(uint64_t offset, uint8_t* buf, size_t n) {
  size_t done = 0;
  // A short read is continued. An error stays in status_, so later calls read nothing and return
  // false.
  while (done < n && status_.ok()) {
    size_t got = 0;
    status_ = file_->ReadAt(offset + done, buf + done, n - done, &got);
    if (got == 0) break;
    done += got;
  }
  memset(buf + done, 0, n - done);
  return status_.ok();
}

}  // namespace cfb::checker

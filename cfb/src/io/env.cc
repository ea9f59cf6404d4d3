/*
 * Default versions of File and Env operations, built only on the more basic calls, for platforms
 * that have nothing better; a platform class can override them and still fall back on them.
 */
#include "cfb/env.h"

#include <algorithm>
#include <vector>

namespace cfb {

Status File::ZeroRange(uint64_t offset, uint64_t n) {
  // One buffer of at most 1 MiB serves every write: 2.5 MiB goes out as 1, 1 and 0.5.
  const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(n, uint64_t(1) << 20)), 0);
  for (uint64_t done = 0; done < n;) {
    const size_t k = size_t(std::min<uint64_t>(zeros.size(), n - done));
    Status s = WriteAt(offset + done, zeros.data(), k);
    if (!s.ok()) return s;
    done += k;
  }
  return Status::Ok();
}

Status Env::CreateWith(const std::string& path, const void* image, size_t n, bool sync, std::unique_ptr<File>* out) {
  std::unique_ptr<File> file;
  Status s = Open(path, OpenMode::kCreate, &file);
  if (s.ok()) s = file->Truncate(0);
  if (s.ok()) s = file->WriteAt(0, image, n);
  if (s.ok() && sync) s = file->Sync();
  // The caller gets the file only once every step has succeeded.
  if (s.ok()) *out = std::move(file);
  return s;
}

Status Env::CreateNewWith(const std::string& path, const void* image, size_t n, bool sync, std::unique_ptr<File>* out) {
  if (Exists(path)) return Status(Code::kExists, "create '" + path + "': a file is there already");
  return CreateWith(path, image, n, sync, out);
}

}  // namespace cfb

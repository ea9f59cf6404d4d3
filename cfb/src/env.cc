/*
 * Creates or empties a file and fills it with an image, handing it over through out only when
 * every step succeeded.
 */
#include "cfb/env.h"

namespace cfb {

Status Env::CreateWith(const std::string& path, const void* image, size_t n, bool sync,
                       std::unique_ptr<File>* out) {
  std::unique_ptr<File> file;
  Status s = Open(path, OpenMode::kCreate, &file);
  if (s.ok()) s = file->Truncate(0);
  if (s.ok()) s = file->WriteAt(0, image, n);
  if (s.ok() && sync) s = file->Sync();
  if (s.ok()) *out = std::move(file);
  return s;
}

}  // namespace cfb

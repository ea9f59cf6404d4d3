#include "cfb/env.h"

namespace cfb {

Status Env::CreateWith(const std::string& path, const void* image, size_t n, bool sync, std::unique_ptr<File>* out) {
  std::unique_ptr<File> file;
  Status s = Open(path, OpenMode::kCreate, &file);
  if (s.ok()) s = file->Truncate(0);
  if (s.ok()) s = file->WriteAt(0, image, n);
  if (s.ok() && sync) s = file->Sync();
  if (s.ok()) *out = std::move(file);
  return s;
}

Status Env::CreateNewWith(const std::string& path, const void* image, size_t n, bool sync, std::unique_ptr<File>* out) {
  if (Exists(path)) return Status(Code::kExists, "create '" + path + "': a file is there already");
  return CreateWith(path, image, n, sync, out);
}

}  // namespace cfb

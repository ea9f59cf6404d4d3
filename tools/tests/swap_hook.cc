// Preloaded into the tool by its tests (LD_PRELOAD): the first time the tool sets a mode or an
// owner, by path or by descriptor, every copy of compact or repair in SWAP_HOOK_DIR is replaced by
// a symbolic link to SWAP_HOOK_TARGET first, as a folder's owner racing the tool would. Whatever
// the tool then sets by path lands on the target; what it sets through its descriptor does not.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void SwapCopiesOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* dir = std::getenv("SWAP_HOOK_DIR");
  const char* target = std::getenv("SWAP_HOOK_TARGET");
  if (dir == nullptr || target == nullptr) return;
  DIR* listing = ::opendir(dir);
  if (listing == nullptr) return;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name.find(".compact-") == std::string::npos && name.find(".repair-") == std::string::npos) continue;
    const std::string path = std::string(dir) + "/" + name;
    const std::string link = path + ".link";
    if (::symlink(target, link.c_str()) == 0) ::rename(link.c_str(), path.c_str());
  }
  ::closedir(listing);
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int flock(int fd, int op) {
  static int calls = 0;
  const char* at = std::getenv("SWAP_LINK_AT");
  const char* to = std::getenv("SWAP_LINK_TO");
  const char* after = std::getenv("SWAP_LINK_AFTER");
  if (at != nullptr && to != nullptr && after != nullptr && ++calls == std::atoi(after)) {
    if (const char* move_to = std::getenv("SWAP_MOVE_TO")) ::rename(at, move_to);
    const std::string link = std::string(at) + ".link";
    if (::symlink(to, link.c_str()) == 0) ::rename(link.c_str(), at);
  }
  return Next<int (*)(int, int)>("flock")(fd, op);
}

int chmod(const char* path, mode_t mode) {
  SwapCopiesOnce();
  return Next<int (*)(const char*, mode_t)>("chmod")(path, mode);
}

int fchmod(int fd, mode_t mode) {
  SwapCopiesOnce();
  return Next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int chown(const char* path, uid_t uid, gid_t gid) {
  SwapCopiesOnce();
  return Next<int (*)(const char*, uid_t, gid_t)>("chown")(path, uid, gid);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  SwapCopiesOnce();
  return Next<int (*)(int, uid_t, gid_t)>("fchown")(fd, uid, gid);
}

}  // extern "C"

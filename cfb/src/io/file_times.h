// What a file's times tell another process (env.h, File::Stamp): the evidence a kept note is
// bound to, and when that evidence could hide a change.
#pragma once

#if !defined(_WIN32)

#include <sys/stat.h>

#include <ctime>
#include <string>

namespace cfb::internal {

// The user extended attribute that holds a file's note (File::ReadNote, File::WriteNote).
inline constexpr const char* kNoteAttribute = "user.cfb.claim";

// Device, inode, size and modification time: what any write by anyone changes, and what writing
// a note (which moves only the change time) leaves as it was.
inline std::string StampOf(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A change made now could leave the times as they are: whole seconds, changed within two.
inline bool TimesAreRacy(const struct stat& st) {
  if (st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0) return false;  // fine-grained times
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  return now.tv_sec - (st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec) < 2;
}

}  // namespace cfb::internal

#endif  // !_WIN32

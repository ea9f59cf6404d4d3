// The hidden copy that compact and repair build beside a file before renaming it over the file:
// DIR/.NAME.<tag>-XXXXXX. Its maker holds an open-file-description lock on it for as long as it
// lives, so a copy whose lock can be taken was left by a process that died (killed mid-way) and
// may be removed. The lock is a POSIX record lock, which does not meet the engine's flock locks.
// Each copy also carries a mark (the extended attribute user.persist.copy, naming its tag), so
// that a file someone else made under such a name is never taken for a copy of ours.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace persist_cli {

class TempCopy {
 public:
  // Creates and locks the copy beside target. Throws a CliError naming shown on failure.
  TempCopy(const std::filesystem::path& target, const std::string& tag, const std::string& shown);
  ~TempCopy();  // removes the copy unless kept, and closes it
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The copy's name as the user would spell it (beside shown).
  const std::string& shown() const { return shown_; }
  // True while path still names the file this object made: nobody removed or replaced it.
  bool StillOurs() const;
  // Gives the copy the mode and owner of the file it replaces, through its descriptor, so that
  // whatever is at its path meanwhile is not touched. A chown that is not ours to make (not run
  // as root) leaves the copy ours, as any new file would be.
  void TakeModeAndOwner(mode_t mode, uid_t uid, gid_t gid) const;
  void Keep() { kept_ = true; }

 private:
  int fd_ = -1;
  std::string path_, shown_;
  bool kept_ = false;
};

// Removes the copies of compact and repair beside target that no live process holds, and
// returns how many it removed. Leaves alone anything that is not a regular file of ours that
// carries the mark (on a file system without extended attributes, nothing is removed).
size_t RemoveStaleCopies(const std::filesystem::path& target);

}  // namespace persist_cli

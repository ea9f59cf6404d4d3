// The data folder of a command that changes records (put, rm, import), held through a
// descriptor. The library then reaches the folder's files through that descriptor
// (/proc/self/fd/N), so a folder renamed or replaced by a link meanwhile changes nothing, and
// the file at user.dat or qun.dat is taken only as a regular file of its own name: a symbolic
// link there (which whoever may write the folder can put) is refused, before the library opens
// the file and again once it holds it. Run as root, a folder or file that belongs to another user
// is refused too, unless the command was told to accept it: such a user could point it anywhere.
#pragma once

#include <string>

#include "common.h"
#include "files.h"

namespace persist_cli {

class HeldFolder {
 public:
  // Opens dir's folder; throws a CliError when it is missing, no folder, or (run as root) another
  // user's while allow_other_owner is false.
  HeldFolder(const DataDir& dir, bool allow_other_owner);

  // The folder as the library and the tool's own checks should name it: through the descriptor
  // where /proc shows it, as given otherwise. Messages still show the folder as spelled.
  const DataDir& dir() const { return pinned_; }

  // Before a store opens kind's file: a missing file passes; anything but a regular file (a
  // symbolic link above all) is refused, and so, run as root, is another user's file.
  void CheckFile(Kind kind) const;
  // While a store holds kind's file: throws unless the regular file at its name is one this
  // process has open (the store's), so that nothing is written into a file the name did not
  // lead to. A missing file passes: the store then has none, and its calls fail.
  void CheckHeld(Kind kind) const;

 private:
  DataDir pinned_;
  Fd fd_;
  bool allow_other_owner_;
};

}  // namespace persist_cli

// Tells whether anyone changed a file between two opens of it in this process, without asking
// for the file's times. Asking for them marks them seen, and the kernel then stamps the file's
// next change with a fine-grained time: the inode is dirtied, and the next fdatasync writes it
// too. An inotify watch on each file sees every change made through the kernel on a local file
// system instead: writes and truncations by any descriptor or process, changes of times, mode or
// links, renames and removal, and the close of anything opened for writing (which also ends a
// writer that wrote through a shared mapping).
//
// A file is joined when this process opens it and left when it closes it. Whatever happens to it
// while this process has it open counts as this process's own doing; when the last holder lets
// go, the file takes the seal that holder reserved. Any event after that clears the seal, so the
// next open finds it only when nothing at all happened to the file in between.
//
// Not seen, so that the caller goes by the file's times there: files on other file systems than
// the local ones listed in the source (a network file system's other clients, a FUSE server's
// own writes), a process whose watch could not be made, and writes through a shared mapping made
// while the mapping's owner keeps it, across both opens.
//
// The watch also keeps what a closing holder proved of the file for other processes (a note, see
// File::KeepNoteWhenLetGo), and writes it only when this process stops following the file: its
// watch is evicted, or the process ends (or the module is unloaded). Not at every close, because
// the note is bound to the file's times, and asking for them costs the next write an inode update.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <time.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cfb::internal {

class FileWatch {
 public:
  // The process's watch, made on first use.
  static FileWatch& Instance();

  // Starts holding the open file fd (dev, ino), watching it unless it is watched already. False
  // when this file cannot be watched so that every writer is seen: then nothing is held. *wd
  // names the watch for Leave; *seal is the seal the last holder left, or 0 when anything
  // happened to the file since (or nobody sealed it).
  bool Join(int fd, dev_t dev, ino_t ino, int* wd, uint64_t* seal);

  // A seal given out once in this process's life.
  uint64_t Reserve();

  // A note a holder leaves to be written once the process stops following the file: the text is
  // before_stamp, the file's Stamp then (file_times.h) and after_stamp; path: where it was opened.
  struct Note {
    std::string path;
    std::string before_stamp, after_stamp;
  };

  // Stops holding the file joined as wd, after its descriptor is closed; seal: the one its holder
  // reserved for the next open, 0 for none. note: what the holder proved, to be written when the
  // file is let go; a holder that wrote (wrote) and leaves none takes back the one left before.
  void Leave(int wd, uint64_t seal, std::optional<Note>&& note, bool wrote);

  // What the end of the process does: writes the notes of the files no one here holds, and lets
  // their watches go. Also for tests and benchmarks that play a process's end.
  void LetGoAll();

  // Whether new files are watched at all (tests turn it off to reach the times).
  static void SetEnabled(bool enabled);
  static bool Enabled();

 private:
  struct WatchedFile {
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int holders = 0;    // this process's open files of it
    uint64_t seal = 0;  // 0: none, or something happened since
    uint64_t used = 0;  // when it was last left, for evicting the least recently used
    bool gone = false;  // the watch ended (the file was removed, or the watch taken off)
    bool lost = false;  // events were lost while it was held
    std::optional<Note> note;  // to write when the file is let go, while the seal holds
    struct timespec left {};   // when the holder that left the note let go of the file
  };

  FileWatch();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  bool Ready();   // the inotify descriptor, made when first needed
  void Drain();   // reads every queued event and clears the seals they concern
  WatchedFile* Find(int wd);
  bool MakeRoom();  // at most kMaxWatches watches; false when every one is held
  void WriteNote(WatchedFile& e) noexcept;  // of a file no one here holds, if nobody else changed it since
  void LetGo(std::vector<WatchedFile>::iterator it);  // writes its note, takes its watch off

  static constexpr size_t kMaxWatches = 16;

  std::mutex mu_;
  int fd_ = -1;
  bool failed_ = false;  // inotify could not be had: no watch is tried again
  uint64_t next_seal_ = 0;
  uint64_t clock_ = 0;
  std::vector<WatchedFile> entries_;
};

}  // namespace cfb::internal

#endif  // !_WIN32

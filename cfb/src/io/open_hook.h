// Test hooks of the POSIX Env.
#pragma once

#include <string>

namespace cfb {

#if !defined(_WIN32)
// A call made inside Open between opening a file and each try to lock it, where another process
// may rename a file over the path or remove it, or let go of its lock. Null removes it. Set it
// only while no other thread opens files.
void SetBeforeLockHookForTesting(void (*hook)(const std::string& path));
// Off: files opened from now on are not watched, and their identity goes by their times, as
// where no watch sees every writer. Set it only while no other thread opens files.
void SetFileWatchForTesting(bool on);
// What the end of the process does to the files it follows: the notes kept for them are written
// (File::KeepNoteWhenLetGo), and the watches of the files no one holds are let go.
void LetGoOfWatchedFilesForTesting();
#endif

}  // namespace cfb

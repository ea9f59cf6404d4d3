// Test hook of the POSIX Env: a call made inside Open between opening a file and locking it,
// where another process may rename a file over the path or remove it. Null removes it. Set it
// only while no other thread opens files.
#pragma once

#include <string>

namespace cfb {

#if !defined(_WIN32)
void SetBeforeLockHookForTesting(void (*hook)(const std::string& path));
#endif

}  // namespace cfb

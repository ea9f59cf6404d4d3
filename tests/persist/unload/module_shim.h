// Loading a shared library at run time and finding its names: dlopen and dlsym where there is a
// dynamic loader, LoadLibrary and GetProcAddress on Windows. Enough for the unload test.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace unload_shim {

#ifdef _WIN32
using Handle = HMODULE;

inline Handle Load(const char* file) { return LoadLibraryA(file); }
inline void* Symbol(Handle handle, const char* name) { return reinterpret_cast<void*>(GetProcAddress(handle, name)); }
inline bool Unload(Handle handle) { return FreeLibrary(handle) != FALSE; }
// Whether the library is still in the process, without loading it.
inline bool StillLoaded(const char* file) { return GetModuleHandleA(file) != nullptr; }
inline std::string LastError() { return "error " + std::to_string(GetLastError()); }
#else
using Handle = void*;

inline Handle Load(const char* file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }
inline void* Symbol(Handle handle, const char* name) { return dlsym(handle, name); }
inline bool Unload(Handle handle) { return dlclose(handle) == 0; }
inline bool StillLoaded(const char* file) {
  void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}
inline std::string LastError() {
  const char* error = dlerror();
  return error != nullptr ? error : "no error";
}
#endif

}  // namespace unload_shim

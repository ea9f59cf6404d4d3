// Marks the declarations that the library exports. Everything else in libpersist is built with
// hidden visibility, so the factory class is the whole of the library's dynamic interface. On
// Windows the class is exported from persist.dll and imported by its hosts; PERSIST_STATIC is for
// programs that link the library's objects instead of the DLL.
#pragma once

#if defined(_WIN32) && defined(PERSIST_STATIC)
#define PERSIST_EXPORT
#elif defined(_WIN32)
#if defined(PERSIST_BUILDING_LIBRARY)
#define PERSIST_EXPORT __declspec(dllexport)
#else
#define PERSIST_EXPORT __declspec(dllimport)
#endif
#else
#define PERSIST_EXPORT __attribute__((visibility("default")))
#endif

// Marks the declarations that the library exports. Everything else in libpersist is built with
// hidden visibility, so the factory class is the whole of the library's dynamic interface.
#pragma once

#if defined(_WIN32)
#  if defined(PERSIST_BUILDING_LIBRARY)
#    define PERSIST_EXPORT __declspec(dllexport)
#  else
#    define PERSIST_EXPORT __declspec(dllimport)
#  endif
#else
#  define PERSIST_EXPORT __attribute__((visibility("default")))
#endif

# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads compilers, which
# std::thread and std::mutex need). Programs and the library link the compiler's runtime
# statically, so they run under wine, or on Windows, without any DLL beside them but persist.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PERSIST_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PERSIST_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PERSIST_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PERSIST_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PERSIST_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (CLI11) are found where the build machine keeps them.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine: gtest_discover_tests and add_test go through it.
find_program(PERSIST_WINE wine)
if(PERSIST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PERSIST_WINE})
endif()

# For the windows-* presets: enables testing for the whole build tree, right after
# project(persist) (CMAKE_PROJECT_persist_INCLUDE), so that ctest finds the Windows test suites
# and the interop tests (tests/windows), which persist/CMakeLists.txt adds once the library's
# targets exist.
option(PERSIST_BUILD_WINDOWS_TESTS "Build the Windows test suites or the Linux side of the interop tests" ON)
if(PERSIST_BUILD_WINDOWS_TESTS)
  enable_testing()
endif()

# The Windows build of the benchmarks is windows_bench alone (bench/CMakeLists.txt), which needs
# nothing beyond the cross compiler, so a Windows build has it unless told otherwise.
if(WIN32 AND NOT DEFINED PERSIST_BUILD_BENCH)
  set(PERSIST_BUILD_BENCH ON CACHE BOOL "Build the benchmarks")
endif()

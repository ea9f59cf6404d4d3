# For the windows-* presets: enables testing for the whole build tree, right after
# project(persist) (CMAKE_PROJECT_persist_INCLUDE), so that ctest finds the Windows test suites
# and the interop tests (tests/windows), which persist/CMakeLists.txt adds once the library's
# targets exist.
option(PERSIST_BUILD_WINDOWS_TESTS "Build the Windows test suites or the Linux side of the interop tests" ON)
if(PERSIST_BUILD_WINDOWS_TESTS)
  enable_testing()
endif()

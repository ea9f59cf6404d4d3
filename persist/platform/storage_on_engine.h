// Structured storage on the cfb engine: the seam's storage operations (platform.h) for Linux and
// for the Windows build on the engine. The platform's own file gives the two conversions below
// and everything that is not structured storage.
#pragma once

#include <string>

#include "cfb/env.h"
#include "persist/platform/platform.h"

namespace persist::platform::engine {

// The Env a test chose (linux_test_env.h), or null.
cfb::Env* testEnv();
// The Env the stores use: the test's, or the engine's default.
cfb::Env* currentEnv();

// Given by the platform's file: a path as the Env names it, and a name as the engine takes it.
std::string filePath(const WideChar* path);
std::u16string elementName(const WideChar* name);

}  // namespace persist::platform::engine

// Test hook of the Linux side of the platform seam: the Env through which every file is tested,
// opened and created. Hidden like the rest of the library; only tests linked against the
// library's objects can call it.
#pragma once

namespace cfb {
class Env;
}

namespace persist::platform {

// Sends every later file operation through env; null goes back to cfb::Env::Default(). Call it
// only while no store exists.
void useEnvForTesting(cfb::Env* env);

// Calls hook each time a store is about to create its file, having found none at its path: after
// the existence test, before the create. Null removes it. Call it only while no store exists.
void onCreateForTesting(void (*hook)());

}  // namespace persist::platform

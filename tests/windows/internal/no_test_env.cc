// On ole32 there is no engine whose files a test could redirect; the shared internal tests still
// name the hook, and their tests that use it are left out of this build.
#include "persist/platform/linux_test_env.h"

namespace persist::platform {

void useEnvForTesting(cfb::Env* /*env*/) {}
void onCreateForTesting(void (* /*hook*/)()) {}

}  // namespace persist::platform

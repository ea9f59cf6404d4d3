// For the forked children of the reliability tests. A child that hangs (on a lock it never gets,
// say) would keep the test's pipes open, and ctest waits on them past any timeout: each child
// first arms an alarm, so that a hang ends it, and fails its test, within seconds.
#pragma once

#include <unistd.h>

namespace reliability {

// Far above what any child here lives when all is well (a fraction of a second), sanitizers
// included.
inline constexpr unsigned kForkedChildSeconds = 20;

// Called first in a forked child: SIGALRM ends it after kForkedChildSeconds.
inline void EndForkedChildInTime() { ::alarm(kForkedChildSeconds); }

}  // namespace reliability

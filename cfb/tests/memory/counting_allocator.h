// Replaces the global operator new and delete of the program that links it, counting the bytes
// allocated and not yet freed, and the most of them at once since the last reset.
#pragma once

#include <cstddef>

namespace cfbtest {

// Bytes live now.
std::size_t LiveBytes();
// The most bytes live at once since the last call (which starts the count at the live bytes).
std::size_t ResetPeak();
std::size_t PeakBytes();

}  // namespace cfbtest

// Why a write through the library failed, as far as the folder and the file tell afterwards: the
// library answers only -1, and the user needs to know whether to free space, fix permissions or
// split the data.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

namespace persist_cli {

// The cause of a failed write of record_size bytes into the kind's file of dir ("no space left on
// the device (12 KiB free)", "permission denied: ...", "the format's 2 GB limit ..."), or empty
// when none of them is seen. Asked once the store has let the file go.
std::string WriteFailureCause(const DataDir& dir, Kind kind, uint64_t record_size);

}  // namespace persist_cli

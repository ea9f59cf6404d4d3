// Shared by the fuzz targets: failure reports, a live-heap meter, a bounded walk of a whole
// compound file through the public API, and an Env that gives in-memory files an identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "cfb/status.h"

namespace fuzz {

// Reports a fault of the engine (or of the checker) and aborts, so that libFuzzer keeps the input
// and the replay test fails.
[[noreturn]] void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Narrow text of a UTF-16 name, for reports (non-ASCII units as \uXXXX).
std::string Narrow(std::u16string_view name);

uint64_t Hash(const uint8_t* data, size_t n, uint64_t seed = 14695981039346656037ull);

// Live heap bytes of the process, counted through the sanitizer allocator's hooks, or, without
// one, through replaced global operators new and delete. Peak() is the highest Live() since the
// last ResetPeak(). Active() is false where neither way is available (the checks are then skipped).
namespace meter {
bool Active();
int64_t Live();
int64_t Peak();
void ResetPeak();
// From now on, an allocation that brings Live() above baseline + budget is a fault, reported
// at once with the allocation's stack, before the memory is touched.
void SetLimit(int64_t baseline, uint64_t budget, const char* what);
void ClearLimit();
}  // namespace meter

// Fails when the heap grew by more than `budget` bytes above `baseline` at any moment since the
// last meter::ResetPeak().
void CheckMemory(int64_t baseline, uint64_t budget, const char* what);

// The bound on memory a hostile file may cost: twice the input's size plus 64 MiB.
inline uint64_t MemoryBudget(uint64_t input_bytes) { return 2 * input_bytes + (uint64_t{64} << 20); }

struct WalkOptions {
  // The file is sound (the checker found nothing): every call must succeed, List must give names
  // in the format's order, and every listed child must open by its name with the listed size.
  bool strict = false;
  // More elements than this means the engine walked a cycle as if it were a tree.
  uint64_t max_entries = 0;
  // A stream that yields more bytes than this reads data the file does not hold.
  uint64_t max_stream_bytes = 0;
  // Read sizes: each stream is read whole twice, in chunks of these two sizes, and the two reads
  // must agree.
  size_t chunk_a = 4096;
  size_t chunk_b = 509;
};

struct WalkStats {
  uint64_t entries = 0, storages = 0, streams = 0, bytes = 0, errors = 0;
  cfb::Status first_error;
};

// Walks every element below `root` (iteratively, so a deep tree cannot exhaust the stack): List,
// OpenStorage, OpenStream, Stat, Size and ReadAt of every stream. Errors are counted and the walk
// goes on with the next element, unless options.strict, where any error is a fault.
WalkStats Walk(cfb::Storage root, const WalkOptions& options);

// An Env over another (a MemEnv, or a FaultEnv over one) whose files report an identity (env.h)
// that changes with every write or truncation through this Env, so that the engine's reuse of
// what it learned at an earlier open is exercised. Each instance gets its own prefix: identities
// never match across inputs.
class IdentityEnv : public cfb::Env {
 public:
  explicit IdentityEnv(cfb::Env* base);
  cfb::Status Open(const std::string& path, cfb::OpenMode mode, std::unique_ptr<cfb::File>* out) override;
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  // Marks a file as changed behind the engine's back (after MemEnv::SetContents).
  void Touch(const std::string& path) { ++versions_[path]; }

 private:
  friend class IdentityFile;
  cfb::Env* base_;
  std::string prefix_;
  std::map<std::string, uint64_t> versions_;
};

}  // namespace fuzz

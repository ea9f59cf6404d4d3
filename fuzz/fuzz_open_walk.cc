// Fuzz target: arbitrary bytes as a compound file.
//
// The checker walks the bytes; then the engine opens them read-only from an in-memory file and the
// whole tree is walked through the public API (List, OpenStorage, OpenStream, Stat, Size, ReadAt of
// every stream, twice, in chunks of different sizes). Faults, besides sanitizer reports, leaks and
// slow inputs:
//   - the heap grows by more than twice the input's size plus 64 MiB;
//   - the walk meets more elements than the file can hold, or a stream yields more bytes;
//   - reads that contradict the API (short reads without an error, data past the size, sizes that
//     differ between List, Stat and Size, two reads of a stream that differ);
//   - a file the checker finds sound fails to open, to list or to read, lists out of order, or
//     shows other numbers of storages and streams than the checker found;
//   - a read-only open accepts a change, or its Commit() returns other than access denied;
//   - the red-black rules hide a problem the lenient checker finds;
//   - the file changes, though it was opened read-only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/mem_env.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t baseline = fuzz::meter::Live();
  fuzz::meter::ResetPeak();
  const uint64_t budget = fuzz::MemoryBudget(size);
  fuzz::meter::SetLimit(baseline, budget, "fuzz_open_walk");

  cfb::CheckOptions lenient;
  lenient.require_red_black = false;
  const cfb::CheckReport report = cfb::CheckBytes(data, size, lenient);
  const bool sound = report.ok();
  {
    // The red-black rules only add problems: what the lenient walk finds, the strict one finds too.
    cfb::CheckOptions strict;
    strict.require_red_black = true;
    const cfb::CheckReport strict_report = cfb::CheckBytes(data, size, strict);
    if (!sound && strict_report.ok())
      fuzz::Fail("checker: the red-black rules hide %zu problems", report.problems.size());
  }
  fuzz::CheckMemory(baseline, budget, "checker");

  const std::string path = "/input.cfb";
  cfb::MemEnv env;
  env.SetContents(path, std::vector<uint8_t>(data, data + size));

  // Vary what the input cannot say itself: a sector cache at its smallest or at its default.
  const uint64_t h = fuzz::Hash(data, size < 64 ? size : 64);
  cfb::Options options;
  options.cache_bytes = (h & 1) ? size_t{0} : size_t{4} << 20;

  fuzz::WalkOptions walk;
  walk.strict = sound;
  walk.max_entries = size / 128 + 1;
  walk.max_stream_bytes = uint64_t{size} + 4096;
  const size_t chunks[] = {64, 512, 4096, 4097, 65536};
  walk.chunk_a = chunks[(h >> 1) % 5];
  walk.chunk_b = (h & 2) ? 509 : 3 * 4096 + 7;

  {
    std::unique_ptr<cfb::CompoundFile> file;
    cfb::Status s = cfb::CompoundFile::Open(&env, path, cfb::OpenMode::kReadOnly, options, &file);
    if (s.ok() != (file != nullptr))
      fuzz::Fail("Open returns %s with %s file", s.ToString().c_str(), file ? "a" : "no");
    if (!s.ok() && sound) fuzz::Fail("sound file: Open fails: %s", s.ToString().c_str());
    if (s.ok()) {
      if (file->major_version() != 3 && file->major_version() != 4)
        fuzz::Fail("opened a file of major version %u", file->major_version());
      const fuzz::WalkStats seen = fuzz::Walk(file->Root(), walk);
      // The checker's walk and the engine's must meet the same elements (the root is a storage).
      if (sound && (seen.storages + 1 != report.storages || seen.streams != report.streams)) {
        fuzz::Fail("sound file: the engine shows %llu storages and %llu streams, the checker %llu and %llu",
                   static_cast<unsigned long long>(seen.storages + 1), static_cast<unsigned long long>(seen.streams),
                   static_cast<unsigned long long>(report.storages), static_cast<unsigned long long>(report.streams));
      }
      // A read-only object refuses every change.
      cfb::Storage root = file->Root();
      cfb::Stream st;
      s = root.CreateStream(u"fuzz", &st);
      if (s.ok()) fuzz::Fail("CreateStream succeeds on a file opened read-only");
      if (file->HasChanges()) fuzz::Fail("a read-only object has changes");
      s = file->Commit();
      if (s.code() != cfb::Code::kAccessDenied)
        fuzz::Fail("Commit on a file opened read-only returns %s", s.ToString().c_str());
    }
  }
  fuzz::CheckMemory(baseline, budget, "open and walk");

  const std::vector<uint8_t> after = env.Contents(path);
  if (after.size() != size || (size != 0 && std::memcmp(after.data(), data, size) != 0)) {
    fuzz::Fail("the file changed, though it was opened read-only");
  }
  fuzz::meter::ClearLimit();
  return 0;
}

// Fuzz target: the repair command's salvage reader over a sound file with a few fields changed.
//
// Input: [n, 1 byte][n changes of 8 bytes][image, the rest]. A change is an offset (3 bytes,
// little-endian), a width (1 byte: 1, 2 or 4 bytes written; 0 cuts the image at the offset) and a
// value (4 bytes). Inputs whose image the checker does not call sound are skipped: the oracle
// (repair_oracle.h) judges a damage against the sound file, from the raw bytes alone.
//
// After the salvage: every stream the damage left alone is kept at its path with its bytes; no
// kept stream holds bytes other than its own at its path (its data as changed counts as its own
// when nothing else it depends on changed); when the salvage says it found the
// whole directory, every entry the damage left alone is listed, kept or lost. Any image: no
// crash, no sanitizer report, memory within the bound the other targets keep.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/name.h"
#include "cfb/testing/mem_env.h"
#include "common.h"
#include "fuzz_support.h"
#include "repair_oracle.h"
#include "salvage.h"

namespace {

using fuzz::Fail;

std::vector<uint8_t> Damage(const uint8_t* data, size_t size, const std::vector<uint8_t>& sound) {
  std::vector<uint8_t> out = sound;
  const size_t n = size > 0 ? data[0] : 0;
  for (size_t i = 0; i < n && 1 + 8 * (i + 1) <= size; ++i) {
    const uint8_t* c = data + 1 + 8 * i;
    const uint32_t offset = uint32_t(c[0] | c[1] << 8 | c[2] << 16);
    const uint8_t width = c[3] & 7;
    if (width == 0) {
      if (offset < out.size()) out.resize(offset);
      continue;
    }
    for (uint8_t k = 0; k < width && k < 4 && offset + k < out.size(); ++k) out[offset + k] = c[4 + k];
  }
  return out;
}

void Collect(const persist_cli::PackNode& node, const std::string& path,
             std::map<std::string, const persist_cli::PackNode*>* out) {
  for (const persist_cli::PackNode& kid : node.children) {
    const std::string p = path + "/" + cfb::Utf16ToUtf8(kid.name);
    if (kid.storage) {
      Collect(kid, p, out);
    } else {
      (*out)[p] = &kid;
    }
  }
}

std::vector<uint8_t> ReadAll(const persist_cli::PackNode& node) {
  std::vector<uint8_t> bytes(size_t(node.size));
  if (!bytes.empty()) node.read(0, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t n = size > 0 ? data[0] : 0;
  const size_t head = 1 + 8 * n;
  if (size < head + 512) return 0;
  const std::vector<uint8_t> sound(data + head, data + size);
  cfb::CheckOptions lenient;
  lenient.require_red_black = false;
  if (!cfb::CheckBytes(sound.data(), sound.size(), lenient).ok()) return 0;
  fuzz::RepairOracle oracle;
  if (!oracle.Read(sound)) return 0;
  const std::vector<uint8_t> damaged = Damage(data, size, sound);
  if (damaged == sound) return 0;
  const std::vector<const fuzz::RepairOracle::Stream*> keep = oracle.MustKeep(damaged);

  cfb::MemEnv env;
  env.SetContents("f", damaged);
  std::unique_ptr<cfb::File> file;
  if (!env.Open("f", cfb::OpenMode::kReadOnly, &file).ok()) Fail("the damaged image cannot be opened");
  const int64_t baseline = fuzz::meter::Live();
  fuzz::meter::ResetPeak();
  persist_cli::Salvage salvage;
  try {
    salvage = persist_cli::SalvageFile(file.get(), "f");
  } catch (const persist_cli::CliError& e) {
    if (!keep.empty()) Fail("salvage gave up (%s), though %zu streams are intact", e.what(), keep.size());
    return 0;
  }
  fuzz::CheckMemory(baseline, fuzz::MemoryBudget(damaged.size()), "salvage");

  std::map<std::string, const persist_cli::PackNode*> kept;
  Collect(salvage.root, "", &kept);
  std::map<std::string, const fuzz::RepairOracle::Stream*> own;
  for (const fuzz::RepairOracle::Stream& st : oracle.streams()) own[st.path] = &st;
  for (const fuzz::RepairOracle::Stream* st : keep) {
    auto it = kept.find(st->path);
    if (it == kept.end()) Fail("'%s' is intact but not kept", st->path.c_str());
    if (ReadAll(*it->second) != st->bytes) Fail("'%s' is intact but kept with other bytes", st->path.c_str());
  }
  for (const auto& [path, node] : kept) {
    auto it = own.find(path);
    if (it == own.end()) Fail("'%s' is kept, but the sound file has no stream there", path.c_str());
    if (!oracle.MayHold(*it->second, damaged, ReadAll(*node)))
      Fail("'%s' is kept with bytes that are not its own", path.c_str());
  }
  if (salvage.complete) {
    std::set<uint32_t> listed;
    for (const persist_cli::SalvagedElement& e : salvage.elements) listed.insert(e.entry);
    for (uint32_t entry : oracle.reached()) {
      const uint64_t at = oracle.entry_offset(entry);
      const bool untouched =
          at + 128 <= damaged.size() && std::memcmp(damaged.data() + at, sound.data() + at, 128) == 0;
      if (untouched && !listed.count(entry)) Fail("entry %u is neither kept nor listed as lost", entry);
    }
  }
  return 0;
}

// Fuzz target: arbitrary bytes as a record store's file, then a write of a record that no other
// record shares anything with.
//
// The file is opened read-only and every stream is read whole; then it is opened for writing, a
// new entry (a storage with a small and a large record, as the record stores lay them out) is
// written and committed. Faults, besides sanitizer reports, leaks and slow inputs:
//   - the write and its commit succeed, and a stream that read before reads differently, or not at
//     all, afterwards: the write landed on a unit another record still uses;
//   - the write succeeds on a file whose tree listed whole, but the new records do not read back;
//   - the heap grows by more than twice the input's size plus 64 MiB.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/testing/mem_env.h"
#include "fuzz_support.h"

namespace {

constexpr char kPath[] = "/input.cfb";
constexpr char16_t kEntry[] = u"\u00DFfuzz unrelated";  // no seed holds it

struct Reading {
  bool ok = false;
  uint64_t size = 0, hash = 0;
};

// Every stream below root that reads whole without an error, by path, within the byte budget.
// True when every storage listed and opened, and nothing was left unread for the budget.
bool ReadAll(cfb::Storage root, uint64_t max_bytes, std::map<std::u16string, Reading>* out) {
  struct Todo {
    cfb::Storage storage;
    std::u16string path;
  };
  std::vector<Todo> todo = {{root, u""}};
  uint64_t bytes = 0;
  size_t elements = 0;
  std::vector<uint8_t> buf;
  bool complete = true;
  while (!todo.empty()) {
    Todo t = todo.back();
    todo.pop_back();
    std::vector<cfb::EntryInfo> kids;
    if (!t.storage.List(&kids).ok()) {
      complete = false;
      continue;
    }
    for (const cfb::EntryInfo& kid : kids) {
      if (++elements > 100000) return false;
      const std::u16string path = t.path + u"/" + kid.name;
      if (kid.type == cfb::EntryType::kStorage) {
        cfb::Storage child;
        if (t.storage.OpenStorage(kid.name, &child).ok()) {
          todo.push_back({child, path});
        } else {
          complete = false;
        }
        continue;
      }
      if (kid.type != cfb::EntryType::kStream) continue;
      Reading& r = (*out)[path];
      cfb::Stream s;
      uint64_t size = 0;
      if (!t.storage.OpenStream(kid.name, &s).ok() || !s.Size(&size).ok()) continue;
      if (size > max_bytes - bytes) return false;
      bytes += size;
      buf.assign(static_cast<size_t>(size), 0);
      size_t got = 0;
      if (!s.ReadAt(0, buf.data(), buf.size(), &got).ok() || got != size) continue;
      r.ok = true;
      r.size = size;
      r.hash = fuzz::Hash(buf.data(), buf.size());
    }
  }
  return complete;
}

cfb::Status WriteRecord(cfb::Storage entry, const char16_t* name, size_t size, uint32_t seed,
                        std::vector<uint8_t>* data) {
  data->resize(size);
  for (size_t i = 0; i < size; ++i) (*data)[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
  cfb::Stream s;
  cfb::Status st = entry.CreateStream(name, &s);
  if (st.ok()) st = s.WriteAt(0, data->data(), data->size());
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t baseline = fuzz::meter::Live();
  fuzz::meter::ResetPeak();
  const uint64_t budget = fuzz::MemoryBudget(size);
  fuzz::meter::SetLimit(baseline, budget, "fuzz_unrelated_write");
  cfb::MemEnv env;
  env.SetContents(kPath, std::vector<uint8_t>(data, data + size));
  const uint64_t max_bytes = uint64_t{size} + 4096;

  std::map<std::u16string, Reading> before;
  bool tree_whole = false;  // the tree listed whole before the write
  {
    std::unique_ptr<cfb::CompoundFile> file;
    if (!cfb::CompoundFile::Open(&env, kPath, cfb::OpenMode::kReadOnly, cfb::Options{}, &file).ok()) {
      fuzz::meter::ClearLimit();
      return 0;
    }
    tree_whole = ReadAll(file->Root(), max_bytes, &before);
  }

  std::vector<uint8_t> small, large;
  bool written = false;
  {
    std::unique_ptr<cfb::CompoundFile> file;
    cfb::Status s = cfb::CompoundFile::Open(&env, kPath, cfb::OpenMode::kReadWrite, cfb::Options{}, &file);
    cfb::Storage entry;
    if (s.ok()) s = file->Root().CreateStorage(kEntry, &entry);
    if (s.ok()) s = WriteRecord(entry, u"version", 100, 1, &small);
    if (s.ok()) s = WriteRecord(entry, u"photo", 5000, 2, &large);
    if (s.ok()) s = file->Commit();
    written = s.ok();
  }
  fuzz::CheckMemory(baseline, budget, "read and write");
  if (!written) {
    fuzz::meter::ClearLimit();
    return 0;
  }

  std::map<std::u16string, Reading> after;
  {
    std::unique_ptr<cfb::CompoundFile> file;
    cfb::Status s = cfb::CompoundFile::Open(&env, kPath, cfb::OpenMode::kReadOnly, cfb::Options{}, &file);
    if (!s.ok()) fuzz::Fail("the file no longer opens after a write that succeeded: %s", s.ToString().c_str());
    ReadAll(file->Root(), max_bytes + small.size() + large.size(), &after);
  }
  for (const auto& [path, r] : before) {
    if (!r.ok) continue;
    auto it = after.find(path);
    if (it == after.end() || !it->second.ok || it->second.size != r.size || it->second.hash != r.hash) {
      fuzz::Fail("stream %s read before an unrelated write and %s after it", fuzz::Narrow(path).c_str(),
                 it == after.end() ? "is gone"
                 : !it->second.ok  ? "fails to read"
                                   : "reads differently");
    }
  }
  // Where the tree itself was damaged, where the new entry went is not defined.
  const std::u16string prefix = std::u16string(u"/") + kEntry + u"/";
  for (const auto& [name, bytes] : {std::pair{u"version", &small}, std::pair{u"photo", &large}}) {
    if (!tree_whole) break;
    auto it = after.find(prefix + name);
    if (it == after.end() || !it->second.ok || it->second.size != bytes->size() ||
        it->second.hash != fuzz::Hash(bytes->data(), bytes->size())) {
      fuzz::Fail("the written record %s does not read back", fuzz::Narrow(name).c_str());
    }
  }
  fuzz::CheckMemory(baseline, budget, "read back");
  fuzz::meter::ClearLimit();
  return 0;
}

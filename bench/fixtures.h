// Fixture files shared by the benchmarks, built once and cached across runs.
//
// A fixture of n entries is a compound file whose root holds n child storages named u0000000,
// u0000001, ... (inserted in a shuffled order), each with one 2176-byte stream "vcard": the layout
// the record store gives a user file after n writeVcard calls for the identifiers u0000000@bench,
// u0000001@bench, ... It is written through the engine with one commit per 1000 entries.
//
// Cache: $PERSIST_BENCH_DIR, else $TMPDIR/persist-bench, else /tmp/persist-bench. A fixture is
// built under a temporary name and renamed when complete, so an interrupted build is never used;
// PERSIST_BENCH_REBUILD=1 builds them again. Benchmarks never change a cached fixture: they work on
// copies in a directory of their own (WorkDir()), removed at exit.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/env.h"

namespace bench {

inline constexpr size_t kVcardSize = 2176;
inline constexpr uint32_t kEntriesPerCommit = 1000;
// Bump when the fixture layout changes, so that stale caches are not used.
inline constexpr int kFixtureLayout = 1;

[[noreturn]] inline void Die(const std::string& what, const cfb::Status& s) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), s.ToString().c_str());
  std::exit(2);
}

inline void Check(const cfb::Status& s, const std::string& what) {
  if (!s.ok()) Die(what, s);
}

inline const std::string& CacheDir() {
  static const std::string dir = [] {
    std::string d;
    if (const char* v = std::getenv("PERSIST_BENCH_DIR"); v != nullptr && *v != 0) {
      d = v;
    } else if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != 0) {
      d = std::string(t) + "/persist-bench";
    } else {
      d = "/tmp/persist-bench";
    }
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A directory of this process for working copies, removed with everything in it at exit.
inline const std::string& WorkDir() {
  struct Dir {
    std::string path;
    Dir() {
      std::string tmpl = CacheDir() + "/run-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("bench: mkdtemp");
        std::exit(2);
      }
      path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

inline std::string EntryNameNarrow(uint32_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "u%07u", i);
  return buf;
}

inline std::u16string EntryName(uint32_t i) {
  const std::string n = EntryNameNarrow(i);
  return std::u16string(n.begin(), n.end());
}

// The record-store identifier whose entry is EntryName(i).
inline std::string Identifier(uint32_t i) { return EntryNameNarrow(i) + "@bench"; }

// Deterministic record bytes, different for each seed.
inline std::vector<uint8_t> Record(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  return out;
}

// A fixed pseudo-random sequence of entry indices below n, for the benchmarks to cycle through.
inline std::vector<uint32_t> RandomIndices(uint32_t n, size_t count = 4096, uint64_t seed = 42) {
  std::mt19937_64 rng(seed + n);
  std::uniform_int_distribution<uint32_t> pick(0, n - 1);
  std::vector<uint32_t> out(count);
  for (auto& v : out) v = pick(rng);
  return out;
}

inline bool FixtureLooksValid(const std::string& path, uint32_t n) {
  if (!cfb::Env::Default()->Exists(path)) return false;
  std::unique_ptr<cfb::CompoundFile> f;
  if (!cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadOnly, cfb::Options{}, &f).ok()) {
    return false;
  }
  for (uint32_t i : {0u, n / 2, n - 1}) {
    cfb::Storage s;
    cfb::Stream v;
    uint64_t size = 0;
    if (!f->Root().OpenStorage(EntryName(i), &s).ok() || !s.OpenStream(u"vcard", &v).ok() || !v.Size(&size).ok() ||
        size != kVcardSize) {
      return false;
    }
  }
  return true;
}

// Adds entries [first, first + count) to an open file in a shuffled order, each with a vcard and,
// when photo_size is not 0, a "photo" stream of that size; one commit per kEntriesPerCommit.
inline void AddEntries(cfb::CompoundFile* f, uint32_t first, uint32_t count, size_t photo_size) {
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = first + i;
  std::mt19937_64 rng(first * 7919u + count);
  std::shuffle(order.begin(), order.end(), rng);
  cfb::Storage root = f->Root();
  std::vector<uint8_t> photo = photo_size ? Record(photo_size, 99) : std::vector<uint8_t>();
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = order[k];
    cfb::Storage entry;
    Check(root.CreateStorage(EntryName(i), &entry), "create entry");
    cfb::Stream s;
    Check(entry.CreateStream(u"vcard", &s), "create vcard");
    const std::vector<uint8_t> v = Record(kVcardSize, i);
    Check(s.WriteAt(0, v.data(), v.size()), "write vcard");
    if (photo_size) {
      cfb::Stream p;
      Check(entry.CreateStream(u"photo", &p), "create photo");
      Check(p.WriteAt(0, photo.data(), photo.size()), "write photo");
    }
    if ((k + 1) % kEntriesPerCommit == 0 || k + 1 == count) Check(f->Commit(), "commit");
  }
}

// The cached fixture of n entries (photo_size: see AddEntries), built on first use.
inline std::string Fixture(uint32_t n, size_t photo_size = 0) {
  std::string name = "vcards-" + std::to_string(n);
  if (photo_size) name += "-photo" + std::to_string(photo_size);
  const std::string path = CacheDir() + "/" + name + ".v" + std::to_string(kFixtureLayout) + ".cfb";
  const char* rebuild = std::getenv("PERSIST_BENCH_REBUILD");
  static std::vector<std::string> rebuilt;  // rebuild each fixture once per process at most
  const bool force = rebuild != nullptr && std::string(rebuild) == "1" &&
                     std::find(rebuilt.begin(), rebuilt.end(), path) == rebuilt.end();
  if (!force && FixtureLooksValid(path, n)) return path;
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "bench: building %s ...\n", path.c_str());
  const std::string tmp = path + ".part." + std::to_string(::getpid());
  {
    std::unique_ptr<cfb::CompoundFile> f;
    Check(cfb::CompoundFile::Create(cfb::Env::Default(), tmp, cfb::Options{}, &f), "create " + tmp);
    AddEntries(f.get(), 0, n, photo_size);
  }
  std::filesystem::rename(tmp, path);
  rebuilt.push_back(path);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "bench: built %s in %.1f s (%.1f MB)\n", path.c_str(), secs,
               double(std::filesystem::file_size(path)) / 1e6);
  return path;
}

// A fresh copy of a file in WorkDir().
inline std::string CopyToWork(const std::string& from, const std::string& name) {
  const std::string to = WorkDir() + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

inline uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace bench

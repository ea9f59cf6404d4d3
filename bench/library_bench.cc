// Benchmarks of the record store through its public factory, on real files in a temporary
// directory, at 100, 10,000 and 100,000 identifiers in the user file.
//
// Names: lib/<mode>_<op>/<identifiers>
//   mode host    the host pattern: createStorageUser, one call, the handle dropped (so every
//                operation opens the file, and closes it when the handle goes)
//   mode batch   one store kept open for the whole run, one call per iteration
//   op           write_vcard / read_vcard (2176 bytes), write_version / read_version (8 bytes),
//                write_photo_<size> / read_photo_<size> (1 KiB, 64 KiB, 1 MiB), remove (removeEntry;
//                the entry is put back, untimed, after each removal)
// The benchmarks that write run on copies churned first by 2,000 untimed vcard rewrites.
// lib/churn: 10,000 host-pattern rewrites of the vcards of 1,000 identifiers in a new file; its
// counters give the file size and how it compares with the live data (file / (live + 64 KiB)).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "persist/local_data_storage_factory.h"

namespace {

constexpr size_t kPicks = 4096;  // a power of two
constexpr size_t kPool = 16;     // identifiers per record kind that carry extra records
constexpr uint32_t kVersionSize = 8;
constexpr uint32_t kChurn = 2000;  // untimed vcard rewrites in the copies that writers change
const size_t kPhotoSizes[] = {1024, 64 * 1024, 1024 * 1024};

std::string PhotoName(size_t size) {
  return size >= (1u << 20) ? std::to_string(size >> 20) + "m" : std::to_string(size >> 10) + "k";
}

// A user file of n identifiers, in base/s/user.dat.
struct Target {
  uint32_t n = 0;
  std::string base;
  std::string path;
  std::vector<std::string> picks;                              // kPicks random identifiers (repeats allowed)
  std::vector<std::string> version;                            // kPool identifiers that have a version record
  std::map<size_t, std::vector<std::string>> photo;            // by size: kPool identifiers with a photo
  std::vector<std::string> removable;                          // kPool identifiers with nothing but a vcard
  std::vector<std::vector<uint8_t>> vcards;                    // 16 replacement vcards
  std::map<size_t, std::vector<std::vector<uint8_t>>> photos;  // by size: 4 photos
  std::vector<std::vector<uint8_t>> versions;                  // 16 versions
};

void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

void UseTarget(const Target& t) { LocalDataStorageFactory::instance()->init(t.base, "s"); }

// Each role gets a copy of the fixture of its own, made once per process: the benchmarks that only
// read ("read", "photo_read") see the file as built, and those that change it ("write",
// "photo_write") do not change what the readers measure. The photo copies carry the photo pools.
enum class Role { kRead, kWrite, kPhotoRead, kPhotoWrite };

Target& GetTarget(uint32_t n, Role role) {
  static std::map<std::pair<uint32_t, Role>, std::unique_ptr<Target>> targets;
  auto& slot = targets[{n, role}];
  if (slot) return *slot;
  const bool photos = role == Role::kPhotoRead || role == Role::kPhotoWrite;
  static const char* const kRoleNames[] = {"read", "write", "photo_read", "photo_write"};
  auto t = std::make_unique<Target>();
  t->n = n;
  const std::string dir = std::string("lib-") + kRoleNames[int(role)] + "-" + std::to_string(n);
  t->base = bench::WorkDir() + "/" + dir;
  t->path = bench::CopyToWork(bench::Fixture(n), dir + "/s/user.dat");
  for (uint32_t i : bench::RandomIndices(n, kPicks, 7)) t->picks.push_back(bench::Identifier(i));
  // Disjoint pools of identifiers for the extra records and for removal.
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::mt19937_64 rng(n);
  std::shuffle(order.begin(), order.end(), rng);
  size_t next = 0;
  auto pool = [&] {
    std::vector<std::string> ids;
    for (size_t k = 0; k < kPool; ++k) ids.push_back(bench::Identifier(order[next++]));
    return ids;
  };
  t->version = pool();
  for (size_t size : kPhotoSizes) t->photo[size] = pool();
  t->removable = pool();
  for (uint32_t k = 0; k < 16; ++k) {
    t->vcards.push_back(bench::Record(USER_VCARD_SIZE, 3000000 + k));
    t->versions.push_back(bench::Record(kVersionSize, 4000000 + k));
  }
  for (size_t size : kPhotoSizes) {
    for (uint32_t k = 0; k < 4 && photos; ++k) {
      t->photos[size].push_back(bench::Record(size, 5000000 + k));
    }
  }
  // The extra records, written through one store; the copies for writers are churned first by
  // kChurn rewrites of random vcards (a file built in large commits is denser than one a host has
  // used for a while, and what a commit costs falls over the first thousand or so writes).
  UseTarget(*t);
  {
    Sptr<IStorageUser> store = LocalDataStorageFactory::instance()->createStorageUser();
    if (!store) Fail("no store on " + t->path);
    if (role == Role::kWrite || role == Role::kPhotoWrite) {
      uint32_t k = 0;
      for (uint32_t i : bench::RandomIndices(n, kChurn, 99)) {
        if (store->writeVcard(bench::Identifier(i).c_str(), t->vcards[k++ & 15].data()) != 0) {
          Fail("writeVcard while churning " + t->path);
        }
      }
    }
    for (size_t k = 0; k < kPool; ++k) {
      if (store->writeVersion(t->version[k].c_str(), t->versions[k].data(), kVersionSize) != 0) {
        Fail("writeVersion while preparing " + t->path);
      }
      for (size_t size : kPhotoSizes) {
        if (!photos) break;
        const auto& data = t->photos[size][k & 3];
        if (store->writePhoto(t->photo[size][k].c_str(), data.data(), uint32_t(size)) != 0) {
          Fail("writePhoto while preparing " + t->path);
        }
      }
    }
  }
  slot = std::move(t);
  return *slot;
}

Sptr<IStorageUser> NewStore() { return LocalDataStorageFactory::instance()->createStorageUser(); }

// One benchmark loop. op(store, k) makes the k-th call and returns its result; with host set,
// every call gets a store of its own (kept is then empty). after(kept, k, in_loop), when given,
// runs after each call; in the timed loop it pauses the timer itself.
template <class Op, class After>
void Loop(benchmark::State& state, const Target& t, bool host, Op op, After after) {
  UseTarget(t);
  Sptr<IStorageUser> kept;
  if (!host) {
    kept = NewStore();
    if (!kept) {
      state.SkipWithError("createStorageUser gave no store");
      return;
    }
  }
  // One untimed call first: the first call after the file's first open in this process builds
  // what later opens of the unchanged file reuse, as it would early in a long-running host.
  {
    Sptr<IStorageUser> first = host ? NewStore() : kept;
    const bool ok = first && op(*first, 0) == 0;
    first.reset();  // before after(), which may need a store of its own
    if (!ok) {
      state.SkipWithError("the untimed first call failed");
      return;
    }
    after(kept, 0, false);
  }
  size_t k = 1;
  for (auto _ : state) {
    int32_t r;
    if (host) {
      Sptr<IStorageUser> store = NewStore();
      if (!store) {
        state.SkipWithError("createStorageUser gave no store");
        break;
      }
      r = op(*store, k);
    } else {
      r = op(*kept, k);
    }
    if (r != 0) {
      state.SkipWithError(("call failed with " + std::to_string(r)).c_str());
      break;
    }
    after(kept, k, true);
    ++k;
  }
}

template <class Op>
void Loop(benchmark::State& state, const Target& t, bool host, Op op) {
  Loop(state, t, host, op, [](Sptr<IStorageUser>&, size_t, bool) {});
}

void BM_WriteVcard(benchmark::State& state, uint32_t n, bool host) {
  const Target& t = GetTarget(n, Role::kWrite);
  Loop(state, t, host, [&](IStorageUser& s, size_t k) {
    return s.writeVcard(t.picks[k & (kPicks - 1)].c_str(), t.vcards[k & 15].data());
  });
}

void BM_ReadVcard(benchmark::State& state, uint32_t n, bool host) {
  const Target& t = GetTarget(n, Role::kRead);
  std::vector<uint8_t> buf(USER_VCARD_SIZE);
  Loop(state, t, host, [&](IStorageUser& s, size_t k) {
    const int32_t r = s.readVcard(t.picks[k & (kPicks - 1)].c_str(), buf.data());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    return r;
  });
}

void BM_WriteVersion(benchmark::State& state, uint32_t n, bool host) {
  const Target& t = GetTarget(n, Role::kWrite);
  Loop(state, t, host, [&](IStorageUser& s, size_t k) {
    return s.writeVersion(t.version[k % kPool].c_str(), t.versions[k & 15].data(), kVersionSize);
  });
}

void BM_ReadVersion(benchmark::State& state, uint32_t n, bool host) {
  const Target& t = GetTarget(n, Role::kRead);
  uint8_t buf[kVersionSize];
  Loop(state, t, host, [&](IStorageUser& s, size_t k) {
    uint32_t size = kVersionSize;
    const int32_t r = s.readVersion(t.version[k % kPool].c_str(), buf, &size);
    benchmark::DoNotOptimize(buf);
    return r == 0 && size != kVersionSize ? -3 : r;
  });
}

void BM_WritePhoto(benchmark::State& state, uint32_t n, bool host, size_t size) {
  const Target& t = GetTarget(n, Role::kPhotoWrite);
  const auto& ids = t.photo.at(size);
  const auto& data = t.photos.at(size);
  Loop(state, t, host, [&](IStorageUser& s, size_t k) {
    return s.writePhoto(ids[k % kPool].c_str(), data[k & 3].data(), uint32_t(size));
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_ReadPhoto(benchmark::State& state, uint32_t n, bool host, size_t size) {
  const Target& t = GetTarget(n, Role::kPhotoRead);
  const auto& ids = t.photo.at(size);
  std::vector<uint8_t> buf(size);
  Loop(state, t, host, [&](IStorageUser& s, size_t k) {
    uint32_t got = uint32_t(size);
    const int32_t r = s.readPhoto(ids[k % kPool].c_str(), buf.data(), &got);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    return r == 0 && got != size ? -3 : r;
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Remove(benchmark::State& state, uint32_t n, bool host) {
  const Target& t = GetTarget(n, Role::kWrite);
  Loop(
      state, t, host, [&](IStorageUser& s, size_t k) { return s.removeEntry(t.removable[k % kPool].c_str()); },
      [&](Sptr<IStorageUser>& kept, size_t k, bool in_loop) {
        if (in_loop) state.PauseTiming();
        Sptr<IStorageUser> store = kept ? kept : NewStore();
        if (!store || store->writeVcard(t.removable[k % kPool].c_str(), t.vcards[k & 15].data()) != 0) {
          state.SkipWithError("putting a removed entry back failed");
        }
        store.reset();
        if (in_loop) state.ResumeTiming();
      });
}

// 10,000 host-pattern rewrites of the vcards of 1,000 identifiers, in a new file.
void BM_Churn(benchmark::State& state) {
  constexpr uint32_t kIds = 1000;
  constexpr uint32_t kRewrites = 10000;
  const std::string base = bench::WorkDir() + "/churn";
  std::filesystem::create_directories(base + "/s");
  const std::string path = base + "/s/user.dat";
  std::vector<std::vector<uint8_t>> vcards;
  for (uint32_t k = 0; k < 16; ++k) vcards.push_back(bench::Record(USER_VCARD_SIZE, 6000000 + k));
  uint64_t after_fill = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    LocalDataStorageFactory::instance()->init(base, "s");
    {
      Sptr<IStorageUser> store = NewStore();
      for (uint32_t i = 0; i < kIds; ++i) {
        if (!store || store->writeVcard(bench::Identifier(i).c_str(), vcards[i & 15].data()) != 0) {
          state.SkipWithError("filling the churn file failed");
          return;
        }
      }
    }
    after_fill = bench::FileSize(path);
    state.ResumeTiming();
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<uint32_t> pick(0, kIds - 1);
    for (uint32_t r = 0; r < kRewrites; ++r) {
      Sptr<IStorageUser> store = NewStore();
      if (!store || store->writeVcard(bench::Identifier(pick(rng)).c_str(), vcards[r & 15].data()) != 0) {
        state.SkipWithError("churn write failed");
        return;
      }
    }
  }
  const double live = double(kIds) * USER_VCARD_SIZE;
  const double size = double(bench::FileSize(path));
  state.counters["file_bytes_after_fill"] = double(after_fill);
  state.counters["file_bytes"] = size;
  state.counters["live_bytes"] = live;
  state.counters["file_over_live_plus_64k"] = size / (live + 65536.0);
  state.counters["writes"] = kRewrites;
}

template <class F, class... Args>
void Register(const std::string& name, F fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { fn(s, args...); })->UseRealTime();
}

void RegisterAll() {
  const uint32_t sizes[] = {100, 10000, 100000};
  for (bool host : {true, false}) {
    const std::string mode = host ? "host" : "batch";
    auto name = [&](const std::string& op, uint32_t n) { return "lib/" + mode + "_" + op + "/" + std::to_string(n); };
    for (uint32_t n : sizes) Register(name("write_vcard", n), BM_WriteVcard, n, host);
    for (uint32_t n : sizes) Register(name("read_vcard", n), BM_ReadVcard, n, host);
    for (uint32_t n : sizes) Register(name("write_version", n), BM_WriteVersion, n, host);
    for (uint32_t n : sizes) Register(name("read_version", n), BM_ReadVersion, n, host);
    for (size_t size : kPhotoSizes) {
      for (uint32_t n : sizes) {
        Register(name("write_photo_" + PhotoName(size), n), BM_WritePhoto, n, host, size);
      }
      for (uint32_t n : sizes) {
        Register(name("read_photo_" + PhotoName(size), n), BM_ReadPhoto, n, host, size);
      }
    }
    for (uint32_t n : sizes) Register(name("remove", n), BM_Remove, n, host);
  }
  benchmark::RegisterBenchmark("lib/churn", BM_Churn)->Iterations(1)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

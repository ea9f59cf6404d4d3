// windows_bench_files: the files windows_bench works on, made on Linux.
//
//   windows_bench_files OUT N...
//
// For each N: OUT/N/read/s/user.dat and OUT/N/write/s/user.dat, copies of the N-entry fixture
// (fixtures.h) given what library_bench gives its copies, and OUT/N/ids.txt, the identifiers the
// Windows side picks. Building these through ole32 under wine would take hours at 100,000 entries;
// here they are written by the library on our engine, whose files open in Windows' structured
// storage. What is added, through the factory as a host would:
//   both copies   a version record on each "version" identifier, a 1 KiB photo on each "photo"
//   write copy    first 2,000 vcard rewrites of random entries (a file a host has used for a while
//                 rather than one built in large commits), as library_bench churns its copies
// ids.txt has one line per pool, "<pool> <identifier> ...": picks (random entries for the vcard
// reads and writes), version, photo, removable (entries with nothing but a vcard). The pools are
// chosen as library_bench chooses them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "persist/local_data_storage_factory.h"

namespace {

constexpr size_t kPicks = 256;
constexpr size_t kPool = 16;
constexpr uint32_t kChurn = 2000;
constexpr uint32_t kVersionSize = 8;
constexpr uint32_t kPhotoSize = 1024;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "windows_bench_files: %s\n", what.c_str());
  std::exit(2);
}

struct Pools {
  std::vector<std::string> picks, version, photo, removable;
};

Pools ChoosePools(uint32_t n) {
  if (n < 5 * kPool) Fail("at least " + std::to_string(5 * kPool) + " entries are needed");
  Pools p;
  for (uint32_t i : bench::RandomIndices(n, kPicks, 7)) p.picks.push_back(bench::Identifier(i));
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::mt19937_64 rng(n);
  std::shuffle(order.begin(), order.end(), rng);
  // library_bench's order of pools: version, photos of 1 KiB, 64 KiB and 1 MiB, removable.
  auto pool = [&](size_t which) {
    std::vector<std::string> ids;
    for (size_t k = 0; k < kPool; ++k) ids.push_back(bench::Identifier(order[which * kPool + k]));
    return ids;
  };
  p.version = pool(0);
  p.photo = pool(1);
  p.removable = pool(4);
  return p;
}

void Prepare(const std::string& base, uint32_t n, const Pools& p, bool churn) {
  std::filesystem::create_directories(base + "/s");
  const std::string path = base + "/s/user.dat";
  std::filesystem::copy_file(bench::Fixture(n), path, std::filesystem::copy_options::overwrite_existing);
  LocalDataStorageFactory::instance()->init(base, "s");
  Sptr<IStorageUser> store = LocalDataStorageFactory::instance()->createStorageUser();
  if (!store) Fail("no store on " + path);
  if (churn) {
    uint32_t k = 0;
    for (uint32_t i : bench::RandomIndices(n, kChurn, 99)) {
      const auto v = bench::Record(USER_VCARD_SIZE, 3000000 + (k++ & 15));
      if (store->writeVcard(bench::Identifier(i).c_str(), v.data()) != 0) {
        Fail("writeVcard while churning " + path);
      }
    }
  }
  for (size_t k = 0; k < kPool; ++k) {
    const auto v = bench::Record(kVersionSize, 4000000 + uint32_t(k));
    if (store->writeVersion(p.version[k].c_str(), v.data(), kVersionSize) != 0) {
      Fail("writeVersion on " + path);
    }
    const auto photo = bench::Record(kPhotoSize, 5000000 + uint32_t(k & 3));
    if (store->writePhoto(p.photo[k].c_str(), photo.data(), kPhotoSize) != 0) {
      Fail("writePhoto on " + path);
    }
  }
}

void WriteIds(const std::string& path, const Pools& p) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& [name, ids] : {std::pair{"picks", &p.picks}, std::pair{"version", &p.version},
                                  std::pair{"photo", &p.photo}, std::pair{"removable", &p.removable}}) {
    out << name;
    for (const auto& id : *ids) out << ' ' << id;
    out << '\n';
  }
  if (!out.flush()) Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: windows_bench_files OUT N...\n");
    return 64;
  }
  const std::string out = argv[1];
  for (int a = 2; a < argc; ++a) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(argv[a], &end, 10);
    if (end == argv[a] || *end != 0 || n == 0 || n > 10000000) Fail(std::string("bad N: ") + argv[a]);
    const std::string dir = out + "/" + argv[a];
    const Pools p = ChoosePools(uint32_t(n));
    Prepare(dir + "/read", uint32_t(n), p, false);
    Prepare(dir + "/write", uint32_t(n), p, true);
    WriteIds(dir + "/ids.txt", p);
    std::fprintf(stderr, "windows_bench_files: %s ready\n", dir.c_str());
  }
  return 0;
}

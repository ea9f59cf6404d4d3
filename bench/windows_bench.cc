// windows_bench: the record store's host pattern on the Windows build, through its public factory
// as library_bench runs it on Linux: createStorageUser, one call, the handle dropped. Built with
// the Windows DLL (run under wine for the ole32 comparison), where Google Benchmark is not
// available, so it times itself: two untimed calls, then a few repetitions of a number of
// iterations that fits a time budget, each iteration timed alone with steady_clock; the figure is
// the median of the repetitions' mean times.
//
//   windows_bench [--budget=S] [--repetitions=R] [--max-iterations=K] [--filter=REGEX]
//                 [--out=FILE] DIR N...
//
// DIR holds what windows_bench_files made on Linux for each N: N\read\s\user.dat,
// N\write\s\user.dat and N\ids.txt. The benchmarks that change the file run on the write copy.
// S (default 2) is the time each benchmark should take after its untimed calls; it bounds the
// iterations, never fewer than one per repetition. FILE (default: standard output) gets JSON in
// the form of Google Benchmark's with aggregates only (mean, median, stddev), which
// bench/report.py reads.
//
// Names: <storage>/host_<op>/<N>, storage being ole32 or cfb (this build's structured storage), op
// write_vcard, read_vcard, write_version, read_version, write_photo_1k, read_photo_1k, remove
// (removeEntry, the entry put back untimed after each removal), as in library_bench.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "persist/local_data_storage_factory.h"

namespace {

constexpr const char* kStorage = PERSIST_BENCH_STORAGE;

constexpr uint32_t kVersionSize = 8;
constexpr uint32_t kPhotoSize = 1024;

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "windows_bench: %s\n", what.c_str());
  std::exit(2);
}

// Deterministic record bytes, different for each seed.
Bytes Record(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  return out;
}

struct Options {
  double budget = 2.0;
  int repetitions = 5;
  size_t max_iterations = 1000;
  std::string filter = ".";
  std::string out;
  std::string dir;
  std::vector<uint32_t> sizes;
};

struct Files {
  uint32_t n = 0;
  std::string read_base, write_base;
  std::map<std::string, std::vector<std::string>> ids;  // pool -> identifiers

  const std::vector<std::string>& Pool(const std::string& name) const {
    auto it = ids.find(name);
    if (it == ids.end() || it->second.empty()) Fail("ids.txt of " + std::to_string(n) + " has no " + name);
    return it->second;
  }
};

Files LoadFiles(const std::string& dir, uint32_t n) {
  Files f;
  f.n = n;
  const std::string base = dir + "\\" + std::to_string(n);
  f.read_base = base + "\\read";
  f.write_base = base + "\\write";
  std::ifstream in(base + "\\ids.txt");
  if (!in) Fail("cannot read " + base + "\\ids.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string pool, id;
    words >> pool;
    while (words >> id) f.ids[pool].push_back(id);
  }
  return f;
}

struct Result {
  std::string name;
  bool ok = true;
  std::string error;
  size_t iterations = 0;
  std::vector<double> per_op_us;  // one per repetition
};

Sptr<IStorageUser> NewStore() { return LocalDataStorageFactory::instance()->createStorageUser(); }

using Op = std::function<int32_t(IStorageUser&, size_t)>;
using After = std::function<bool(size_t)>;

// The host pattern: each call gets a store of its own; after(k), untimed, follows the k-th call.
Result Run(const Options& o, const std::string& name, const std::string& base, const Op& op, const After& after) {
  Result r;
  r.name = name;
  LocalDataStorageFactory::instance()->init(base, "s");
  auto call = [&](size_t k) -> int32_t {
    Sptr<IStorageUser> store = NewStore();
    return store ? op(*store, k) : -100;
  };
  // Two untimed calls first. The first builds what later opens reuse (on our engine) and may be
  // slow for it; the second, with its untimed part, is what an iteration costs, for the budget.
  double cycle_s = 0;
  for (size_t k = 0; k < 2; ++k) {
    const auto start = Clock::now();
    if (const int32_t res = call(k); res != 0) {
      r.ok = false;
      r.error = "an untimed first call failed with " + std::to_string(res);
      return r;
    }
    if (!after(k)) {
      r.ok = false;
      r.error = "the untimed work after a first call failed";
      return r;
    }
    cycle_s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double fit = o.budget / (double(o.repetitions) * std::max(cycle_s, 1e-7));
  r.iterations = std::clamp<size_t>(size_t(fit), 1, o.max_iterations);
  size_t k = 2;
  for (int rep = 0; rep < o.repetitions; ++rep) {
    Clock::duration timed{};
    for (size_t i = 0; i < r.iterations; ++i, ++k) {
      const auto start = Clock::now();
      const int32_t res = call(k);
      timed += Clock::now() - start;
      if (res != 0) {
        r.ok = false;
        r.error = "call failed with " + std::to_string(res);
        return r;
      }
      if (!after(k)) {
        r.ok = false;
        r.error = "the untimed work after a call failed";
        return r;
      }
    }
    r.per_op_us.push_back(std::chrono::duration<double, std::micro>(timed).count() / double(r.iterations));
  }
  return r;
}

std::vector<Result> RunAll(const Options& o) {
  const std::regex filter(o.filter);
  std::vector<Result> results;
  std::vector<Bytes> vcards, versions, photos;
  for (uint32_t k = 0; k < 16; ++k) {
    vcards.push_back(Record(USER_VCARD_SIZE, 3000000 + k));
    versions.push_back(Record(kVersionSize, 4000000 + k));
    photos.push_back(Record(kPhotoSize, 5000000 + k));
  }
  const After nothing = [](size_t) { return true; };
  for (uint32_t n : o.sizes) {
    const Files f = LoadFiles(o.dir, n);
    const auto& picks = f.Pool("picks");
    const auto& version = f.Pool("version");
    const auto& photo = f.Pool("photo");
    const auto& removable = f.Pool("removable");
    Bytes buf(std::max<size_t>(USER_VCARD_SIZE, kPhotoSize));
    struct Bench {
      const char* op;
      bool writes;
      Op call;
      After after;
    };
    const Bench benches[] = {
        {"write_vcard", true,
         [&](IStorageUser& s, size_t k) {
           return s.writeVcard(picks[k % picks.size()].c_str(), vcards[k & 15].data());
         },
         nothing},
        {"read_vcard", false,
         [&](IStorageUser& s, size_t k) { return s.readVcard(picks[k % picks.size()].c_str(), buf.data()); }, nothing},
        {"write_version", true,
         [&](IStorageUser& s, size_t k) {
           return s.writeVersion(version[k % version.size()].c_str(), versions[k & 15].data(), kVersionSize);
         },
         nothing},
        {"read_version", false,
         [&](IStorageUser& s, size_t k) {
           uint32_t size = kVersionSize;
           const int32_t res = s.readVersion(version[k % version.size()].c_str(), buf.data(), &size);
           return res == 0 && size != kVersionSize ? -3 : res;
         },
         nothing},
        {"write_photo_1k", true,
         [&](IStorageUser& s, size_t k) {
           return s.writePhoto(photo[k % photo.size()].c_str(), photos[k & 3].data(), kPhotoSize);
         },
         nothing},
        {"read_photo_1k", false,
         [&](IStorageUser& s, size_t k) {
           uint32_t size = kPhotoSize;
           const int32_t res = s.readPhoto(photo[k % photo.size()].c_str(), buf.data(), &size);
           return res == 0 && size != kPhotoSize ? -3 : res;
         },
         nothing},
        {"remove", true,
         [&](IStorageUser& s, size_t k) { return s.removeEntry(removable[k % removable.size()].c_str()); },
         [&](size_t k) {
           Sptr<IStorageUser> store = NewStore();
           return store && store->writeVcard(removable[k % removable.size()].c_str(), vcards[k & 15].data()) == 0;
         }},
    };
    for (const Bench& b : benches) {
      const std::string name = std::string(kStorage) + "/host_" + b.op + "/" + std::to_string(n);
      if (!std::regex_search(name, filter)) continue;
      const auto start = Clock::now();
      Result r = Run(o, name, b.writes ? f.write_base : f.read_base, b.call, b.after);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (r.ok) {
        std::vector<double> sorted = r.per_op_us;
        std::sort(sorted.begin(), sorted.end());
        std::fprintf(stderr, "%-36s %12.1f us  (%d x %zu iterations, %.1f s)\n", name.c_str(),
                     sorted[sorted.size() / 2], o.repetitions, r.iterations, secs);
      } else {
        std::fprintf(stderr, "%-36s ERROR: %s\n", name.c_str(), r.error.c_str());
      }
      results.push_back(std::move(r));
    }
  }
  return results;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Wine's version when running under wine (ntdll exports wine_get_version there), else "".
std::string WineVersion() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return "";
  using Fn = const char* (*)();
  FARPROC proc = GetProcAddress(ntdll, "wine_get_version");
  if (proc == nullptr) return "";
  Fn fn;
  static_assert(sizeof fn == sizeof proc);
  std::memcpy(&fn, &proc, sizeof fn);
  const char* v = fn();
  return v ? v : "";
}

std::string Json(const Options& o, const std::vector<Result>& results) {
  const std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  std::string j = "{\n  \"context\": {\n";
  j += "    \"date\": " + JsonString(date) + ",\n";
  j += "    \"num_cpus\": " + std::to_string(si.dwNumberOfProcessors) + ",\n";
  j += "    \"storage\": " + JsonString(kStorage) + ",\n";
  j += "    \"wine_version\": " + JsonString(WineVersion()) + ",\n";
  j += "    \"budget_s\": " + Number(o.budget) + ",\n";
  j += "    \"repetitions\": " + std::to_string(o.repetitions) + ",\n";
#if defined(NDEBUG)
  j += "    \"library_build_type\": \"release\"\n";
#else
  j += "    \"library_build_type\": \"debug\"\n";
#endif
  j += "  },\n  \"benchmarks\": [";
  bool first = true;
  auto entry = [&](const Result& r, const char* aggregate, double us) {
    j += first ? "\n" : ",\n";
    first = false;
    j += "    {\"name\": " + JsonString(r.name + (aggregate ? std::string("_") + aggregate : "")) +
         ", \"run_name\": " + JsonString(r.name) + ", \"run_type\": \"aggregate\"" +
         ", \"repetitions\": " + std::to_string(o.repetitions) +
         ", \"aggregate_name\": " + JsonString(aggregate ? aggregate : "median") +
         ", \"iterations\": " + std::to_string(r.iterations);
    if (r.ok) {
      j += ", \"real_time\": " + Number(us) + ", \"time_unit\": \"us\"}";
    } else {
      j += ", \"error_occurred\": true, \"error_message\": " + JsonString(r.error) + "}";
    }
  };
  for (const Result& r : results) {
    if (!r.ok) {
      entry(r, nullptr, 0);
      continue;
    }
    std::vector<double> v = r.per_op_us;
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    double mean = 0;
    for (double x : v) mean += x;
    mean /= double(v.size());
    double var = 0;
    for (double x : v) var += (x - mean) * (x - mean);
    const double stddev = v.size() > 1 ? std::sqrt(var / double(v.size() - 1)) : 0;
    entry(r, "mean", mean);
    entry(r, "median", median);
    entry(r, "stddev", stddev);
  }
  j += "\n  ]\n}\n";
  return j;
}

bool Flag(const std::string& arg, const char* name, std::string* value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  *value = arg.substr(prefix.size());
  return true;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: windows_bench [--budget=S] [--repetitions=R] [--max-iterations=K] "
               "[--filter=REGEX] [--out=FILE] DIR N...\n");
  std::exit(64);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    std::string v;
    char* end = nullptr;
    if (Flag(arg, "budget", &v)) {
      o.budget = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != 0 || !(o.budget >= 0)) Usage();
    } else if (Flag(arg, "repetitions", &v)) {
      o.repetitions = int(std::strtol(v.c_str(), &end, 10));
      if (end == v.c_str() || *end != 0 || o.repetitions < 1 || o.repetitions > 1000) Usage();
    } else if (Flag(arg, "max-iterations", &v)) {
      o.max_iterations = size_t(std::strtoul(v.c_str(), &end, 10));
      if (end == v.c_str() || *end != 0 || o.max_iterations < 1) Usage();
    } else if (Flag(arg, "filter", &v)) {
      o.filter = v;
    } else if (Flag(arg, "out", &v)) {
      o.out = v;
    } else if (arg.rfind("--", 0) == 0) {
      Usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2) Usage();
  o.dir = positional[0];
  for (size_t i = 1; i < positional.size(); ++i) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(positional[i].c_str(), &end, 10);
    if (end == positional[i].c_str() || *end != 0 || n == 0 || n > 10000000) Usage();
    o.sizes.push_back(uint32_t(n));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  try {
    std::regex check(o.filter);
  } catch (const std::regex_error&) {
    Fail("bad --filter: " + o.filter);
  }
  const std::vector<Result> results = RunAll(o);
  const std::string json = Json(o, results);
  if (o.out.empty()) {
    std::fwrite(json.data(), 1, json.size(), stdout);
  } else {
    std::ofstream out(o.out, std::ios::binary);
    out << json;
    if (!out.flush()) Fail("cannot write " + o.out);
  }
  for (const Result& r : results) {
    if (!r.ok) return 1;
  }
  return 0;
}

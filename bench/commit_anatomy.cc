// What one host-pattern commit writes, by kind of sector: for a fixture of n entries (churned as
// the write benchmarks churn theirs), the write calls, sectors and syncs of each commit, with the
// sectors sorted by what they hold once the commit is done (header, FAT, DIFAT, directory, mini
// FAT, mini stream, regular stream data, or free: a commit record or a cleared sector). The
// numbers the engine's commit placement is tuned against. Also what each sync pushes: the distinct
// 4 KiB pages written since the sync before (the in-memory file's count), the runs of adjacent
// pages among them, and the pages by kind. ANATOMY_REOPEN_EACH=1 is the host's pattern.
//
//   commit_anatomy [entries=10000] [commits=300] [aged=2000]
// ANATOMY_FRESH=1 builds the file in the same object instead of opening the cached fixture;
// ANATOMY_VERBOSE=1 lists every write; ANATOMY_DUMP=path writes the file out at the end;
// ANATOMY_REOPEN_EACH=1 makes every counted commit in a new object; ANATOMY_PHOTO=bytes picks the
// fixture whose entries also hold a photo of that size. ANATOMY_PICKS=1 visits the entries as the write benchmarks
// do (4,096 random entries in turn) and, with ANATOMY_WARM=m, counts only after m such commits.
// ANATOMY_FILE=path starts from that file instead of the fixture (a copy `persist compact` made of
// it, say); it must hold the fixture's entries.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/testing/mem_env.h"
#include "fixtures.h"

namespace {

using bench::Check;

uint32_t Load32(const std::vector<uint8_t>& b, uint64_t at) {
  return at + 4 <= b.size()
             ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
             : 0xFFFFFFFFu;
}

// Each sector of a compound file image labelled by what it holds.
std::vector<std::string> Label(const std::vector<uint8_t>& img) {
  const uint32_t shift = img[30] | img[31] << 8;
  const uint64_t size = uint64_t(1) << shift;
  const uint64_t count = img.size() / size - 1;
  std::vector<uint32_t> difat;
  for (uint32_t i = 0; i < 109; ++i) difat.push_back(Load32(img, 76 + 4 * i));
  for (uint32_t d = Load32(img, 68), hops = 0; d < 0xFFFFFFFA && hops < 1u << 20; ++hops) {
    for (uint32_t i = 0; i + 1 < size / 4; ++i) difat.push_back(Load32(img, (d + 1) * size + 4 * i));
    d = Load32(img, (d + 1) * size + size - 4);
  }
  const uint32_t nfat = Load32(img, 44);
  std::vector<uint32_t> fat;
  for (uint32_t k = 0; k < nfat && k < difat.size(); ++k)
    for (uint32_t i = 0; i < size / 4; ++i) fat.push_back(Load32(img, (uint64_t(difat[k]) + 1) * size + 4 * i));
  std::vector<std::string> label(count, "data");
  for (uint64_t s = 0; s < count && s < fat.size(); ++s) {
    if (fat[s] == 0xFFFFFFFDu) label[s] = "FAT";
    if (fat[s] == 0xFFFFFFFCu) label[s] = "DIFAT";
    if (fat[s] == 0xFFFFFFFFu) label[s] = "free";
  }
  auto walk = [&](uint32_t s, const char* what) {
    for (uint64_t hops = 0; s < count && s < fat.size() && hops < count; ++hops, s = fat[s]) label[s] = what;
  };
  const uint32_t dir = Load32(img, 48);
  walk(dir, "directory");
  walk(Load32(img, 60), "mini FAT");
  walk(Load32(img, (uint64_t(dir) + 1) * size + 0x74), "mini stream");
  return label;
}

void Commit(cfb::CompoundFile* f, uint32_t entry, uint32_t k) {
  cfb::Storage s;
  Check(f->Root().OpenStorage(bench::EntryName(entry), &s), "open entry");
  cfb::Stream v;
  Check(s.CreateStream(u"vcard", &v), "replace vcard");
  const std::vector<uint8_t> data = bench::Record(bench::kVcardSize, 1000000 + (k & 15));
  Check(v.WriteAt(0, data.data(), data.size()), "write vcard");
  Check(f->Commit(), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? uint32_t(std::atoi(argv[1])) : 10000;
  const uint32_t commits = argc > 2 ? uint32_t(std::atoi(argv[2])) : 300;
  const uint32_t aged = argc > 3 ? uint32_t(std::atoi(argv[3])) : 2000;  // commits before counting
  cfb::MemEnv env;
  const std::string path = "/mem/anatomy.cfb";
  {
    const char* photo = std::getenv("ANATOMY_PHOTO");  // the fixture with photos of that size
    const char* from = std::getenv("ANATOMY_FILE");
    std::FILE* in =
        std::fopen(from ? from : bench::Fixture(n, photo ? size_t(std::atol(photo)) : 0).c_str(), "rb");
    std::vector<uint8_t> bytes;
    for (int c; in && (c = std::fgetc(in)) != EOF;) bytes.push_back(uint8_t(c));
    if (in) std::fclose(in);
    env.SetContents(path, std::move(bytes));
  }
  std::unique_ptr<cfb::CompoundFile> f;
  auto reopen = [&] {  // in a new object, which has learned nothing of the file yet
    f.reset();
    Check(cfb::CompoundFile::Open(&env, path, cfb::OpenMode::kReadWrite, cfb::Options{}, &f), "open");
  };
  if (std::getenv("ANATOMY_FRESH") != nullptr) {  // built by this object, not opened from disk
    Check(cfb::CompoundFile::Create(&env, path, cfb::Options{}, &f), "create");
    bench::AddEntries(f.get(), 0, n, 0);
  } else {
    reopen();
  }
  uint32_t k = 0;
  for (uint32_t i : bench::RandomIndices(n, aged, 99)) Commit(f.get(), i, k++);
  std::vector<uint32_t> visits = bench::RandomIndices(n, commits, 7);
  if (std::getenv("ANATOMY_PICKS") != nullptr) {
    const std::vector<uint32_t> picks = bench::RandomIndices(n, 4096);
    const char* warm = std::getenv("ANATOMY_WARM");
    const uint32_t m = warm ? uint32_t(std::atoi(warm)) : 0;
    for (uint32_t j = 0; j < m; ++j) Commit(f.get(), picks[j & 4095], k++);
    visits.clear();
    for (uint32_t j = m; j < m + commits; ++j) visits.push_back(picks[j & 4095]);
  }
  if (std::getenv("ANATOMY_REOPEN") != nullptr) reopen();
  std::map<std::string, double> sectors, calls, pages;
  double writes = 0, syncs = 0, bytes = 0, synced_pages = 0, synced_runs = 0, synced_calls = 0;
  const bool verbose = std::getenv("ANATOMY_VERBOSE") != nullptr;
  const bool reopen_each = std::getenv("ANATOMY_REOPEN_EACH") != nullptr;
  // A sync pushes what was written since the one before: the last commit's header and what was
  // written after its sync belong to the next commit's sync. So one commit goes first uncounted,
  // and the pages of each label are gathered from one sync to the next.
  std::map<std::string, std::set<uint64_t>> unsynced;  // by label, the pages written since a sync
  visits.insert(visits.begin(), visits.front());
  env.SetCountingPages(true);
  for (size_t v = 0; v < visits.size(); ++v) {
    const bool counted = v > 0;
    if (reopen_each) reopen();  // as in a host that opens the file for every call
    env.SetLogging(true);
    Commit(f.get(), visits[v], k++);
    env.SetLogging(false);
    const std::vector<std::string> label = Label(env.Contents(path));
    if (verbose && counted) std::printf("commit:\n");
    const uint64_t size = uint64_t(1) << (env.Contents(path)[30]);
    auto label_of = [&](uint64_t at) -> const std::string& {
      static const std::string header = "header", past = "past end";
      const uint64_t s = at / size;
      return s == 0 ? header : s - 1 < label.size() ? label[s - 1] : past;
    };
    for (const cfb::MemEnv::LogEntry& e : env.TakeLog()) {
      if (e.kind == cfb::MemEnv::LogEntry::Kind::kSync) {
        if (counted) {
          ++syncs;
          for (const auto& [what, set] : unsynced) pages[what] += double(set.size());
        }
        unsynced.clear();
        if (verbose && counted) std::printf("  sync\n");
      }
      if (e.kind != cfb::MemEnv::LogEntry::Kind::kWrite || e.data.empty()) continue;
      for (uint64_t at = e.offset; at < e.offset + e.data.size(); at += size)
        unsynced[label_of(at)].insert(at / cfb::MemEnv::kPageSize);
      if (!counted) continue;
      ++writes;
      bytes += double(e.data.size());
      calls[label_of(e.offset)] += 1;
      if (verbose) {
        const uint64_t s0 = e.offset / size;
        std::printf("  write sector %llu x%zu (page %llu): %s\n", (unsigned long long)(s0 ? s0 - 1 : 0),
                    e.data.size() / size, (unsigned long long)(e.offset / cfb::MemEnv::kPageSize),
                    label_of(e.offset).c_str());
      }
      for (uint64_t at = e.offset; at < e.offset + e.data.size(); at += size) sectors[label_of(at)] += 1;
    }
    const std::vector<cfb::MemEnv::SyncCount> counts = env.TakeSyncCounts();
    if (!counted) continue;
    for (const cfb::MemEnv::SyncCount& c : counts) {
      synced_pages += double(c.pages);
      synced_runs += double(c.runs);
      synced_calls += double(c.write_calls);
    }
  }
  env.SetCountingPages(false);
  if (const char* dump = std::getenv("ANATOMY_DUMP")) {  // the file as the commits left it
    const std::vector<uint8_t> img = env.Contents(path);
    std::FILE* out = std::fopen(dump, "wb");
    if (out) {
      std::fwrite(img.data(), 1, img.size(), out);
      std::fclose(out);
    }
  }
  std::printf("%u entries, %u commits: per commit %.2f write calls, %.2f syncs, %.0f bytes; file %.1f MB\n", n, commits,
              writes / commits, syncs / commits, bytes / commits, double(env.Contents(path).size()) / 1e6);
  std::printf("per sync: %.2f pages of %llu bytes in %.2f runs of adjacent pages, %.2f write calls\n",
              synced_pages / syncs, (unsigned long long)cfb::MemEnv::kPageSize, synced_runs / syncs,
              synced_calls / syncs);
  // A page that holds sectors of two kinds counts under each.
  for (const auto& [what, count] : sectors)
    std::printf("  %-12s %6.2f sectors in %5.2f write calls, %5.2f pages per sync\n", what.c_str(), count / commits,
                calls[what] / commits, pages[what] / syncs);
}

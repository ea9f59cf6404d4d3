// The checker reads a compound file on its own, from the raw bytes: it shares nothing with the
// engine but the public headers, so that a fault in the engine's reading cannot hide the same
// fault in its writing.
//
// Every sector gets at most one owner (FAT, DIFAT, directory, mini FAT, mini stream or one stream),
// and every mini sector at most one stream; a second claim, a loop, or an id out of range ends
// that chain's walk with a problem. Every loop is bounded by the number of sectors or entries the
// file holds, and every buffer by the file's size.
//
// The walk, in the order its problems are reported: the header (header.cc); the DIFAT and the FAT
// (fat.cc); the directory chain (entries.cc); the mini FAT and the mini stream (mini.cc); each
// entry (entry_checks.cc); the storage trees (tree.cc, tree_shape.cc); the streams' chains
// (streams.cc); what no walk reached (tree.cc, mini.cc, fat_leaks.cc).
#include "cfb/checker.h"

#include <memory>

#include "checker/entries.h"
#include "checker/entry_checks.h"
#include "checker/fat.h"
#include "checker/fat_leaks.h"
#include "checker/header.h"
#include "checker/mini.h"
#include "checker/reporter.h"
#include "checker/source.h"
#include "checker/streams.h"
#include "checker/tree.h"

namespace cfb {
namespace checker {
namespace {

class Checker {
 public:
  Checker(Source* source, const CheckOptions& options, CheckReport* report)
      : src_(source), options_(options), out_(report) {}

  void Run() {
    if (CheckHeader(src_, &out_, &geo_)) {
      fat_.Load();
      fat_.CheckMarks();
      if (entries_.Load(&fat_)) WalkDirectory();
      CheckFatLeaks(fat_, geo_, &out_);
      CheckRangeLock(fat_, geo_, entries_, &out_);
      FillStatistics();
    }
    out_.Finish();
  }

 private:
  void WalkDirectory() {
    mini_.Load(&fat_, entries_);
    CheckEntries(entries_, &out_);
    TreeWalk(&entries_, options_, &out_).Run();
    data_sectors_ = CheckStreams(entries_, geo_, &fat_, &mini_, &out_);
    CheckOrphans(entries_, &out_);
    mini_.CheckLeaks();
  }

  void FillStatistics() {
    CheckReport& report = out_.report();
    report.fat_sectors = fat_.fat_sectors();
    report.difat_sectors = fat_.difat_sectors();
    report.directory_sectors = entries_.sectors();
    report.minifat_sectors = mini_.minifat_sectors();
    report.data_sectors = data_sectors_ + mini_.ministream_sectors();
  }

  Source* src_;
  CheckOptions options_;
  Reporter out_;
  Geometry geo_;
  Entries entries_{src_, geo_, &out_};
  FatTable fat_{src_, geo_, &out_, entries_};
  MiniTable mini_{src_, geo_, &out_, entries_};
  uint64_t data_sectors_ = 0;
};

}  // namespace
}  // namespace checker

Status CheckFile(Env* env, const std::string& path, const CheckOptions& options, CheckReport* report) {
  *report = CheckReport();
  std::unique_ptr<File> file;
  Status s = env->Open(path, OpenMode::kReadOnly, &file);
  if (!s.ok()) return s;
  uint64_t size = 0;
  s = file->Size(&size);
  if (!s.ok()) return s;
  checker::FileSource source(file.get(), size);
  checker::Checker(&source, options, report).Run();
  return source.status();
}

CheckReport CheckBytes(const uint8_t* data, size_t size, const CheckOptions& options) {
  CheckReport report;
  checker::MemorySource source(data, size);
  checker::Checker(&source, options, &report).Run();
  return report;
}

}  // namespace cfb

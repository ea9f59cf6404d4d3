// A helper for the tool's tests, on the engine directly:
//   cfb_fixture make PATH VERSION   writes a compound file of format version 3 or 4 with nested
//                                   storages, CLSIDs, state bits, times and streams of many sizes
//   cfb_fixture dump PATH           prints every element: path, type, size, CRC-32 of a stream's
//                                   bytes, CLSID, state bits and times, one line each
//   cfb_fixture malformed DIR       writes each case of the engine's malformed-file table as
//                                   DIR/<case>.cfb
//   cfb_fixture hold PATH           opens PATH read-write (exclusively, as a store does), prints
//                                   "held", and keeps it open until standard input ends
//   cfb_fixture vcards PATH N       writes a file of N entries, each a storage u<i> holding a
//                                   2176-byte "vcard" stream, added in a shuffled order in commits
//                                   of 1,000, then aged by 1,000 rewrites of a vcard
//   cfb_fixture rewrite-cost PATH N for a copy in memory of a file that vcards N wrote: the 4 KiB
//                                   pages each sync pushes and the write calls of each commit, over
//                                   100 host rewrites (each in a newly opened object, after 300
//                                   more to age it), and how many bytes the file grew; the result
//                                   must pass the checker; prints
//                                   "pages P writes W grew G"
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "cfb/name.h"
#include "cfb/testing/mem_env.h"
#include "malformed_cases.h"
#include "../cli/crc32.h"

namespace {

// Returns the outcome so that calls can be chained with &&: the first failure prints its reason
// and the rest of the chain is skipped.
bool Ok(const cfb::Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "cfb_fixture: %s: %s\n", what, s.ToString().c_str());
  return s.ok();
}

// Widens each byte to one UTF-16 unit without decoding, which is right only for ASCII names.
std::u16string Wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

bool AddStream(cfb::Storage* parent, const char* name, size_t size, uint8_t seed) {
  cfb::Stream stream;
  if (!Ok(parent->CreateStream(Wide(name), &stream), "create stream")) return false;
  std::vector<uint8_t> bytes(size);
  // i * 7 alone repeats every 256 bytes, so every 512-byte block would look the same. Adding i >>
  // 9 shifts the pattern by one per block: with seed 3, byte 0 is 3 and byte 512 is 4. Blocks put
  // in the wrong order therefore tend to show in the dumped CRC.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return Ok(stream.WriteAt(0, bytes.data(), bytes.size()), "write stream");
}

int Make(const std::string& path, int version) {
  cfb::Options options;
  options.major_version = static_cast<uint16_t>(version);
  std::unique_ptr<cfb::CompoundFile> file;
  if (!Ok(cfb::CompoundFile::Create(cfb::Env::Default(), path, options, &file), "create")) return 1;
  cfb::Storage root = file->Root();
  std::array<uint8_t, 16> clsid{};
  for (size_t i = 0; i < clsid.size(); ++i) clsid[i] = static_cast<uint8_t>(0x10 + i);
  bool ok = Ok(root.SetClsid(clsid), "root clsid");
  for (int e = 0; e < 12 && ok; ++e) {
    cfb::Storage entry;
    const std::string name = "entry" + std::to_string(e);
    ok = Ok(root.CreateStorage(Wide(name.c_str()), &entry), "create storage") &&
         Ok(entry.SetStateBits(0x100u + static_cast<uint32_t>(e)), "state bits") &&
         Ok(entry.SetTimes(133000000000000000ULL + static_cast<uint64_t>(e), 133100000000000000ULL), "times") &&
         AddStream(&entry, "version", 10 + static_cast<size_t>(e), static_cast<uint8_t>(e)) &&
         AddStream(&entry, "photo", 100 + 1500 * static_cast<size_t>(e), static_cast<uint8_t>(e + 1));
    if (ok && e % 4 == 0) {
      cfb::Storage inner;
      ok = Ok(entry.CreateStorage(u"inner", &inner), "create inner") &&
           AddStream(&inner, "big", 70000 + static_cast<size_t>(e), 3);
    }
  }
  if (ok) ok = Ok(file->Commit(), "commit");
  // Replaced and removed elements leave free sectors behind, which compact takes away.
  for (int e = 0; e < 12 && ok; e += 3) {
    cfb::Storage entry;
    const std::string name = "entry" + std::to_string(e);
    ok = Ok(root.OpenStorage(Wide(name.c_str()), &entry), "open storage") && AddStream(&entry, "photo", 50, 9) &&
         Ok(file->Commit(), "commit");
  }
  if (ok) ok = Ok(root.DestroyElement(u"entry5"), "destroy") && Ok(file->Commit(), "commit");
  return ok ? 0 : 1;
}

std::string Hex(const std::array<uint8_t, 16>& bytes) {
  std::string out;
  // Room for two digits and the terminating null that snprintf writes.
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

bool Dump(const cfb::Storage& storage, const std::string& path) {
  std::vector<cfb::EntryInfo> children;
  if (!Ok(storage.List(&children), "list")) return false;
  for (const cfb::EntryInfo& child : children) {
    const std::string here = path + "/" + cfb::Utf16ToUtf8(child.name);
    if (child.type == cfb::EntryType::kStream) {
      cfb::Stream stream;
      if (!Ok(storage.OpenStream(child.name, &stream), "open stream")) return false;
      std::vector<uint8_t> bytes(child.size);
      size_t got = 0;
      if (!Ok(stream.ReadAt(0, bytes.data(), bytes.size(), &got), "read")) return false;
      bytes.resize(got);
      std::printf("stream %s size=%llu crc=%08x\n", here.c_str(), static_cast<unsigned long long>(child.size),
                  persist_cli::Crc32(bytes.data(), bytes.size()));
    } else {
      std::printf("storage %s clsid=%s state=%x times=%llu,%llu\n", here.c_str(), Hex(child.clsid).c_str(),
                  child.state_bits, static_cast<unsigned long long>(child.creation_time),
                  static_cast<unsigned long long>(child.modification_time));
      cfb::Storage sub;
      if (!Ok(storage.OpenStorage(child.name, &sub), "open storage") || !Dump(sub, here)) return false;
    }
  }
  return true;
}

int DumpFile(const std::string& path) {
  std::unique_ptr<cfb::CompoundFile> file;
  if (!Ok(cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadOnly, cfb::Options(), &file),
          "open")) {
    return 1;
  }
  cfb::EntryInfo root;
  if (!Ok(file->Root().Stat(&root), "stat")) return 1;
  // Dump prints only children, so the root's CLSID has to be shown here. The empty path passed
  // below makes the names start with a single slash.
  std::printf("version %u root clsid=%s\n", file->major_version(), Hex(root.clsid).c_str());
  return Dump(file->Root(), "") ? 0 : 1;
}

int Hold(const std::string& path) {
  std::unique_ptr<cfb::CompoundFile> file;
  if (!Ok(cfb::CompoundFile::Open(cfb::Env::Default(), path, cfb::OpenMode::kReadWrite, cfb::Options(), &file),
          "open")) {
    return 1;
  }
  std::printf("held\n");
  // Output to a pipe is buffered, so without the flush a waiting test would not see "held" while
  // this process blocks on its input.
  std::fflush(stdout);
  // Input is read and dropped; file stays in scope, and so open, until the end of input lets the
  // function return.
  while (std::getchar() != EOF) {
  }
  return 0;
}

std::u16string EntryName(uint32_t i) {
  const std::string s = "u" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

// The host's write of a record: open the entry, replace its vcard, write it, commit.
bool RewriteVcard(cfb::CompoundFile* file, uint32_t i, uint8_t fill) {
  cfb::Storage entry;
  cfb::Stream vcard;
  const std::vector<uint8_t> bytes(2176, fill);
  return Ok(file->Root().OpenStorage(EntryName(i), &entry), "open entry") &&
         Ok(entry.CreateStream(u"vcard", &vcard), "replace vcard") &&
         Ok(vcard.WriteAt(0, bytes.data(), bytes.size()), "write vcard") && Ok(file->Commit(), "commit");
}

int Vcards(const std::string& path, uint32_t n) {
  std::unique_ptr<cfb::CompoundFile> file;
  if (!Ok(cfb::CompoundFile::Create(cfb::Env::Default(), path, cfb::Options(), &file), "create")) return 1;
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  const std::vector<uint8_t> bytes(2176, 0x5A);
  for (uint32_t j = 0; j < n; ++j) {
    cfb::Storage entry;
    cfb::Stream vcard;
    if (!Ok(file->Root().CreateStorage(EntryName(order[j]), &entry), "create entry") ||
        !Ok(entry.CreateStream(u"vcard", &vcard), "create vcard") ||
        !Ok(vcard.WriteAt(0, bytes.data(), bytes.size()), "write vcard"))
      return 1;
    if (((j + 1) % 1000 == 0 || j + 1 == n) && !Ok(file->Commit(), "commit")) return 1;
  }
  std::mt19937 rng(5);
  for (uint32_t k = 0; k < 1000; ++k)
    if (!RewriteVcard(file.get(), rng() % n, uint8_t(k))) return 1;
  return 0;
}

int RewriteCost(const std::string& path, uint32_t n) {
  std::vector<uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    std::fclose(f);
  }
  const size_t size = bytes.size();
  cfb::MemEnv env;
  env.SetContents("f", std::move(bytes));
  std::unique_ptr<cfb::CompoundFile> file;
  std::mt19937 rng(17);
  auto host_write = [&](uint32_t k) {
    file.reset();
    return Ok(cfb::CompoundFile::Open(&env, "f", cfb::OpenMode::kReadWrite, cfb::Options(), &file), "open") &&
           RewriteVcard(file.get(), rng() % n, uint8_t(k));
  };
  for (uint32_t k = 0; k < 300; ++k)
    if (!host_write(k)) return 1;
  constexpr uint32_t kCommits = 100;
  env.SetCountingPages(true);
  env.TakeSyncCounts();  // what the last uncounted commit's sync pushed
  double pages = 0, writes = 0;
  for (uint32_t k = 0; k < kCommits; ++k) {
    if (!host_write(k)) return 1;
    for (const cfb::MemEnv::SyncCount& c : env.TakeSyncCounts()) {
      pages += double(c.pages);
      writes += double(c.write_calls);
    }
  }
  file.reset();
  const std::vector<uint8_t> after = env.Contents("f");
  const cfb::CheckReport report = cfb::CheckBytes(after.data(), after.size(), cfb::CheckOptions{});
  if (!report.ok()) {
    std::fprintf(stderr, "cfb_fixture: the rewritten file fails the checker: %s\n", report.problems.front().c_str());
    return 1;
  }
  std::printf("pages %.2f writes %.2f grew %lld\n", pages / kCommits, writes / kCommits,
              static_cast<long long>(after.size()) - static_cast<long long>(size));
  return 0;
}

}  // namespace

int WriteMalformed(const std::string& dir) {
  for (const cfbtest::MalformedCase& c : cfbtest::MalformedCases()) {
    const std::vector<uint8_t> bytes = c.make().Bytes();
    const std::string path = dir + "/" + c.name + ".cfb";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "cfb_fixture: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc == 4) return Make(argv[2], std::atoi(argv[3]));
  if (command == "dump" && argc == 3) return DumpFile(argv[2]);
  if (command == "malformed" && argc == 3) return WriteMalformed(argv[2]);
  if (command == "hold" && argc == 3) return Hold(argv[2]);
  if (command == "vcards" && argc == 4) return Vcards(argv[2], uint32_t(std::atoi(argv[3])));
  if (command == "rewrite-cost" && argc == 4) return RewriteCost(argv[2], uint32_t(std::atoi(argv[3])));
  std::fprintf(stderr, "usage: cfb_fixture make PATH VERSION | dump PATH | hold PATH | vcards PATH N | rewrite-cost PATH N\n");
  return 2;
}

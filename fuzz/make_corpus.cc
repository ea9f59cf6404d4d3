// Writes the fuzz targets' seed corpus: make_fuzz_corpus OUT_DIR
//
//   OUT_DIR/fuzz_open_walk/  sound files written by the engine (versions 3 and 4, mini and regular
//                            streams, many siblings, nested storages, class ids and times), sound
//                            files of other writers' shapes (a DIFAT in use, chain-shaped trees),
//                            and one file per malformed-file class, made by changing the fields of
//                            a sound file in place;
//   OUT_DIR/fuzz_mutate/     scripts of operations (mutate_script.h), on created files and on some
//                            of those images.
//
// Self-checks: every sound seed passes the checker (engine-written ones with the red-black rules),
// every malformed one fails it, and no seed is larger than the fuzzers' input limit. It exits
// non-zero when one does not hold. The committed corpus is its output (scripts/fuzz.sh --corpus).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/name.h"
#include "cfb/testing/mem_env.h"
#include "mutate_script.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fuzz::script::Op;
using fuzz::script::ScriptBuilder;

constexpr size_t kMaxSeed = 128 * 1024;  // scripts/fuzz.sh's -max_len
constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
constexpr uint32_t kReserved = 0xFFFFFFFB, kMaxReg = 0xFFFFFFFA, kNoStream = 0xFFFFFFFF;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make_fuzz_corpus: %s\n", what.c_str());
  std::exit(1);
}

void Must(const cfb::Status& s, const std::string& what) {
  if (!s.ok()) Die(what + ": " + s.ToString());
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// ---- Files written by the engine ----

Bytes Make(uint16_t version, const std::function<void(cfb::CompoundFile&, cfb::Storage)>& body) {
  cfb::MemEnv env;
  cfb::Options o;
  o.major_version = version;
  std::unique_ptr<cfb::CompoundFile> f;
  Must(cfb::CompoundFile::Create(&env, "/seed", o, &f), "create");
  body(*f, f->Root());
  Must(f->Commit(), "commit");
  f.reset();
  return env.Contents("/seed");
}

cfb::Storage AddStorage(cfb::Storage parent, const std::u16string& name) {
  cfb::Storage s;
  Must(parent.CreateStorage(name, &s), "create storage");
  return s;
}

void AddStream(cfb::Storage parent, const std::u16string& name, size_t n, uint32_t seed) {
  cfb::Stream s;
  Must(parent.CreateStream(name, &s), "create stream");
  if (n > 0) {
    const Bytes data = Pattern(n, seed);
    Must(s.WriteAt(0, data.data(), data.size()), "write");
  }
}

std::u16string Numbered(const char* prefix, unsigned i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%04u", prefix, i);
  std::u16string out;
  for (const char* p = buf; *p; ++p) out += static_cast<char16_t>(*p);
  return out;
}

// The bases the malformed seeds start from, as small as each class allows. Tiny: mini streams,
// an empty stream, nested storages and a non-ASCII name; one: also a regular stream; two: also a
// second regular stream, in a child storage.
void Tiny(cfb::CompoundFile&, cfb::Storage root) {
  AddStream(root, u"vcard", 130, 1);
  AddStream(root, u"empty", 0, 3);
  AddStream(root, u"\u00DCb\u00EBr", 70, 4);
  cfb::Storage contacts = AddStorage(root, u"contacts");
  cfb::Storage nested = AddStorage(contacts, u"nested");
  AddStream(nested, u"x", 40, 6);
}

void One(cfb::CompoundFile& f, cfb::Storage root) {
  Tiny(f, root);
  AddStream(root, u"photo", 4096, 2);
}

void Two(cfb::CompoundFile& f, cfb::Storage root) {
  One(f, root);
  cfb::Storage contacts;
  Must(root.OpenStorage(u"contacts", &contacts), "open contacts");
  AddStream(contacts, u"big", 4100, 5);
}

// ---- Raw access to a file's structures, for making malformed copies ----

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Entry fields.
constexpr size_t kLeft = 0x44, kRight = 0x48, kChild = 0x4C, kStart = 0x74, kSize = 0x78;

class Image {
 public:
  explicit Image(Bytes bytes) : b(std::move(bytes)) {}
  Bytes b;

  uint8_t* At(size_t off) {
    if (off + 8 > b.size()) Die("offset " + std::to_string(off) + " past the image");
    return b.data() + off;
  }
  uint32_t H32(size_t off) { return Le32(At(off)); }
  void SetH16(size_t off, uint16_t v) { Put16(At(off), v); }
  void SetH32(size_t off, uint32_t v) { Put32(At(off), v); }
  uint32_t SectorSize() { return 1u << Le16(At(0x1E)); }
  size_t Offset(uint32_t s) { return static_cast<size_t>(s + 1) * SectorSize(); }

  uint32_t FatLoc(uint32_t k) {
    if (k < 109) return H32(0x4C + 4 * k);
    const uint32_t per = SectorSize() / 4 - 1;
    uint32_t d = H32(0x44);
    k -= 109;
    while (k >= per) {
      d = Le32(At(Offset(d) + 4 * per));
      k -= per;
    }
    return Le32(At(Offset(d) + 4 * k));
  }
  size_t FatOffset(uint32_t s) {
    const uint32_t per = SectorSize() / 4;
    return Offset(FatLoc(s / per)) + 4 * (s % per);
  }
  uint32_t Fat(uint32_t s) { return Le32(At(FatOffset(s))); }
  void SetFat(uint32_t s, uint32_t v) { Put32(At(FatOffset(s)), v); }
  std::vector<uint32_t> Chain(uint32_t start) {
    std::vector<uint32_t> out;
    for (uint32_t s = start; s <= kMaxReg && out.size() < 100000; s = Fat(s)) out.push_back(s);
    return out;
  }

  std::vector<uint32_t> DirChain() { return Chain(H32(0x30)); }
  uint32_t Entries() { return static_cast<uint32_t>(DirChain().size() * (SectorSize() / 128)); }
  size_t EntryOffset(uint32_t id) {
    const uint32_t per = SectorSize() / 128;
    return Offset(DirChain().at(id / per)) + 128 * (id % per);
  }
  uint32_t E32(uint32_t id, size_t field) { return Le32(At(EntryOffset(id) + field)); }
  void SetE32(uint32_t id, size_t field, uint32_t v) { Put32(At(EntryOffset(id) + field), v); }
  void SetE64(uint32_t id, size_t field, uint64_t v) { Put64(At(EntryOffset(id) + field), v); }
  void SetType(uint32_t id, uint8_t t) { *At(EntryOffset(id) + 0x42) = t; }
  void SetColor(uint32_t id, uint8_t c) { *At(EntryOffset(id) + 0x43) = c; }
  std::u16string Name(uint32_t id) {
    uint8_t* e = At(EntryOffset(id));
    const uint16_t len = Le16(e + 0x40);
    std::u16string out;
    for (uint16_t i = 0; i + 2 < len && i < 62; i += 2) out += static_cast<char16_t>(Le16(e + i));
    return out;
  }
  uint32_t Find(const std::u16string& name) {
    for (uint32_t id = 0; id < Entries(); ++id) {
      if (At(EntryOffset(id))[0x42] != 0 && Name(id) == name) return id;
    }
    Die("no entry named in the image");
  }

  uint32_t MiniFat(uint32_t m) {
    const uint32_t per = SectorSize() / 4;
    return Le32(At(Offset(Chain(H32(0x3C)).at(m / per)) + 4 * (m % per)));
  }
  void SetMiniFat(uint32_t m, uint32_t v) {
    const uint32_t per = SectorSize() / 4;
    Put32(At(Offset(Chain(H32(0x3C)).at(m / per)) + 4 * (m % per)), v);
  }
  std::vector<uint32_t> MiniChain(uint32_t start) {
    std::vector<uint32_t> out;
    for (uint32_t m = start; m <= kMaxReg && out.size() < 100000; m = MiniFat(m)) out.push_back(m);
    return out;
  }
};

// A version 3 file whose FAT has 110 sectors, so that the DIFAT holds one sector: more FAT
// sectors than the file needs (as a file that shrank keeps), which readers accept.
Bytes DifatFile() {
  constexpr uint32_t kSs = 512, kFatSectors = 110, kDifat = 110, kDir = 111, kData = 112, kDataSectors = 8;
  constexpr uint32_t kSectors = kData + kDataSectors;
  Bytes b(static_cast<size_t>(kSectors + 1) * kSs, 0);
  uint8_t* h = b.data();
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(h, sig, 8);
  Put16(h + 0x18, 0x3E);
  Put16(h + 0x1A, 3);
  Put16(h + 0x1C, 0xFFFE);
  Put16(h + 0x1E, 9);
  Put16(h + 0x20, 6);
  Put32(h + 0x2C, kFatSectors);
  Put32(h + 0x30, kDir);
  Put32(h + 0x38, 4096);
  Put32(h + 0x3C, kEnd);
  Put32(h + 0x44, kDifat);
  Put32(h + 0x48, 1);
  for (uint32_t k = 0; k < 109; ++k) Put32(h + 0x4C + 4 * k, k);
  auto sector = [&](uint32_t s) { return b.data() + static_cast<size_t>(s + 1) * kSs; };
  for (uint32_t s = 0; s < kFatSectors * (kSs / 4); ++s) {
    uint32_t v = kFree;
    if (s < kFatSectors) v = kFatSect;
    if (s == kDifat) v = kDifSect;
    if (s == kDir) v = kEnd;
    if (s >= kData && s < kSectors) v = s + 1 == kSectors ? kEnd : s + 1;
    Put32(sector(s / (kSs / 4)) + 4 * (s % (kSs / 4)), v);
  }
  uint8_t* d = sector(kDifat);
  for (uint32_t i = 0; i < kSs / 4; ++i) Put32(d + 4 * i, kFree);
  Put32(d, 109);
  Put32(d + kSs - 4, kEnd);
  uint8_t* dir = sector(kDir);
  for (int i = 0; i < 4; ++i) {
    Put32(dir + 128 * i + kLeft, kNoStream);
    Put32(dir + 128 * i + kRight, kNoStream);
    Put32(dir + 128 * i + kChild, kNoStream);
  }
  const std::u16string root = u"Root Entry", big = u"big";
  for (size_t i = 0; i < root.size(); ++i) Put16(dir + 2 * i, root[i]);
  Put16(dir + 0x40, static_cast<uint16_t>((root.size() + 1) * 2));
  dir[0x42] = 5;
  dir[0x43] = 1;
  Put32(dir + kChild, 1);
  Put32(dir + kStart, kEnd);
  uint8_t* e = dir + 128;
  for (size_t i = 0; i < big.size(); ++i) Put16(e + 2 * i, big[i]);
  Put16(e + 0x40, static_cast<uint16_t>((big.size() + 1) * 2));
  e[0x42] = 2;
  e[0x43] = 1;
  Put32(e + kStart, kData);
  Put32(e + kSize, kDataSectors * kSs);
  const Bytes data = Pattern(kDataSectors * kSs, 77);
  std::memcpy(sector(kData), data.data(), data.size());
  return b;
}

// Relinks the root's children as one chain to the right, in name order, all of one color: the
// shape of trees from writers that never balance (Wine writes every node red).
Bytes Chained(Bytes file, uint8_t color) {
  Image im(std::move(file));
  std::vector<std::pair<std::u16string, uint32_t>> kids;
  for (uint32_t id = 1; id < im.Entries(); ++id) {
    if (im.At(im.EntryOffset(id))[0x42] != 0) kids.push_back({im.Name(id), id});
  }
  std::sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) { return cfb::CompareNames(a.first, b.first) < 0; });
  im.SetE32(0, kChild, kids.front().second);
  for (size_t i = 0; i < kids.size(); ++i) {
    const uint32_t id = kids[i].second;
    im.SetE32(id, kLeft, kNoStream);
    im.SetE32(id, kRight, i + 1 < kids.size() ? kids[i + 1].second : kNoStream);
    im.SetColor(id, color);
  }
  return im.b;
}

// ---- The corpus ----

// kLenient: a fault that readers tolerate (the checker may report it or not).
enum class Expect { kSound, kSoundNotRedBlack, kMalformed, kLenient };

struct Seed {
  std::string name;
  Bytes bytes;
};

class Corpus {
 public:
  explicit Corpus(std::filesystem::path out) : out_(std::move(out)) {}

  void File(const std::string& name, Bytes bytes, Expect expect) {
    cfb::CheckOptions lenient, strict;
    lenient.require_red_black = false;
    strict.require_red_black = true;
    const bool ok = cfb::CheckBytes(bytes.data(), bytes.size(), lenient).ok();
    const bool rb = cfb::CheckBytes(bytes.data(), bytes.size(), strict).ok();
    if (expect == Expect::kSound && !rb) Complain(name + ": a sound seed fails the checker");
    if (expect == Expect::kSoundNotRedBlack && (!ok || rb)) {
      Complain(name + ": should pass the checker only without the red-black rules");
    }
    if (expect == Expect::kMalformed && ok) Complain(name + ": a malformed seed passes the checker");
    Write("fuzz_open_walk", name + ".cfb", bytes);
  }

  void Unrelated(const std::string& name, const Bytes& bytes) { Write("fuzz_unrelated_write", name + ".cfb", bytes); }

  void Mutate(const std::string& name, const ScriptBuilder& script, const Bytes& image) {
    Write("fuzz_mutate", name + ".bin", script.Input(image));
  }

  int Finish() {
    std::printf("make_fuzz_corpus: %zu files, %zu bytes, in %s\n", files_, bytes_, out_.string().c_str());
    return failures_ == 0 ? 0 : 1;
  }

 private:
  void Complain(const std::string& what) {
    std::fprintf(stderr, "make_fuzz_corpus: %s\n", what.c_str());
    ++failures_;
  }

  void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    if (bytes.size() > kMaxSeed) Complain(name + ": " + std::to_string(bytes.size()) + " bytes, past the input limit");
    const std::filesystem::path dir = out_ / target;
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) Die("cannot write " + (dir / name).string());
    ++files_;
    bytes_ += bytes.size();
  }

  std::filesystem::path out_;
  size_t files_ = 0, bytes_ = 0;
  int failures_ = 0;
};

// A malformed copy of `base`.
Bytes Broken(const Bytes& base, const std::function<void(Image&)>& change) {
  Image im(base);
  change(im);
  return im.b;
}

struct Bases {
  Bytes tiny3 = Make(3, Tiny), one3 = Make(3, One), two3 = Make(3, Two), one4 = Make(4, One);
  Bytes empty4 = Make(4, [](cfb::CompoundFile&, cfb::Storage) {});
};

void SoundFiles(Corpus& c, const Bases& b) {
  c.File("sound_empty_v3", Make(3, [](cfb::CompoundFile&, cfb::Storage) {}), Expect::kSound);
  c.File("sound_empty_v4", b.empty4, Expect::kSound);
  c.File("sound_tiny_v3", b.tiny3, Expect::kSound);
  c.File("sound_sample_v3", b.two3, Expect::kSound);
  c.File("sound_sample_v4", b.one4, Expect::kSound);
  c.File("sound_cutoff_sizes", Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
           const size_t sizes[] = {0, 1, 63, 64, 65, 4095, 4096, 4097};
           for (unsigned i = 0; i < 8; ++i) AddStream(root, Numbered("s", static_cast<unsigned>(sizes[i])), sizes[i], i);
         }), Expect::kSound);
  c.File("sound_siblings_120", Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
           for (unsigned i = 0; i < 120; ++i) AddStream(root, Numbered("e", i), i % 7 == 0 ? 0 : i % 30, i);
         }), Expect::kSound);
  c.File("sound_nested_30", Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
           cfb::Storage s = root;
           for (unsigned i = 0; i < 30; ++i) {
             s = AddStorage(s, Numbered("level", i));
             AddStream(s, u"data", 10 + i, i);
           }
         }), Expect::kSound);
  c.File("sound_metadata", Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
           std::array<uint8_t, 16> id{};
           for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 17 + 1);
           Must(root.SetClsid(id), "clsid");
           cfb::Storage s = AddStorage(root, u"meta");
           Must(s.SetStateBits(0x12345678), "state bits");
           Must(s.SetTimes(0x01D0000000000000ull, 0x01D1000000000000ull), "times");
           AddStream(s, u"\u03A3\u03C3\u03C2", 10, 1);
           AddStream(s, u"\U0001F600", 10, 2);
         }), Expect::kSound);
  // Replaced and destroyed content: freed sectors zeroed, directory entries reused.
  {
    cfb::MemEnv env;
    cfb::Options o;
    std::unique_ptr<cfb::CompoundFile> f;
    Must(cfb::CompoundFile::Create(&env, "/seed", o, &f), "create");
    Two(*f, f->Root());
    Must(f->Commit(), "commit");
    Must(f->Root().DestroyElement(u"contacts"), "destroy");
    AddStream(f->Root(), u"photo", 4500, 11);
    AddStream(f->Root(), u"new", 1000, 12);
    Must(f->Commit(), "commit");
    f.reset();
    c.File("sound_after_destroy", env.Contents("/seed"), Expect::kSound);
  }
  c.File("sound_difat_in_use", DifatFile(), Expect::kSound);
  const Bytes sixty = Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
    for (unsigned i = 0; i < 60; ++i) AddStream(root, Numbered("w", i), i % 3 == 0 ? 0 : 8, i);
  });
  c.File("chain_tree_all_red", Chained(sixty, 0), Expect::kSoundNotRedBlack);
  c.File("chain_tree_all_black", Chained(sixty, 1), Expect::kSoundNotRedBlack);
}

void MalformedFiles(Corpus& c, const Bases& b) {
  using E = Expect;
  auto file = [&](const std::string& name, const Bytes& base, const std::function<void(Image&)>& change,
                  E expect = E::kMalformed) { c.File(name, Broken(base, change), expect); };
  auto photo = [](Image& im) { return im.Find(u"photo"); };
  auto big = [](Image& im) { return im.Find(u"big"); };
  auto chain = [](Image& im, uint32_t id) { return im.Chain(im.E32(id, kStart)); };
  const Bytes& one = b.one3;

  // FAT chains.
  file("fat_loop", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch.back(), ch.front()); });
  file("fat_self_loop", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[2], ch[2]); });
  file("fat_chains_shared", b.two3, [&](Image& im) { im.SetE32(photo(im), kStart, chain(im, big(im))[1]); });
  file("fat_chain_joins_another", b.two3, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[3], chain(im, big(im))[2]); });
  file("fat_chain_into_directory", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], im.DirChain()[0]); });
  file("fat_chain_into_fat", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], im.FatLoc(0)); });
  file("fat_chain_into_mini_stream", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], im.E32(0, kStart)); });
  file("fat_id_out_of_range", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], 1000000); });
  file("fat_id_maxregsect", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], kMaxReg); });
  file("fat_id_reserved_fffffffb", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], kReserved); });
  file("fat_id_difsect", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], kDifSect); });
  file("fat_id_fatsect", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], kFatSect); });
  file("fat_id_freesect", one, [&](Image& im) { auto ch = chain(im, photo(im)); im.SetFat(ch[1], kFree); });
  file("start_out_of_range", one, [&](Image& im) { im.SetE32(photo(im), kStart, 1000000); });
  file("start_reserved", one, [&](Image& im) { im.SetE32(photo(im), kStart, kReserved); });
  file("start_freesect", one, [&](Image& im) { im.SetE32(photo(im), kStart, kFree); });
  file("start_endofchain_with_size", one, [&](Image& im) { im.SetE32(photo(im), kStart, kEnd); });

  // Mini FAT chains and the mini stream.
  const Bytes& tiny = b.tiny3;
  auto vcard = [](Image& im) { return im.Find(u"vcard"); };
  auto mchain = [](Image& im, uint32_t id) { return im.MiniChain(im.E32(id, kStart)); };
  file("minifat_loop", tiny, [&](Image& im) { auto ch = mchain(im, vcard(im)); im.SetMiniFat(ch.back(), ch.front()); });
  file("minifat_self_loop", tiny, [&](Image& im) { auto ch = mchain(im, vcard(im)); im.SetMiniFat(ch[1], ch[1]); });
  file("mini_chains_shared", tiny, [&](Image& im) { im.SetE32(im.Find(u"x"), kStart, mchain(im, vcard(im))[1]); });
  file("mini_id_out_of_range", tiny, [&](Image& im) { auto ch = mchain(im, vcard(im)); im.SetMiniFat(ch[1], 5000); });
  file("mini_id_reserved", tiny, [&](Image& im) { auto ch = mchain(im, vcard(im)); im.SetMiniFat(ch[1], kReserved); });
  file("mini_start_out_of_range", tiny, [&](Image& im) { im.SetE32(vcard(im), kStart, 100000); });
  file("mini_stream_chain_loop", b.two3, [&](Image& im) { auto ch = im.Chain(im.E32(0, kStart)); im.SetFat(ch.back(), ch.front()); });
  file("mini_stream_start_reserved", tiny, [&](Image& im) { im.SetE32(0, kStart, kReserved); });
  file("mini_stream_size_huge_v4", b.one4, [&](Image& im) { im.SetE64(0, kSize, uint64_t{1} << 40); });
  file("minifat_sector_self_loop", tiny, [&](Image& im) { uint32_t s = im.H32(0x3C); im.SetFat(s, s); });
  file("minifat_start_out_of_range", tiny, [&](Image& im) { im.SetH32(0x3C, 1000000); });

  // The directory.
  auto contacts = [](Image& im) { return im.Find(u"contacts"); };
  auto nested = [](Image& im) { return im.Find(u"nested"); };
  file("dir_cycle_to_ancestor", tiny, [&](Image& im) { im.SetE32(nested(im), kChild, contacts(im)); });
  file("dir_cycle_to_root", tiny, [&](Image& im) { im.SetE32(contacts(im), kChild, 0); });
  file("dir_storage_child_is_itself", tiny, [&](Image& im) { im.SetE32(contacts(im), kChild, contacts(im)); });
  file("dir_entry_reached_twice", tiny, [&](Image& im) { im.SetE32(nested(im), kChild, vcard(im)); });
  file("dir_sibling_cycle", tiny, [&](Image& im) {
    const uint32_t top = im.E32(0, kChild);
    if (im.E32(top, kLeft) != kNoStream) {
      im.SetE32(im.E32(top, kLeft), kRight, top);
    } else {
      im.SetE32(im.E32(top, kRight), kLeft, top);
    }
  });
  file("dir_link_out_of_range", tiny, [&](Image& im) { im.SetE32(im.E32(0, kChild), kLeft, 5000); });
  file("dir_link_reserved", tiny, [&](Image& im) { im.SetE32(contacts(im), kChild, kReserved); });
  file("dir_link_difsect", tiny, [&](Image& im) { im.SetE32(im.E32(0, kChild), kRight, kDifSect); });
  file("dir_link_to_unused_entry", tiny, [&](Image& im) { im.SetE32(nested(im), kChild, im.Entries() - 1); });
  file("dir_chain_loop", tiny, [&](Image& im) { auto ch = im.DirChain(); im.SetFat(ch.back(), ch.front()); });
  file("dir_start_out_of_range", tiny, [&](Image& im) { im.SetH32(0x30, 1000000); });
  file("root_is_storage", tiny, [&](Image& im) { im.SetType(0, 1); });
  file("root_is_unused", tiny, [&](Image& im) { im.SetType(0, 0); });

  // Sizes.
  file("stream_size_beyond_chain", one, [&](Image& im) { im.SetE32(photo(im), kSize, 100000); });
  file("stream_size_beyond_mini_chain", tiny, [&](Image& im) { im.SetE32(vcard(im), kSize, 3000); });
  file("stream_small_size_on_regular_chain", one, [&](Image& im) { im.SetE32(photo(im), kSize, 300); });
  file("stream_large_size_on_mini_chain", tiny, [&](Image& im) { im.SetE32(vcard(im), kSize, 5000); });
  file("size_past_4gib_v4", b.one4, [&](Image& im) { im.SetE64(im.Find(u"photo"), kSize, (uint64_t{1} << 32) + 5000); });
  file("size_all_ones_v4", b.one4, [&](Image& im) { im.SetE64(im.Find(u"vcard"), kSize, ~uint64_t{0}); });
  file("size_near_4gib_v3", one, [&](Image& im) { im.SetE32(photo(im), kSize, 0xFFFFF000); });
  // Junk in the high half of a version 3 size: read as the low half alone.
  file("junk_high_size_v3", one, [&](Image& im) { im.SetE32(photo(im), kSize + 4, 0xDEADBEEF); }, E::kSound);

  // The header.
  for (uint16_t shift : {0, 7, 8, 10, 12, 16, 31, 0xFFFF}) {
    file("sector_shift_" + std::to_string(shift), tiny, [&](Image& im) { im.SetH16(0x1E, shift); });
  }
  file("v4_with_sector_shift_9", b.empty4, [&](Image& im) { im.SetH16(0x1E, 9); });
  file("mini_sector_shift_0", tiny, [&](Image& im) { im.SetH16(0x20, 0); });
  file("mini_sector_shift_12", tiny, [&](Image& im) { im.SetH16(0x20, 12); });
  file("mini_cutoff_0", tiny, [&](Image& im) { im.SetH32(0x38, 0); });
  file("mini_cutoff_all_ones", tiny, [&](Image& im) { im.SetH32(0x38, 0xFFFFFFFF); });
  file("major_version_2", tiny, [&](Image& im) { im.SetH16(0x1A, 2); });
  file("byte_order_wrong", tiny, [&](Image& im) { im.SetH16(0x1C, 0xFEFF); });
  file("signature_wrong", tiny, [&](Image& im) { im.b[7] = 0; });
  file("fat_count_zero", tiny, [&](Image& im) { im.SetH32(0x2C, 0); });
  file("fat_count_huge", tiny, [&](Image& im) { im.SetH32(0x2C, 0x7FFFFFFF); });
  file("fat_count_all_ones", tiny, [&](Image& im) { im.SetH32(0x2C, 0xFFFFFFFF); });
  file("dir_count_huge_v4", b.empty4, [&](Image& im) { im.SetH32(0x28, 0x7FFFFFFF); }, E::kLenient);
  file("minifat_count_huge", tiny, [&](Image& im) { im.SetH32(0x40, 0x7FFFFFFF); });
  file("difat_count_huge_without_chain", tiny, [&](Image& im) { im.SetH32(0x48, 0x7FFFFFFF); });
  file("difat_start_junk", tiny, [&](Image& im) { im.SetH32(0x44, 12345); im.SetH32(0x48, 1); });
  file("header_difat_entry_reserved", tiny, [&](Image& im) { im.SetH32(0x4C, kReserved); });

  // Truncated files.
  auto cut = [&](const std::string& name, const Bytes& base, size_t n) {
    c.File(name, Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(std::min(n, base.size()))), E::kMalformed);
  };
  cut("truncated_empty", tiny, 0);
  cut("truncated_mid_header", tiny, 100);
  cut("truncated_to_header", tiny, 512);
  cut("truncated_mid_file", one, one.size() / 2);
  c.File("truncated_unpadded_last_sector", Bytes(one.begin(), one.end() - 100), E::kLenient);

  // The DIFAT.
  file("difat_loop", DifatFile(), [](Image& im) {
    const uint32_t d = im.H32(0x44);
    im.SetH32(0x48, 2);
    Put32(im.At(im.Offset(d) + 508), d);
  });

  // Deep and cyclic trees.
  const Bytes deep = Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
    cfb::Storage s = root;
    for (unsigned i = 0; i < 100; ++i) s = AddStorage(s, u"d");
    AddStream(s, u"bottom", 10, 1);
  });
  c.File("sound_deep_nesting_100", deep, E::kSound);
  file("deep_nesting_cycle", deep, [](Image& im) {
    // The deepest storage's child becomes the first storage: a cycle 100 levels long.
    uint32_t id = im.E32(0, kChild), first = id;
    for (;;) {
      const uint32_t next = im.E32(id, kChild);
      if (next == kNoStream || im.At(im.EntryOffset(next))[0x42] != 1) break;
      id = next;
    }
    im.SetE32(id, kChild, first);
  });
  const Bytes sixty = Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
    for (unsigned i = 0; i < 60; ++i) AddStream(root, Numbered("w", i), 8, i);
  });
  file("chain_tree_cycle", Chained(sixty, 0), [](Image& im) {
    uint32_t id = im.E32(0, kChild);
    while (im.E32(id, kRight) != kNoStream) id = im.E32(id, kRight);
    im.SetE32(id, kRight, im.E32(0, kChild));
  });
}

void MutateScripts(Corpus& c, const Bases& base) {
  using fuzz::script::kSettingDurable;
  using fuzz::script::kSettingIdentity;
  using fuzz::script::kSettingSmallCache;
  using fuzz::script::kSettingVersion4;
  // Names: indices into Alphabet(); 128 + k: the k-th child of the current storage.
  constexpr uint8_t a = 0, A = 1, b = 2, e_acute = 6, E_acute = 7, sigma = 8, Sigma = 9, final_sigma = 10;
  constexpr uint8_t emoji = 15, longest = 24, too_long = 25, empty = 26, slash = 27, child0 = 128, child1 = 129;
  // Offsets (c % 16): 0 zero, 1 size, 3 4095, 4 4096, 10 u16, 14 absurd + 1 byte. Lengths: 1 one,
  // 8 4095, 9 4096, 10 4097, 11 to the cutoff, 13 8191, 15 70000. Sizes: 0 zero, 2 4095, 3 4096,
  // 4 4097, 12 100000, 14 absurd + 1 byte.
  const Bytes none;

  ScriptBuilder cutoff(0);
  cutoff.Add(Op::kCreateStream, {a}).Add(Op::kWrite, {a, 0, 8, 1, 0}).Add(Op::kCommit)
      .Add(Op::kWrite, {a, 1, 1, 2, 0}).Add(Op::kCommit).Add(Op::kSetSize, {a, 2}).Add(Op::kCommit)
      .Add(Op::kReopen).Add(Op::kRead, {a, 0, 8}).Add(Op::kCreateStorage, {b}).Add(Op::kCd, {b})
      .Add(Op::kCreateStream, {sigma}).Add(Op::kWrite, {Sigma, 0, 15, 3, 0}).Add(Op::kUp).Add(Op::kList)
      .Add(Op::kCommit).Add(Op::kDestroy, {b}).Add(Op::kCommit).Add(Op::kReopen).Add(Op::kList);
  c.Mutate("created_v3_cutoff", cutoff, none);

  ScriptBuilder v4script(kSettingVersion4 | kSettingDurable);
  v4script.Add(Op::kCreateStorage, {e_acute}).Add(Op::kCd, {E_acute}).Add(Op::kSetMeta, {1, 0x34, 0x12, 0x00})
      .Add(Op::kCreateStream, {emoji}).Add(Op::kWrite, {emoji, 4, 10, 5, 0}).Add(Op::kHold, {0, emoji})
      .Add(Op::kCommit).Add(Op::kUseHeld, {0, 1, 200}).Add(Op::kDestroy, {emoji}).Add(Op::kUseHeld, {0, 1, 10})
      .Add(Op::kRevert).Add(Op::kUseHeld, {0, 0}).Add(Op::kSetSize, {emoji, 12}).Add(Op::kCommit)
      .Add(Op::kReopen).Add(Op::kList);
  c.Mutate("created_v4_handles", v4script, none);

  ScriptBuilder names(kSettingIdentity);
  names.Add(Op::kCreateStream, {a}).Add(Op::kCreateStream, {A}).Add(Op::kCreateStream, {sigma})
      .Add(Op::kCreateStorage, {final_sigma}).Add(Op::kCreateStream, {longest}).Add(Op::kCreateStream, {too_long})
      .Add(Op::kCreateStream, {empty}).Add(Op::kCreateStorage, {slash}).Add(Op::kList).Add(Op::kCommit)
      .Add(Op::kReopen).Add(Op::kWrite, {longest, 0, 13, 7, 0}).Add(Op::kCommit).Add(Op::kReopen)
      .Add(Op::kDestroy, {A}).Add(Op::kList).Add(Op::kCommit).Add(Op::kReopen);
  c.Mutate("created_names_and_hints", names, none);

  ScriptBuilder faults(kSettingSmallCache);
  faults.Add(Op::kCreateStream, {a}).Add(Op::kWrite, {a, 0, 15, 9, 0}).Add(Op::kCommit)
      .Add(Op::kWrite, {a, 10, 0x10, 0x20, 13, 11, 0}).Add(Op::kFault, {3, 0}).Add(Op::kCommit)
      .Add(Op::kReopen).Add(Op::kRead, {a, 0, 15}).Add(Op::kFault, {1, 1}).Add(Op::kCreateStream, {b})
      .Add(Op::kCommit).Add(Op::kReopen).Add(Op::kList);
  c.Mutate("created_faults", faults, none);

  ScriptBuilder limits(0);
  limits.Add(Op::kCreateStream, {a}).Add(Op::kWrite, {a, 14, 0, 1, 1, 0}).Add(Op::kSetSize, {a, 14, 4})
      .Add(Op::kSetSize, {a, 14, 1}).Add(Op::kWrite, {a, 0, 1, 1, 0}).Add(Op::kCommit).Add(Op::kList);
  c.Mutate("created_limits", limits, none);

  ScriptBuilder sample(0);
  sample.Add(Op::kRead, {child0, 0, 15}).Add(Op::kCd, {child0}).Add(Op::kCd, {child0}).Add(Op::kList)
      .Add(Op::kWrite, {child0, 1, 9, 1, 0}).Add(Op::kUp).Add(Op::kDestroy, {child1}).Add(Op::kCommit)
      .Add(Op::kReopen).Add(Op::kCreateStream, {a}).Add(Op::kWrite, {a, 0, 10, 2, 0}).Add(Op::kCommit)
      .Add(Op::kReopen).Add(Op::kList);
  c.Mutate("sample_v3_edit", sample, base.two3);
  ScriptBuilder sample4(kSettingIdentity);
  sample4.Add(Op::kSetSize, {child1, 3}).Add(Op::kCommit).Add(Op::kReopen).Add(Op::kSetSize, {child1, 2})
      .Add(Op::kCommit).Add(Op::kReopen).Add(Op::kList);
  c.Mutate("sample_v4_resize", sample4, base.one4);

  const Bytes forty = Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
    for (unsigned i = 0; i < 40; ++i) AddStream(root, Numbered("w", i), 8, i);
  });
  ScriptBuilder rebuild(0);
  rebuild.Add(Op::kCreateStream, {a}).Add(Op::kDestroy, {child0}).Add(Op::kCommit).Add(Op::kReopen).Add(Op::kList);
  c.Mutate("chain_tree_rebuild", rebuild, Chained(forty, 0));

  ScriptBuilder grow(0);
  grow.Add(Op::kWrite, {child0, 1, 15, 1, 0}).Add(Op::kCommit).Add(Op::kReopen).Add(Op::kList);
  c.Mutate("difat_grow", grow, DifatFile());

  ScriptBuilder hostile(0);
  hostile.Add(Op::kRead, {child0, 0, 15}).Add(Op::kRead, {child1, 0, 15}).Add(Op::kCd, {child0})
      .Add(Op::kCreateStream, {a}).Add(Op::kWrite, {child0, 0, 9, 1, 0}).Add(Op::kCommit).Add(Op::kReopen);
  Image looped(base.one3);
  {
    auto ch = looped.Chain(looped.E32(looped.Find(u"photo"), kStart));
    looped.SetFat(ch.back(), ch.front());
  }
  c.Mutate("hostile_fat_loop", hostile, looped.b);
  Image cyclic(base.tiny3);
  cyclic.SetE32(cyclic.Find(u"nested"), kChild, cyclic.Find(u"contacts"));
  c.Mutate("hostile_dir_cycle", hostile, cyclic.b);
  Image longer(base.tiny3);
  longer.SetE32(longer.Find(u"vcard"), kSize, 3000);
  c.Mutate("hostile_size_past_chain", hostile, longer.b);
}

}  // namespace

// Record stores with a damaged chain that reading alone may not notice, for a write of an
// unrelated record: the last FAT or mini FAT entry of a chain free, a chain run into another, a
// partial last mini sector, a size past the file.
void UnrelatedWriteFiles(Corpus& c) {
  const Bytes store = Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
    cfb::Storage ann = AddStorage(root, u"ann");
    AddStream(ann, u"version", 5, 1);
    AddStream(ann, u"vcard", 2176, 2);
    AddStream(ann, u"photo", 5000, 3);
    cfb::Storage bob = AddStorage(root, u"bob");
    AddStream(bob, u"photo", 9000, 4);
    AddStream(bob, u"version", 300, 5);
  });
  auto chain = [](Image& im, uint32_t id) { return im.Chain(im.E32(id, kStart)); };
  auto mchain = [](Image& im, uint32_t id) { return im.MiniChain(im.E32(id, kStart)); };
  auto file = [&](const std::string& name, const std::function<void(Image&)>& change) {
    c.Unrelated(name, Broken(store, change));
  };
  file("store_sound", [](Image&) {});
  file("store_last_fat_entry_free", [&](Image& im) { im.SetFat(chain(im, im.Find(u"photo")).back(), kFree); });
  file("store_last_minifat_entry_free", [&](Image& im) { im.SetMiniFat(mchain(im, im.Find(u"vcard")).back(), kFree); });
  file("store_chain_joins_another", [&](Image& im) {
    const uint32_t photo = im.Find(u"photo");
    uint32_t other = 0;
    for (uint32_t id = 1; id < 16 && other == 0; ++id)
      if (id != photo && im.E32(id, kSize) >= 4096) other = id;
    im.SetFat(chain(im, photo)[0], chain(im, other)[1]);
  });
  file("store_mini_chain_joins_another", [&](Image& im) {
    im.SetMiniFat(mchain(im, im.Find(u"vcard"))[3], mchain(im, im.Find(u"version"))[0]);
  });
  file("store_partial_last_mini_sector", [](Image& im) { im.SetE32(0, kSize, im.E32(0, kSize) - 1); });
  file("store_size_past_the_file", [](Image& im) { im.SetE32(im.Find(u"photo"), kSize, 0xFFFFF000); });
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus OUT_DIR\n");
    return 2;
  }
  Corpus c(argv[1]);
  const Bases b;
  SoundFiles(c, b);
  MalformedFiles(c, b);
  MutateScripts(c, b);
  UnrelatedWriteFiles(c);
  return c.Finish();
}

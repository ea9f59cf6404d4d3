// Writes the fuzz targets' seed corpus: make_fuzz_corpus OUT_DIR
//
//   OUT_DIR/fuzz_open_walk/        sound files written by the engine (engine_*: versions 3 and 4,
//                                  mini and regular streams, many siblings, nested storages, class
//                                  ids and times), and every case of the malformed-file table
//                                  (cfb/testing/raw/malformed_cases.h) that fits the input limit:
//                                  sound files of other writers' shapes (a DIFAT in use,
//                                  chain-shaped trees) and one file per malformed-file class;
//   OUT_DIR/fuzz_mutate/           scripts of operations (mutate_script.h), on created files, on
//                                  engine-written files and on cases of the table;
//   OUT_DIR/fuzz_unrelated_write/  the sample file of the table, sound and with each damage of
//                                  the damaged-chain table;
//   OUT_DIR/fuzz_repair/           the sample file (versions 3 and 4) with one field changed each.
//
// Self-checks: every engine-written seed passes the checker with the red-black rules, every case
// of the table checks as the table says (clean, clean only without the red-black rules, or with
// its reports), and no seed is larger than the fuzzers' input limit. It exits non-zero when one
// does not hold. The committed corpus is its output (scripts/fuzz.sh --corpus).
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
#include "cfb/testing/mem_env.h"
#include "damaged_tree_cases.h"
#include "malformed_cases.h"
#include "mutate_script.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fuzz::script::Op;
using fuzz::script::ScriptBuilder;

using cfbtest::Pattern;

constexpr size_t kMaxSeed = 128 * 1024;  // scripts/fuzz.sh's -max_len

// Ends the run at once, for failures that leave nothing sensible to write; Corpus::Complain is the
// counterpart that counts a failure and lets the run go on.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make_fuzz_corpus: %s\n", what.c_str());
  std::exit(1);
}

// Turns a failed engine call into the end of the run, so that no seed is made from a half-done
// sequence of operations.
void Must(const cfb::Status& s, const std::string& what) {
  if (!s.ok()) Die(what + ": " + s.ToString());
}

// ---- Files written by the engine ----

Bytes Make(uint16_t version, const std::function<void(cfb::CompoundFile&, cfb::Storage)>& body) {
  // The file lives in this environment's memory. It is declared before f, so the file object is
  // destroyed while the environment it was given still exists.
  cfb::MemEnv env;
  cfb::Options o;
  o.major_version = version;
  std::unique_ptr<cfb::CompoundFile> f;
  Must(cfb::CompoundFile::Create(&env, "/seed", o, &f), "create");
  body(*f, f->Root());
  // The bodies passed in leave their changes uncommitted; this one commit covers them all.
  Must(f->Commit(), "commit");
  // The file object goes before the bytes are copied, so that whatever closing does to the file is
  // already in them.
  f.reset();
  return env.Contents("/seed");
}

cfb::Storage AddStorage(cfb::Storage parent, const std::u16string& name) {
  cfb::Storage s;
  Must(parent.CreateStorage(name, &s), "create storage");
  return s;
}

// With n = 0 the stream is created and not written to, which leaves it empty. The seed selects the
// content, and callers vary it to tell the streams of a file apart.
void AddStream(cfb::Storage parent, const std::u16string& name, size_t n, uint32_t seed) {
  cfb::Stream s;
  Must(parent.CreateStream(name, &s), "create stream");
  if (n > 0) {
    const Bytes data = Pattern(n, seed);
    Must(s.WriteAt(0, data.data(), data.size()), "write");
  }
}

// Pads the number to at least four digits: Numbered("s", 63) gives "s0063". The buffer just fits a
// five-letter prefix, ten digits and the final zero. Characters are widened one by one, so the
// prefix must be ASCII.
std::u16string Numbered(const char* prefix, unsigned i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%04u", prefix, i);
  std::u16string out;
  for (const char* p = buf; *p; ++p) out += static_cast<char16_t>(*p);
  return out;
}

// Engine-written files of a few shapes. Tiny: mini streams, an empty stream, nested storages and a
// non-ASCII name; one: also a regular stream; two: also a second regular stream, in a child
// storage.
void Tiny(cfb::CompoundFile&, cfb::Storage root) {
  // In mini sectors of 64 bytes, 130 bytes take three, 70 take two and 40 take one, so there are
  // chains with links as well as a chain of a single sector.
  AddStream(root, u"vcard", 130, 1);
  AddStream(root, u"empty", 0, 3);
  AddStream(root, u"\u00DCb\u00EBr", 70, 4);
  cfb::Storage contacts = AddStorage(root, u"contacts");
  cfb::Storage nested = AddStorage(contacts, u"nested");
  AddStream(nested, u"x", 40, 6);
}

void One(cfb::CompoundFile& f, cfb::Storage root) {
  Tiny(f, root);
  // 4096 is the smallest size that goes to regular sectors instead of the mini stream: eight
  // sectors in version 3, one in version 4.
  AddStream(root, u"photo", 4096, 2);
}

void Two(cfb::CompoundFile& f, cfb::Storage root) {
  One(f, root);
  cfb::Storage contacts;
  // Tiny returns no handles, so the storage is opened again by name; renaming it there would end
  // the run here. The 4100 bytes added below fill eight 512-byte sectors and leave four bytes for
  // a ninth.
  Must(root.OpenStorage(u"contacts", &contacts), "open contacts");
  AddStream(contacts, u"big", 4100, 5);
}

// ---- The corpus ----

bool Reports(const cfb::CheckReport& report, const std::string& needle) {
  // Matches any part of a message, in problems and warnings alike, so a case of the table needs to
  // give only a telling fragment of the expected text.
  for (const auto* list : {&report.problems, &report.warnings}) {
    for (const std::string& p : *list) {
      if (p.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

// Writes seeds into one subdirectory per fuzz target and keeps the count of failed self-checks. A
// failed check does not stop the run, so a single run shows them all, and Finish turns the count
// into the exit status.
class Corpus {
 public:
  explicit Corpus(std::filesystem::path out) : out_(std::move(out)) {}

  // A file written by the engine: sound, red-black trees included.
  void Written(const std::string& name, const Bytes& bytes) {
    cfb::CheckOptions strict;
    strict.require_red_black = true;
    if (!cfb::CheckBytes(bytes.data(), bytes.size(), strict).ok()) Complain(name + ": a sound seed fails the checker");
    Write("fuzz_open_walk", name + ".cfb", bytes);
  }

  // A case of the malformed-file table, checked as the table says.
  void Case(const cfbtest::MalformedCase& c, const Bytes& bytes) {
    // Both checks are needed because some cases differ from a sound file only in the shape or
    // colours of a tree: they have to pass the first and fail the second.
    cfb::CheckOptions lenient, strict;
    lenient.require_red_black = false;
    strict.require_red_black = true;
    const cfb::CheckReport without_rb = cfb::CheckBytes(bytes.data(), bytes.size(), lenient);
    const cfb::CheckReport with_rb = cfb::CheckBytes(bytes.data(), bytes.size(), strict);
    // A case without expected reports has to pass the strict check. A red_black_only case has to
    // fail it, so such a case needs at least one entry in reports, or one of these two tests
    // complains.
    if (c.reports.empty() && !with_rb.ok()) Complain(c.name + ": a sound seed fails the checker");
    if (c.red_black_only && (!without_rb.ok() || with_rb.ok())) {
      Complain(c.name + ": should pass the checker only without the red-black rules");
    }
    // Each expected fragment must turn up in the strict report; further messages there are no
    // failure.
    for (const std::string& needle : c.reports) {
      if (!Reports(with_rb, needle)) Complain(c.name + ": the checker does not report \"" + needle + "\"");
    }
    Write("fuzz_open_walk", c.name + ".cfb", bytes);
  }

  // Not run through the checker, since damaged images are expected among these.
  void Unrelated(const std::string& name, const Bytes& bytes) { Write("fuzz_unrelated_write", name + ".cfb", bytes); }

  // The input is a list of changes in front of an image, not a compound file by itself, so there
  // is nothing for the checker to read.
  void Repair(const std::string& name, const Bytes& input) { Write("fuzz_repair", name + ".bin", input); }

  // An empty image makes the target start from a file created by the engine. The size limit
  // applies to script and image together.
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
    // An oversized seed is still written, but the complaint makes the exit status non-zero.
    if (bytes.size() > kMaxSeed) Complain(name + ": " + std::to_string(bytes.size()) + " bytes, past the input limit");
    const std::filesystem::path dir = out_ / target;
    std::filesystem::create_directories(dir);
    // A seed of the same name is replaced. Nothing is deleted, so seeds whose names are no longer
    // produced stay in the directory.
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

// Images used more than once are built a single time here: the same bytes serve as seeds of their
// own and as starting images for scripts.
struct Bases {
  Bytes tiny3 = Make(3, Tiny), two3 = Make(3, Two), one4 = Make(4, One);
  Bytes empty4 = Make(4, [](cfb::CompoundFile&, cfb::Storage) {});
};

// The malformed-file table, for seeds of the other targets.
struct Table {
  std::vector<cfbtest::MalformedCase> cases = cfbtest::MalformedCases();

  // Builds the image anew on each call. An unknown name ends the run, so renaming a case in the
  // table cannot silently drop a seed that depends on it.
  Bytes Image(const std::string& name) const {
    for (const cfbtest::MalformedCase& c : cases) {
      if (c.name == name) return c.make().Bytes();
    }
    Die("no case " + name + " in the malformed-file table");
  }
};

void WrittenFiles(Corpus& c, const Bases& b) {
  c.Written("engine_empty_v3", Make(3, [](cfb::CompoundFile&, cfb::Storage) {}));
  c.Written("engine_empty_v4", b.empty4);
  c.Written("engine_tiny_v3", b.tiny3);
  c.Written("engine_sample_v3", b.two3);
  c.Written("engine_sample_v4", b.one4);
  c.Written("engine_cutoff_sizes", Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
              // Sizes on both sides of the mini sector size and of the cutoff: 63, 64 and 65 bytes
              // take one, one and two mini sectors, while 4095 bytes stay in the mini stream and
              // 4096 do not. The loop bound has to follow the length of this list.
              const size_t sizes[] = {0, 1, 63, 64, 65, 4095, 4096, 4097};
              for (unsigned i = 0; i < 8; ++i)
                AddStream(root, Numbered("s", static_cast<unsigned>(sizes[i])), sizes[i], i);
            }));
  c.Written("engine_siblings_120", Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
              // Multiples of 7 are empty, and so are 30, 60 and 90 through the second remainder;
              // stream 37 gets 7 bytes. With the root this makes 121 directory entries, or 31
              // sectors of four entries.
              for (unsigned i = 0; i < 120; ++i) AddStream(root, Numbered("e", i), i % 7 == 0 ? 0 : i % 30, i);
            }));
  c.Written("engine_nested_30", Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
              cfb::Storage s = root;
              for (unsigned i = 0; i < 30; ++i) {
                // The new storage becomes the parent for the next round, so each level lies inside
                // the one before and has a stream beside the next level.
                s = AddStorage(s, Numbered("level", i));
                AddStream(s, u"data", 10 + i, i);
              }
            }));
  c.Written("engine_metadata", Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
              std::array<uint8_t, 16> id{};
              // Gives 1, 18, 35 and so on up to 239, then 256, which the cast cuts to 0. All
              // sixteen bytes differ, so swapped bytes in a class id would show.
              for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 17 + 1);
              Must(root.SetClsid(id), "clsid");
              cfb::Storage s = AddStorage(root, u"meta");
              Must(s.SetStateBits(0x12345678), "state bits");
              Must(s.SetTimes(0x01D0000000000000ull, 0x01D1000000000000ull), "times");
              // One name has the capital, small and final forms of a Greek letter, the other a
              // character that takes two UTF-16 units.
              AddStream(s, u"\u03A3\u03C3\u03C2", 10, 1);
              AddStream(s, u"\U0001F600", 10, 2);
            }));
  // Replaced and destroyed content: freed sectors zeroed, directory entries reused.
  {
    // Make commits once, at the end, but this seed needs two commits on the same file, so the
    // steps are written out here.
    cfb::MemEnv env;
    cfb::Options o;
    std::unique_ptr<cfb::CompoundFile> f;
    Must(cfb::CompoundFile::Create(&env, "/seed", o, &f), "create");
    Two(*f, f->Root());
    // The content has to be committed before it is destroyed, otherwise the second commit would
    // have no stored sectors and entries to free.
    Must(f->Commit(), "commit");
    Must(f->Root().DestroyElement(u"contacts"), "destroy");
    // Two has already made a stream of this name, so this creation replaces it with a longer one.
    AddStream(f->Root(), u"photo", 4500, 11);
    AddStream(f->Root(), u"new", 1000, 12);
    Must(f->Commit(), "commit");
    f.reset();
    c.Written("engine_after_destroy", env.Contents("/seed"));
  }
  const Bytes deep = Make(3, [](cfb::CompoundFile&, cfb::Storage root) {
    cfb::Storage s = root;
    // The same short name can serve at each level because every storage has its own set of names.
    for (unsigned i = 0; i < 100; ++i) s = AddStorage(s, u"d");
    AddStream(s, u"bottom", 10, 1);
  });
  c.Written("engine_deep_nesting_100", deep);
}

void TableFiles(Corpus& c, const Table& table) {
  for (const cfbtest::MalformedCase& k : table.cases) {
    if (k.corpus) c.Case(k, k.make().Bytes());
  }
}

// Each script is a flat run of bytes with no separators, so an operation must get exactly the
// arguments its reader takes: one too few, and the next opcode is read as an argument. Every
// script ends with a list or reopen after its last commit, so the stored result is looked at
// again.
void MutateScripts(Corpus& c, const Bases& base, const Table& table) {
  using fuzz::script::kSettingDurable;
  using fuzz::script::kSettingIdentity;
  using fuzz::script::kSettingSmallCache;
  using fuzz::script::kSettingVersion4;
  // Names: indices into Alphabet(); 128 + k: the k-th child of the current storage.
  constexpr uint8_t a = 0, A = 1, b = 2, e_acute = 6, E_acute = 7, sigma = 8, Sigma = 9, final_sigma = 10;
  // These indices follow the order of Alphabet(); a name inserted in the middle there shifts them
  // without any error here. The longest name has 31 units, the one too long 32.
  constexpr uint8_t emoji = 15, longest = 24, too_long = 25, empty = 26, slash = 27, child0 = 128, child1 = 129;
  // Offsets (c % 16): 0 zero, 1 size, 3 4095, 4 4096, 10 u16, 14 absurd + 1 byte. Lengths: 1 one,
  // 8 4095, 9 4096, 10 4097, 11 to the cutoff, 13 8191, 15 70000. Sizes: 0 zero, 2 4095, 3 4096,
  // 4 4097, 12 100000, 14 absurd + 1 byte.
  const Bytes none;

  // Writes 4095 bytes, appends one to reach 4096 and then cuts back to 4095, with a commit after
  // each step, so the stream leaves the mini stream and returns to it. The second part creates a
  // name in small letters and writes to it through its capital form, then destroys the storage
  // around it.
  ScriptBuilder cutoff(0);
  cutoff.Add(Op::kCreateStream, {a})
      .Add(Op::kWrite, {a, 0, 8, 1, 0})
      .Add(Op::kCommit)
      .Add(Op::kWrite, {a, 1, 1, 2, 0})
      .Add(Op::kCommit)
      .Add(Op::kSetSize, {a, 2})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kRead, {a, 0, 8})
      .Add(Op::kCreateStorage, {b})
      .Add(Op::kCd, {b})
      .Add(Op::kCreateStream, {sigma})
      .Add(Op::kWrite, {Sigma, 0, 15, 3, 0})
      .Add(Op::kUp)
      .Add(Op::kList)
      .Add(Op::kCommit)
      .Add(Op::kDestroy, {b})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kList);
  c.Mutate("created_v3_cutoff", cutoff, none);

  // The write starts at 4096 and is 4097 bytes long, so it leaves a gap before it and ends at
  // 8193, one byte into a third 4096-byte sector. The handle kept in slot 0 is used after a
  // commit, after its stream is destroyed and once more after the revert.
  ScriptBuilder v4script(kSettingVersion4 | kSettingDurable);
  v4script.Add(Op::kCreateStorage, {e_acute})
      .Add(Op::kCd, {E_acute})
      .Add(Op::kSetMeta, {1, 0x34, 0x12, 0x00})
      .Add(Op::kCreateStream, {emoji})
      .Add(Op::kWrite, {emoji, 4, 10, 5, 0})
      .Add(Op::kHold, {0, emoji})
      .Add(Op::kCommit)
      .Add(Op::kUseHeld, {0, 1, 200})
      .Add(Op::kDestroy, {emoji})
      .Add(Op::kUseHeld, {0, 1, 10})
      .Add(Op::kRevert)
      .Add(Op::kUseHeld, {0, 0})
      .Add(Op::kSetSize, {emoji, 12})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kList);
  c.Mutate("created_v4_handles", v4script, none);

  // Tries pairs of names that differ only in letter case, then the longest name and three invalid
  // ones. The later destroy uses the other case of the first name. Reopening several times with an
  // identity set gives the hints a chance to be reused after changes.
  ScriptBuilder names(kSettingIdentity);
  names.Add(Op::kCreateStream, {a})
      .Add(Op::kCreateStream, {A})
      .Add(Op::kCreateStream, {sigma})
      .Add(Op::kCreateStorage, {final_sigma})
      .Add(Op::kCreateStream, {longest})
      .Add(Op::kCreateStream, {too_long})
      .Add(Op::kCreateStream, {empty})
      .Add(Op::kCreateStorage, {slash})
      .Add(Op::kList)
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kWrite, {longest, 0, 13, 7, 0})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kDestroy, {A})
      .Add(Op::kList)
      .Add(Op::kCommit)
      .Add(Op::kReopen);
  c.Mutate("created_names_and_hints", names, none);

  // Each fault is set just ahead of the work it is meant to disturb, and a reopen follows, so the
  // file is read again after the disturbed commit.
  ScriptBuilder faults(kSettingSmallCache);
  faults.Add(Op::kCreateStream, {a})
      .Add(Op::kWrite, {a, 0, 15, 9, 0})
      .Add(Op::kCommit)
      .Add(Op::kWrite, {a, 10, 0x10, 0x20, 13, 11, 0})
      .Add(Op::kFault, {3, 0})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kRead, {a, 0, 15})
      .Add(Op::kFault, {1, 1})
      .Add(Op::kCreateStream, {b})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kList);
  c.Mutate("created_faults", faults, none);

  // Class 14 takes a byte of its own, which is why the first write has six arguments and the
  // second five. The ordinary write and commit at the end show whether the file still works after
  // the absurd requests.
  ScriptBuilder limits(0);
  limits.Add(Op::kCreateStream, {a})
      .Add(Op::kWrite, {a, 14, 0, 1, 1, 0})
      .Add(Op::kSetSize, {a, 14, 4})
      .Add(Op::kSetSize, {a, 14, 1})
      .Add(Op::kWrite, {a, 0, 1, 1, 0})
      .Add(Op::kCommit)
      .Add(Op::kList);
  c.Mutate("created_limits", limits, none);

  // Children are picked by position, so the script needs no names from the image. The position
  // counts in the storage that is current at that moment, so entering a storage or destroying a
  // child changes what the same byte means.
  ScriptBuilder sample(0);
  sample.Add(Op::kRead, {child0, 0, 15})
      .Add(Op::kCd, {child0})
      .Add(Op::kCd, {child0})
      .Add(Op::kList)
      .Add(Op::kWrite, {child0, 1, 9, 1, 0})
      .Add(Op::kUp)
      .Add(Op::kDestroy, {child1})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kCreateStream, {a})
      .Add(Op::kWrite, {a, 0, 10, 2, 0})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kList);
  c.Mutate("sample_v3_edit", sample, base.two3);
  // Moves one stream to 4096 bytes and then to 4095, across the cutoff, with a reopen between so
  // that each state is also loaded from the file.
  ScriptBuilder sample4(kSettingIdentity);
  sample4.Add(Op::kSetSize, {child1, 3})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kSetSize, {child1, 2})
      .Add(Op::kCommit)
      .Add(Op::kReopen)
      .Add(Op::kList);
  c.Mutate("sample_v4_resize", sample4, base.one4);

  // Starts from siblings linked as a chain instead of a balanced tree, so the creation and the
  // destruction have to work on a shape the red-black rules do not allow.
  ScriptBuilder rebuild(0);
  rebuild.Add(Op::kCreateStream, {a}).Add(Op::kDestroy, {child0}).Add(Op::kCommit).Add(Op::kReopen).Add(Op::kList);
  c.Mutate("chain_tree_rebuild", rebuild, cfbtest::SiblingsFile(cfbtest::TreeShape::kRightChainRed).Bytes());

  // Offset class 1 is the current size, so the 70000 bytes are appended and the file has to grow.
  ScriptBuilder grow(0);
  grow.Add(Op::kWrite, {child0, 1, 15, 1, 0}).Add(Op::kCommit).Add(Op::kReopen).Add(Op::kList);
  c.Mutate("difat_grow", grow, table.Image("fat_longer_than_file_one_difat_sector"));

  // One script for three damaged images: it reads first, then changes and commits, so damage can
  // be met on either path. Picking children by position lets it fit images with different names.
  ScriptBuilder hostile(0);
  hostile.Add(Op::kRead, {child0, 0, 15})
      .Add(Op::kRead, {child1, 0, 15})
      .Add(Op::kCd, {child0})
      .Add(Op::kCreateStream, {a})
      .Add(Op::kWrite, {child0, 0, 9, 1, 0})
      .Add(Op::kCommit)
      .Add(Op::kReopen);
  c.Mutate("hostile_fat_loop", hostile, table.Image("fat_chain_loop"));
  c.Mutate("hostile_dir_cycle", hostile, table.Image("directory_cycle_to_ancestor"));
  c.Mutate("hostile_size_past_chain", hostile, table.Image("stream_size_beyond_mini_chain"));
}

// The sample file with damage to a chain, and the users' file with damage to a storage tree, that
// reading alone may not notice, for a write of an unrelated record.
void UnrelatedWriteFiles(Corpus& c) {
  c.Unrelated("sample_sound", cfbtest::SampleFile(3).Bytes());
  for (const cfbtest::DamagedChainCase& k : cfbtest::DamagedChainCases()) {
    // A new builder for each case keeps damage from adding up. The sample tells the fault function
    // where the streams and storages it aims at are.
    cfbtest::Sample sample;
    cfbtest::CfbBuilder b = cfbtest::SampleFile(3, &sample);
    k.fault(b, sample);
    c.Unrelated(k.name, b.Bytes());
  }
  for (const cfbtest::DamagedTreeCase& k : cfbtest::DamagedTreeCases()) {
    cfbtest::Users users;
    cfbtest::CfbBuilder b = cfbtest::UsersFile(&users);
    k.fault(b, users);
    // The prefix keeps the names of the two tables apart, since both write to the same directory.
    c.Unrelated(std::string("tree_") + k.name, b.Bytes());
  }
}

// The sample file, sound, with one field changed each, for repair (fuzz_repair.cc's input: the
// count of changes, each as offset, width and value, then the sound image).
void RepairFiles(Corpus& c) {
  for (uint16_t major : {3, 4}) {
    cfbtest::Sample s;
    const cfbtest::CfbBuilder b = cfbtest::SampleFile(major, &s);
    const Bytes image = b.Bytes();
    const uint32_t ssize = major == 3 ? 512 : 4096, per = ssize / 4;
    // The header takes up the space of one whole sector, so sector 0 starts at 512 or 4096.
    // Widening before the multiplication keeps the offset in 64 bits.
    auto sector_at = [&](uint32_t sector) { return (uint64_t(sector) + 1) * ssize; };
    // File offset of a sector's own FAT slot. With 128 slots per FAT sector, sector 130 has slot 2
    // of the second one, 8 bytes in.
    auto fat_slot = [&](uint32_t sector) { return sector_at(b.fat_sectors[sector / per]) + 4 * (sector % per); };
    // File offset of a 128-byte directory entry: entry 5 is 640 bytes into the directory, which is
    // byte 128 of its second sector in version 3 and byte 640 of its first in version 4.
    auto entry_at = [&](uint32_t e) { return sector_at(b.dir_sectors[e * 128 / ssize]) + e * 128 % ssize; };
    const std::string v = "_v" + std::to_string(major);
    auto seed = [&](const std::string& name, uint64_t offset, uint8_t width, uint32_t value) {
      // One change, its offset in three bytes, its width and a four-byte value, low bytes first:
      // offset 0x0204 becomes 04 02 00. Three bytes reach 16 MiB, far above the input limit.
      Bytes input{1,
                  uint8_t(offset),
                  uint8_t(offset >> 8),
                  uint8_t(offset >> 16),
                  width,
                  uint8_t(value),
                  uint8_t(value >> 8),
                  uint8_t(value >> 16),
                  uint8_t(value >> 24)};
      input.insert(input.end(), image.begin(), image.end());
      c.Repair(name + v, input);
    };
    const auto& big = b.entries[s.big].chain;
    const auto& photo = b.entries[s.photo].chain;
    // The link is changed halfway along the chain, so the stream starts in its own sectors and
    // goes on in those of the other one.
    seed("fat_link_into_a_later_stream", fat_slot(big[big.size() / 2]), 4, photo[0]);
    // Needs a second mini sector in the chain, and one low enough that its slot is in the first
    // mini FAT sector.
    seed("mini_link_into_a_later_stream",
         b.minifat_sectors.empty() ? 0 : sector_at(b.minifat_sectors[0]) + 4 * b.entries[s.vcard].chain[1], 4,
         b.entries[s.uber].chain[0]);
    // Within a directory entry, bytes 76 to 79 hold the link to the first child and bytes 68 to 71
    // the link to the left sibling.
    seed("child_link_into_another_tree", entry_at(s.nested) + 76, 4, b.entries[s.contacts].child);
    seed("sibling_link_into_another_tree", entry_at(s.uber) + 68, 4, s.x);
    // The end mark in the slot of the first directory sector leaves only that sector reachable: 4
    // entries in version 3, 32 in version 4.
    seed("directory_chain_ends_early", fat_slot(b.dir_sectors[0]), 4, 0xFFFFFFFE);
    seed("last_sector_cut_short", image.size() - 100, 0, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus OUT_DIR\n");
    return 2;
  }
  Corpus c(argv[1]);
  // Made before any seed is written, so an engine failure while building these ends the run with
  // the directory untouched.
  const Bases b;
  const Table table;
  WrittenFiles(c, b);
  TableFiles(c, table);
  MutateScripts(c, b, table);
  UnrelatedWriteFiles(c);
  RepairFiles(c);
  return c.Finish();
}

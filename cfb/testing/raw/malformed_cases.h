// The malformed-file table: each case a sound sample file with one fault, named after the fault.
// The checker's test asserts that the checker reports each fault; the engine's test opens each
// file and walks it, and asserts what a reader must do with it; the fuzz corpus generator writes
// each case that fits the fuzzers' input limit as a seed (fuzz/corpus/fuzz_open_walk/<name>.cfb);
// the tool's repair test runs over every case.
//
// The damaged-chain table (DamagedChainCases) holds damage that reading alone may not notice, for
// the tests of a change after it, and for the seeds of fuzz_unrelated_write.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cfb_builder.h"

namespace cfbtest {

// What the engine must do with a file.
enum class EngineExpect {
  kRefuse,        // fail with kCorrupt or kNotCompoundFile, at open or during a walk of everything
  kRead,          // read the intended tree and every stream's data exactly
  kRefuseOrRead,  // one of the two: the fault does not touch what a reader needs, or is refused
  kSurvive,       // anything but a crash or a hang: the right reading is not defined
};

// The checker's verdict and the engine's are set apart from each other: unpadded_last_sector_v3
// expects a checker report and still an exact read, and the rb_ cases are read although their
// trees break the red-black rules.
struct MalformedCase {
  // Doubles as the file name of the fuzz seed, so two cases with one name would write to the same
  // file. The loops that add a case per value append the value for this reason.
  std::string name;
  EngineExpect engine;
  // Substrings the checker must report (each in some problem line); empty: the file checks clean.
  std::vector<std::string> reports;
  // The reports appear only under CheckOptions::require_red_black; without it the file is clean.
  bool red_black_only;
  // Builds the file anew on each call, so the table holds recipes rather than file images, and a
  // test may alter the builder it gets without touching another's. It runs after MalformedCases
  // has returned, so it must own what it captures.
  std::function<CfbBuilder()> make;
  // A seed of the fuzz corpus; false for files past the fuzzers' 128 KiB input limit.
  bool corpus = true;
};

// The entries of the sample file.
struct Sample {
  // Directory indices, listed in the order SampleFile adds the elements: vcard is 1, contacts 2,
  // and so on to photo at 10, with the root at 0. Expected reports quote these numbers ("entry 10
  // ('photo')"), so inserting or reordering an Add call breaks their texts.
  uint32_t vcard, contacts, a, big, empty, nested, x, y, uber, photo;
};

// A root with mini and regular streams, an empty stream, a nested storage and a non-ASCII name:
//   /vcard (300, mini)  /\u00FFber (100, mini)  /photo (5000, regular; the last sector)
//   /contacts/a (64, mini)  /contacts/big (4096, regular)  /contacts/empty (0)
//   /contacts/nested/x (4095, mini)  /contacts/nested/y (4000, mini)
// In version 3: 3 directory sectors, 2 mini FAT sectors, 17 mini stream sectors.
inline CfbBuilder SampleFile(uint16_t major, Sample* s = nullptr, CfbBuilder::LayoutOptions options = {},
                             const std::function<void(CfbBuilder&, const Sample&)>& before_layout = nullptr) {
  CfbBuilder b(major);
  Sample k;
  k.vcard = b.AddStream(kRootEntry, u"vcard", Pattern(300, 1));
  k.contacts = b.AddStorage(kRootEntry, u"contacts");
  k.a = b.AddStream(k.contacts, u"a", Pattern(64, 2));
  // Exactly the 4096-byte mini stream cutoff, so it lies in regular sectors; x, at 4095, is the
  // longest stream that still belongs in the mini stream. The pair tests both sides of the
  // comparison.
  k.big = b.AddStream(k.contacts, u"big", Pattern(4096, 3));
  k.empty = b.AddStream(k.contacts, u"empty", {});
  k.nested = b.AddStorage(k.contacts, u"nested");
  k.x = b.AddStream(k.nested, u"x", Pattern(4095, 4));
  k.y = b.AddStream(k.nested, u"y", Pattern(4000, 5));
  k.uber = b.AddStream(kRootEntry, u"\u00FFber", Pattern(100, 6));
  // 5000 bytes fill nine 512-byte sectors and 392 bytes of a tenth. As photo ends the file, the
  // remaining 120 bytes are the padding that the unpadded cases cut off.
  k.photo = b.AddStream(kRootEntry, u"photo", Pattern(5000, 7));
  // For changes that must steer the layout itself, such as forcing a stream into the wrong kind of
  // sector. After Layout the chains are assigned, and setting an entry's place would come too late
  // to choose them.
  if (before_layout) before_layout(b, k);
  b.Layout(options);
  if (s) *s = k;
  return b;
}

// Version 3 with 237 FAT sectors, so two DIFAT sectors, and the directory and every stream past
// sector 236 * 128: reading them needs the FAT sector that only the second DIFAT sector lists.
inline CfbBuilder DifatInUseFile(Sample* s = nullptr) {
  CfbBuilder::LayoutOptions options;
  // 237 FAT sectors and 2 DIFAT sectors take ids 0 to 238, and the gap of 29969 free sectors
  // brings the next id to 30208, which is 236 * 128. The header lists 109 FAT sectors and the
  // first DIFAT sector 127 more, 236 together, so the FAT sector covering id 30208 is listed in
  // the second one.
  options.free_gap = 236 * 128 - 239;
  CfbBuilder b = SampleFile(3, s, options);
  // The gap is computed from the sector counts, so a change in the sample or in Layout could
  // quietly move the directory back under the first 236 FAT sectors. The cases built on this file
  // would then test nothing of the second DIFAT sector.
  if (b.difat_sectors.size() != 2 || b.dir_sectors[0] < 236 * 128) throw std::logic_error("DIFAT layout changed");
  return b;
}

// Version 3 with 237 FAT sectors (two DIFAT sectors), or as many as asked (110: one DIFAT
// sector), for a file of a few hundred sectors: the FAT is far longer than the file.
inline CfbBuilder LongFatFile(Sample* s = nullptr, uint32_t fat_sectors = 237) {
  CfbBuilder::LayoutOptions options;
  // Forces the length of the FAT without a gap, so the sectors in use stay at low ids and the
  // first FAT sector covers much more than a short file needs. With 110, the header holds 109
  // locations and the single DIFAT sector one.
  options.min_fat_sectors = fat_sectors;
  return SampleFile(3, s, options);
}

// Many siblings, each the right child of the previous: as deep as it has entries.
inline CfbBuilder DeepChainFile(uint32_t siblings) {
  CfbBuilder b(3);
  for (uint32_t i = 0; i < siblings; ++i) {
    std::u16string name = u"e";
    // Starting at 1000000 keeps the digits at one width, so name order equals the order of
    // creation, and the chain to the right is also correctly sorted.
    std::string digits = std::to_string(1000000 + i);
    for (char c : digits) name += static_cast<char16_t>(c);
    // One stream in a thousand has data, 10 to 16 bytes of it; the rest are empty. The file's size
    // thus comes almost wholly from the directory, while a walk still has some contents to
    // compare.
    b.AddStream(kRootEntry, name, i % 1000 == 0 ? Pattern(10 + i % 7, i) : std::vector<uint8_t>{});
  }
  CfbBuilder::LayoutOptions options;
  // A walk that recurses into siblings goes one level deeper for each entry here. With black nodes
  // down a one-sided chain the black heights differ, which is why deep_chain_tree expects a report
  // under the red-black option.
  options.shape = CfbBuilder::Shape::kRightChainBlack;
  b.Layout(options);
  return b;
}

// Sixty small streams in the root, every third empty, their tree shaped as asked.
inline CfbBuilder SiblingsFile(TreeShape shape) {
  CfbBuilder b(3);
  for (uint32_t i = 0; i < 60; ++i) {
    std::u16string name = u"w";
    // Four digits throughout, 1000 to 1059, so the names sort in the order they are added, and
    // under a right-chain shape the root's child is w1000, entry 1.
    for (char c : std::to_string(1000 + i)) name += static_cast<char16_t>(c);
    b.AddStream(kRootEntry, name, i % 3 == 0 ? std::vector<uint8_t>{} : Pattern(8, i));
  }
  CfbBuilder::LayoutOptions options;
  options.shape = shape;
  b.Layout(options);
  return b;
}

// Storages nested `depth` deep, a stream at the bottom.
inline CfbBuilder DeepNestingFile(uint32_t depth) {
  CfbBuilder b(3);
  uint32_t parent = kRootEntry;
  // Each storage is the sole child of the one before, so the repeated name "s" is no duplicate
  // among siblings. The first storage made is entry 1.
  for (uint32_t i = 0; i < depth; ++i) parent = b.AddStorage(parent, u"s");
  b.AddStream(parent, u"leaf", Pattern(700, 9));
  b.Layout();
  return b;
}

// Builds the table in groups that follow the format: sound files, header, DIFAT, FAT chains, mini
// chains, directory chain, tree, leaks. Most cases lay out a sound sample and then overwrite one
// field, so the ids a fault uses come from the finished layout and the rest of the file stays
// consistent. The local helpers return factories that run later, on demand.
inline std::vector<MalformedCase> MalformedCases() {
  using E = EngineExpect;
  std::vector<MalformedCase> cases;
  auto add = [&](std::string name, E engine, std::vector<std::string> reports, std::function<CfbBuilder()> make,
                 bool red_black_only = false) {
    // The corpus flag is left at its default of true here; not_in_corpus clears it on the last
    // row, so a call to it must directly follow the add it concerns.
    cases.push_back(MalformedCase{std::move(name), engine, std::move(reports), red_black_only, std::move(make)});
  };
  // The case just added is too large for the fuzz corpus.
  auto not_in_corpus = [&] { cases.back().corpus = false; };
  // A fault in the version 3 sample, given the builder and the sample's entries.
  auto v3 = [](std::function<void(CfbBuilder&, Sample&)> fault, CfbBuilder::LayoutOptions options = {}) {
    // Captures copies, because the factory outlives both this helper's parameters and the locals
    // of MalformedCases.
    return [fault, options] {
      Sample s;
      CfbBuilder b = SampleFile(3, &s, options);
      // Runs after Layout, when chains, FAT and header are filled in. Changing a size or a start
      // here therefore does not move or resize anything: the mismatch stays in the file, as the
      // case intends.
      fault(b, s);
      return b;
    };
  };
  auto v4 = [](std::function<void(CfbBuilder&, Sample&)> fault) {
    return [fault] {
      Sample s;
      CfbBuilder b = SampleFile(4, &s);
      fault(b, s);
      return b;
    };
  };
  auto large_difat = [](std::function<void(CfbBuilder&, Sample&)> fault) {
    return [fault] {
      Sample s;
      // Used for faults in the DIFAT chain that must matter. In the plain sample the one FAT
      // sector is listed in the header, so a reader has no need of a DIFAT sector.
      CfbBuilder b = DifatInUseFile(&s);
      fault(b, s);
      return b;
    };
  };
  // No fault, for sound files and for cases whose point lies in the layout options.
  auto none = [](CfbBuilder&, Sample&) {};
  CfbBuilder::LayoutOptions gap;
  // Leaves free sectors right behind the FAT, which a case can mark as used without harming a
  // chain.
  gap.free_gap = 2;
  CfbBuilder::LayoutOptions mini_gap;
  // Puts two free mini sectors ahead of the streams, so mini sector 0 belongs to no one and
  // leaked_mini_sector can mark it.
  mini_gap.mini_free_gap = 2;
  CfbBuilder::LayoutOptions two_fat;
  // One FAT sector covers 128 sectors, more than the sample uses, so the second holds nothing a
  // reader needs.
  two_fat.min_fat_sectors = 2;
  auto gap_sector = [](const CfbBuilder& b) {
    // FAT and DIFAT sectors take the first ids, so their count is the id of the first free sector
    // of the gap: 1 in the version 3 sample, the number the stray and leaked cases expect in their
    // reports. Without the gap option this id is the directory's first sector.
    return static_cast<uint32_t>(b.fat_sectors.size() + b.difat_sectors.size());
  };

  // --- sound files, and what readers must accept --------------------------------------------
  add("sound_v3", E::kRead, {}, v3(none));
  add("sound_v4", E::kRead, {}, v4(none));
  add("sound_empty_v3", E::kRead, {}, [] {
    CfbBuilder b(3);
    b.Layout();
    return b;
  });
  add("sound_empty_v4", E::kRead, {}, [] {
    CfbBuilder b(4);
    b.Layout();
    return b;
  });
  add("sound_v3_difat_in_use", E::kRead, {}, [] { return DifatInUseFile(); });
  not_in_corpus();
  // A thousand storages, the root and the leaf make 1002 entries, 251 sectors of directory. With 3
  // FAT sectors, a mini FAT sector, 2 sectors of mini stream and the header, the file is 132096
  // bytes, just past the 131072 the fuzzers accept.
  add("sound_deep_storage_nesting", E::kRead, {}, [] { return DeepNestingFile(1000); });
  not_in_corpus();
  add("fat_longer_than_file", E::kRead, {}, [] { return LongFatFile(); });
  not_in_corpus();
  add("fat_longer_than_file_one_difat_sector", E::kRead, {}, [] { return LongFatFile(nullptr, 110); });
  add("fat_sectors_beyond_need", E::kRead, {}, v3(none, two_fat));
  add("junk_high_size_v3", E::kRead, {}, v3([](CfbBuilder& b, Sample& s) {
        // In version 3 the upper 32 bits of a size may hold junk and must be ignored. The low half
        // stays as it was, so a reader that masks it gets 5000 for photo, and the checker is
        // expected to report nothing.
        b.entries[s.photo].size |= 0xDEADBEEF00000000ull;
        b.entries[s.vcard].size |= 0x0000000100000000ull;
        b.entries[kRootEntry].size |= 0x8000000000000000ull;
      }));
  add("unpadded_last_sector_v3", E::kRead, {"not a whole number of sectors"}, v3([](CfbBuilder& b, Sample&) {
        // Guards the premise: were the last stream to end on a sector boundary, nothing would be
        // cut and the case would pass as an ordinary sound file.
        if (b.CutPadding() == 0) throw std::logic_error("no padding to cut");
      }));
  add("unpadded_last_sector_v4", E::kRead, {"not a whole number of sectors"}, v4([](CfbBuilder& b, Sample&) {
        if (b.CutPadding() == 0) throw std::logic_error("no padding to cut");
      }));
  add("rb_red_root", E::kRead, {"is red"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[b.entries[s.contacts].child].color = kRed; }), true);
  add("rb_red_node_with_red_child", E::kRead, {"have a red child"}, v3([](CfbBuilder& b, Sample& s) {
        b.entries[s.photo].color = kRed;  // the parent of the red leaf \u00FFber
      }),
      true);
  add("rb_black_height_differs", E::kRead, {"black height differs"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.uber].color = kBlack; }), true);
  add(
      "rb_all_red_chains_like_wine", E::kRead, {"is red", "have a red child"},
      [] {
        // The shape option recolors and relinks every sibling tree at once, so this breaks two
        // rules together: red tops and red nodes with red children. The tree is still in order,
        // and a lookup works.
        CfbBuilder::LayoutOptions o;
        o.shape = CfbBuilder::Shape::kRightChainRed;
        return SampleFile(3, nullptr, o);
      },
      true);
  add(
      "rb_all_black_chains", E::kRead, {"black height differs"},
      [] {
        CfbBuilder::LayoutOptions o;
        o.shape = CfbBuilder::Shape::kRightChainBlack;
        return SampleFile(3, nullptr, o);
      },
      true);
  add(
      "deep_chain_tree", E::kRead, {"black height differs"}, [] { return DeepChainFile(100000); }, true);
  not_in_corpus();

  // --- header --------------------------------------------------------------------------------
  add("empty_file", E::kRefuse, {"fewer than the 512-byte header"},
      v3([](CfbBuilder& b, Sample&) { b.file_size = 0; }));
  add("file_shorter_than_header", E::kRefuse, {"fewer than the 512-byte header"},
      v3([](CfbBuilder& b, Sample&) { b.file_size = 300; }));
  add("signature_wrong", E::kRefuse, {"no compound-file signature"},
      v3([](CfbBuilder& b, Sample&) { b.header.signature[7] = 0xE0; }));
  add("major_version_2", E::kRefuse, {"major version is 2"},
      v3([](CfbBuilder& b, Sample&) { b.header.major_version = 2; }));
  add("major_version_5", E::kRefuse, {"major version is 5"},
      v3([](CfbBuilder& b, Sample&) { b.header.major_version = 5; }));
  // 9 and 12 are left out, being the valid shifts of versions 3 and 4; the two cases after this
  // loop swap them between versions. The shifts from 31 up also catch a reader that computes 1 <<
  // shift before it checks the value.
  for (uint16_t shift : {0, 7, 8, 10, 16, 31, 0xFFFF}) {
    add("sector_shift_" + std::to_string(shift), E::kRefuse, {"sector shift is " + std::to_string(shift)},
        v3([shift](CfbBuilder& b, Sample&) { b.header.sector_shift = shift; }));
  }
  add("v3_with_sector_shift_12", E::kRefuse, {"does not match major version 3"},
      v3([](CfbBuilder& b, Sample&) { b.header.sector_shift = 12; }));
  add("v4_with_sector_shift_9", E::kRefuse, {"does not match major version 4"},
      v4([](CfbBuilder& b, Sample&) { b.header.sector_shift = 9; }));
  // The valid value, 6, is left out. Unlike the sector shift, a wrong value here may be passed
  // over, since a reader can use the fixed 64 bytes; it then has to read everything exactly.
  for (uint16_t shift : {0, 7, 12, 16}) {
    add("mini_sector_shift_" + std::to_string(shift), E::kRefuseOrRead,
        {"mini sector shift is " + std::to_string(shift)},
        v3([shift](CfbBuilder& b, Sample&) { b.header.mini_sector_shift = shift; }));
  }
  // Around the fixed value of 4096: a cutoff of 0 would send every stream to regular sectors, and
  // the largest would send them all to the mini stream. A reader that obeys the field looks up
  // chains in the wrong table.
  for (uint32_t cutoff : {0u, 8192u, 0xFFFFFFFFu}) {
    add("mini_stream_cutoff_" + std::to_string(cutoff), E::kRefuseOrRead,
        {"mini stream cutoff is " + std::to_string(cutoff)},
        v3([cutoff](CfbBuilder& b, Sample&) { b.header.mini_stream_cutoff = cutoff; }));
  }
  add("byte_order_wrong", E::kRefuseOrRead, {"byte order mark is 0xFEFF"},
      v3([](CfbBuilder& b, Sample&) { b.header.byte_order = 0xFEFF; }));
  add("reserved_header_bytes_set", E::kRefuseOrRead, {"reserved bytes"},
      v3([](CfbBuilder& b, Sample&) { b.header.reserved[3] = 1; }));
  // In version 4 the header takes a whole 4096-byte sector, of which bytes 512 onward are to be
  // zero. Offset 1000 lies in that stretch.
  add("v4_header_sector_not_zero", E::kRefuseOrRead, {"not zero past byte 512"},
      v4([](CfbBuilder& b, Sample&) { b.Poke(1000, {0x5A}); }));
  add("directory_count_set_in_v3", E::kRefuseOrRead, {"must be 0 in version 3"},
      v3([](CfbBuilder& b, Sample&) { b.header.directory_sectors = 3; }));
  // The sample's 11 entries take 1408 bytes, one sector of 4096, so the true count is 1. The chain
  // says where the directory ends, and a reader can do without the count.
  add("directory_count_wrong_v4", E::kRefuseOrRead, {"5 directory sectors claimed"},
      v4([](CfbBuilder& b, Sample&) { b.header.directory_sectors = 5; }));
  add("directory_count_huge_v4", E::kRefuseOrRead, {"2147483647 directory sectors claimed"},
      v4([](CfbBuilder& b, Sample&) { b.header.directory_sectors = 0x7FFFFFFF; }));
  // A reader that sizes its FAT from this count before comparing it with the file would ask for a
  // huge table; 128 entries for each claimed sector also overflow 32 bits.
  add("fat_count_huge", E::kRefuse, {"2147483647 FAT sectors claimed"},
      v3([](CfbBuilder& b, Sample&) { b.header.fat_sectors = 0x7FFFFFFF; }));
  add("fat_count_all_ones", E::kRefuse, {"4294967295 FAT sectors claimed"},
      v3([](CfbBuilder& b, Sample&) { b.header.fat_sectors = 0xFFFFFFFF; }));
  // With no FAT sector claimed, not even sector 1, where the directory begins, has a FAT entry.
  add("fat_count_zero", E::kRefuse, {"directory: the first sector is sector 1, which the FAT does not cover"},
      v3([](CfbBuilder& b, Sample&) { b.header.fat_sectors = 0; }));
  // 200 FAT sectors cover ids up to 25599, and the directory of this file starts at 30208.
  add("fat_count_too_small", E::kRefuse, {"directory: the first sector is sector 30208, which the FAT does not cover"},
      large_difat([](CfbBuilder& b, Sample&) { b.header.fat_sectors = 200; }));
  not_in_corpus();
  add("minifat_count_too_small", E::kRefuseOrRead, {"1 mini FAT sectors claimed, the mini FAT chain holds 2"},
      v3([](CfbBuilder& b, Sample&) { b.header.minifat_sectors = 1; }));
  add("minifat_count_huge", E::kRefuseOrRead, {"2147483647 mini FAT sectors claimed"},
      v3([](CfbBuilder& b, Sample&) { b.header.minifat_sectors = 0x7FFFFFFF; }));

  // --- DIFAT ---------------------------------------------------------------------------------
  add("difat_loop", E::kRefuse, {"DIFAT: the chain loops"},
      large_difat([](CfbBuilder& b, Sample&) { b.difat_next[b.difat_sectors[0]] = b.difat_sectors[0]; }));
  not_in_corpus();
  add("difat_chain_out_of_range", E::kRefuse, {"DIFAT sector 237 links to sector 1000000, beyond"},
      large_difat([](CfbBuilder& b, Sample&) { b.difat_next[b.difat_sectors[0]] = 1000000; }));
  not_in_corpus();
  add("difat_chain_reserved_id", E::kRefuse, {"DIFAT sector 237 links to reserved id 0xFFFFFFFB"},
      large_difat([](CfbBuilder& b, Sample&) { b.difat_next[b.difat_sectors[0]] = 0xFFFFFFFB; }));
  not_in_corpus();
  add("difat_chain_ends_early", E::kRefuse, {"the chain ends after 1 sectors, the header claims 2"},
      large_difat([](CfbBuilder& b, Sample&) { b.difat_next[b.difat_sectors[0]] = kEndOfChain; }));
  not_in_corpus();
  // The count is wrong but the chain is whole. A reader that follows the chain finds all 237
  // locations; one that stops at the count has 236 and must refuse.
  add("difat_count_too_small", E::kRefuseOrRead, {"1 DIFAT sectors claimed", "the DIFAT holds only 236 entries"},
      large_difat([](CfbBuilder& b, Sample&) { b.header.difat_sectors = 1; }));
  not_in_corpus();
  add("difat_entry_out_of_range", E::kRefuse, {"location of FAT sector 0, is sector 100000"},
      v3([](CfbBuilder& b, Sample&) { b.difat[0] = 100000; }));
  add("difat_entry_reserved_id", E::kRefuse, {"location of FAT sector 0, is reserved id 0xFFFFFFFB"},
      v3([](CfbBuilder& b, Sample&) { b.difat[0] = 0xFFFFFFFB; }));
  add("difat_entry_free", E::kRefuse, {"location of FAT sector 0, is FREESECT"},
      v3([](CfbBuilder& b, Sample&) { b.difat[0] = kFreeSect; }));
  // The directory sector is read as the FAT. Its owner in the report is the FAT because that claim
  // comes first, and the directory then runs into it.
  add("difat_entry_points_to_directory", E::kRefuse, {"which belongs to the FAT"},
      v3([](CfbBuilder& b, Sample&) { b.difat[0] = b.dir_sectors[0]; }));
  // Both FAT slots now name one sector. Entries 0 to 127 are still right, and the sample lies
  // within them, so reading on is allowed.
  add("difat_lists_sector_twice", E::kRefuseOrRead, {"which is already a FAT sector"},
      v3([](CfbBuilder& b, Sample&) { b.difat[1] = b.difat[0]; }, two_fat));
  add("difat_unused_entry_not_free", E::kRefuseOrRead, {"DIFAT: entry 5, past the 1 FAT sectors, is not FREESECT"},
      v3([](CfbBuilder& b, Sample&) { b.difat[5] = 3; }));
  add("difat_count_without_difat", E::kRefuseOrRead, {"1 DIFAT sectors claimed", "the chain ends after 0 sectors"},
      v3([](CfbBuilder& b, Sample&) { b.header.difat_sectors = 1; }));
  add("difat_count_huge_without_chain", E::kRefuseOrRead,
      {"2147483647 DIFAT sectors claimed", "the chain ends after 0 sectors, the header claims 2147483647"},
      v3([](CfbBuilder& b, Sample&) { b.header.difat_sectors = 0x7FFFFFFF; }));
  // The plain sample's FAT location is in the header, so a reader may ignore the bad DIFAT start
  // as long as it does not read at that sector.
  add("difat_start_out_of_range", E::kRefuseOrRead, {"DIFAT: the first DIFAT sector is sector 12345, beyond"},
      v3([](CfbBuilder& b, Sample&) {
        b.header.first_difat_sector = 12345;
        b.header.difat_sectors = 1;
      }));
  // One DIFAT sector (110 FAT sectors), claimed as two, linking to itself.
  add("difat_sector_links_to_itself", E::kRefuseOrRead, {"DIFAT: the chain loops: DIFAT sector 110 links back"}, [] {
    CfbBuilder b = LongFatFile(nullptr, 110);
    // The claim of two sectors leads a reader that goes by the count to follow the link back. All
    // 110 FAT locations are already known by then, 109 from the header and one from this sector,
    // so stopping there and reading is as good as refusing.
    b.header.difat_sectors = 2;
    b.difat_next[b.difat_sectors[0]] = b.difat_sectors[0];
    return b;
  });
  add("difat_start_without_count", E::kRefuseOrRead, {"instead of ENDOFCHAIN"},
      v3([](CfbBuilder& b, Sample&) { b.header.first_difat_sector = 5; }));
  add("fat_sector_not_marked_fatsect", E::kRefuseOrRead, {"FAT sector 0 is marked ENDOFCHAIN, must be FATSECT"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.fat_sectors[0]] = kEndOfChain; }));
  add("difat_sector_not_marked_difsect", E::kRefuseOrRead, {"DIFAT sector 237 is marked FATSECT, must be DIFSECT"}, [] {
    CfbBuilder b = LongFatFile();
    b.fat[b.difat_sectors[0]] = kFatSect;
    return b;
  });
  not_in_corpus();
  // The mark goes on a free sector of the gap, so no chain is cut and the stray mark is the sole
  // fault.
  add("stray_fatsect_mark", E::kRefuseOrRead, {"FAT: sector 1 is marked FATSECT but not listed in the DIFAT"},
      v3([gap_sector](CfbBuilder& b, Sample&) { b.fat[gap_sector(b)] = kFatSect; }, gap));
  add("stray_difsect_mark", E::kRefuseOrRead, {"FAT: sector 1 is marked DIFSECT but not on the DIFAT chain"},
      v3([gap_sector](CfbBuilder& b, Sample&) { b.fat[gap_sector(b)] = kDifSect; }, gap));

  // --- FAT chains of streams -------------------------------------------------------------------
  add("fat_chain_loop", E::kRefuse, {"stream '/photo': the chain loops"}, v3([](CfbBuilder& b, Sample& s) {
        auto& c = b.entries[s.photo].chain;
        // photo needs ten sectors, and the fifth leads back to the second: a reader that counts up
        // to its size would return repeated data of the right length, so it must notice the loop.
        b.fat[c[4]] = c[1];
      }));
  add("fat_chain_self_loop", E::kRefuse, {"stream '/photo': the chain loops"}, v3([](CfbBuilder& b, Sample& s) {
        auto& c = b.entries[s.photo].chain;
        b.fat[c[0]] = c[0];
      }));
  add("fat_chain_tail_loops_to_head", E::kRefuseOrRead, {"stream '/photo': the chain loops"},
      v3([](CfbBuilder& b, Sample& s) {
        auto& c = b.entries[s.photo].chain;
        // The loop closes after the tenth sector. A reader that stops once it has 5000 bytes does
        // not follow this link, hence either outcome is accepted.
        b.fat[c.back()] = c[0];
      }));
  add("fat_chains_shared", E::kRefuse,
      {"stream '/photo': the first sector is sector", "which belongs to stream '/contacts/big'"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].start = b.entries[s.big].chain[0]; }));
  // Four sectors of photo and big's sectors from the third on, six of them, make exactly the ten
  // that photo's size needs. A check of the chain's length finds nothing; it takes a record of who
  // owns each sector.
  add("fat_chain_joins_another", E::kRefuse, {"which belongs to stream '/contacts/big'"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[3]] = b.entries[s.big].chain[2]; }));
  add("fat_chain_into_directory", E::kRefuse, {"which belongs to the directory"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[3]] = b.dir_sectors[0]; }));
  add("fat_chain_into_fat_sector", E::kRefuse, {"which belongs to the FAT"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].start = b.fat_sectors[0]; }));
  add("fat_chain_links_into_fat_sector", E::kRefuse, {"which belongs to the FAT"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[3]] = b.fat_sectors[0]; }));
  add("fat_chain_into_minifat", E::kRefuse, {"which belongs to the mini FAT"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[3]] = b.minifat_sectors[0]; }));
  add("fat_chain_into_mini_stream", E::kRefuse, {"which belongs to the mini stream"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[3]] = b.ministream_sectors[0]; }));
  add("fat_chain_id_out_of_range", E::kRefuse, {"links to sector 1000000, beyond"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[2]] = 1000000; }));
  // The highest id a regular sector may have, so a test for reserved ids lets it pass and the
  // range check has to catch it. Its byte offset does not fit in 32 bits.
  add("fat_chain_maxregsect", E::kRefuse, {"links to sector 4294967290, beyond"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[2]] = kMaxRegSect; }));
  add("fat_chain_reserved_id", E::kRefuse, {"links to reserved id 0xFFFFFFFB"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[2]] = 0xFFFFFFFB; }));
  add("fat_chain_reaches_fatsect", E::kRefuse, {"links to FATSECT"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[2]] = kFatSect; }));
  add("fat_chain_reaches_freesect", E::kRefuse, {"links to FREESECT"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[2]] = kFreeSect; }));
  add("fat_chain_reaches_difsect", E::kRefuse, {"links to DIFSECT"},
      v3([](CfbBuilder& b, Sample& s) { b.fat[b.entries[s.photo].chain[2]] = kDifSect; }));
  add("stream_start_out_of_range", E::kRefuse, {"stream '/photo': the first sector is sector 1000000, beyond"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].start = 1000000; }));
  add("stream_start_reserved_id", E::kRefuse, {"stream '/photo': the first sector is reserved id 0xFFFFFFFB"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].start = 0xFFFFFFFB; }));
  add("stream_start_freesect", E::kRefuse, {"stream '/photo': the first sector is FREESECT"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].start = kFreeSect; }));
  add("stream_start_endofchain", E::kRefuse, {"stream '/photo': size 5000 needs 10 sectors, its chain holds 0"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].start = kEndOfChain; }));
  add("stream_size_beyond_chain", E::kRefuse, {"stream '/photo': size 10120 needs 20 sectors, its chain holds 10"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].size += 10 * 512; }));
  add("stream_chain_longer_than_size", E::kRefuseOrRead,
      {"stream '/photo': size 4097 needs 9 sectors, its chain holds 10"}, v3([](CfbBuilder& b, Sample& s) {
        // 4097 bytes need nine sectors and the chain has ten. The builder's data is cut as well,
        // so that the contents a reader is compared with match the new size.
        b.entries[s.photo].size = 4097;
        b.entries[s.photo].data.resize(4097);
      }));
  // Adds 4 GiB, so the low 32 bits still read 5000. In version 4 the upper half counts, and a
  // reader that drops it would take the stream for sound.
  add("size_past_4gib_v4", E::kRefuse, {"stream '/photo': size 4294972296 needs 1048578 sectors, its chain holds 2"},
      v4([](CfbBuilder& b, Sample& s) { b.entries[s.photo].size += 0x100000000ull; }));
  // The size is over the cutoff, so vcard's start, mini sector 0, is taken as regular sector 0,
  // which is the FAT. Rounding this size up to whole sectors would also wrap in 64 bits.
  add("size_all_ones_v4", E::kRefuse, {"stream '/vcard': the first sector is sector 0, which belongs to the FAT"},
      v4([](CfbBuilder& b, Sample& s) { b.entries[s.vcard].size = ~uint64_t{0}; }));
  add("size_near_4gib_v3", E::kRefuse, {"stream '/photo': size 4294963200 needs"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].size = 0xFFFFF000; }));
  add("large_size_on_mini_chain", E::kRefuse,
      {"stream '/vcard': the first sector is sector 0, which belongs to the FAT"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.vcard].size = 5000; }));
  add("small_stream_in_regular_sectors", E::kRefuse,
      {"stream '/vcard': size 300 needs 5 mini sectors, its mini chain holds", "is allocated but on no chain"}, [] {
        // Placed before the layout, vcard gets a regular sector, but its 300 bytes still direct a
        // reader to the mini stream. Its start is then looked up in the mini FAT, and the sector
        // it really has appears as leaked.
        return SampleFile(3, nullptr, {},
                          [](CfbBuilder& b, const Sample& s) { b.entries[s.vcard].place = CfbEntry::Place::kRegular; });
      });
  add("large_stream_in_mini_stream", E::kRefuse, {"stream '/photo': the first sector is sector"}, [] {
    return SampleFile(3, nullptr, {},
                      [](CfbBuilder& b, const Sample& s) { b.entries[s.photo].place = CfbEntry::Place::kMini; });
  });
  add("file_truncated_mid_stream", E::kRefuse, {"stream '/photo': sector", "beyond the file's last sector"},
      v3([](CfbBuilder& b, Sample&) { b.file_size = b.FileSize() - 3 * 512; }));
  add("file_truncated_to_header", E::kRefuse, {"location of FAT sector 0, is sector 0, beyond"},
      v3([](CfbBuilder& b, Sample&) { b.file_size = 512; }));

  // --- mini chains -----------------------------------------------------------------------------
  add("mini_chain_loop", E::kRefuse, {"stream '/contacts/nested/x' (in the mini stream): the mini chain loops"},
      v3([](CfbBuilder& b, Sample& s) {
        auto& c = b.entries[s.x].chain;
        b.minifat[c[10]] = c[2];
      }));
  add("mini_chain_self_loop", E::kRefuse, {"the mini chain loops"}, v3([](CfbBuilder& b, Sample& s) {
        auto& c = b.entries[s.vcard].chain;
        b.minifat[c[0]] = c[0];
      }));
  add("mini_chain_tail_loops_to_head", E::kRefuseOrRead, {"the mini chain loops"}, v3([](CfbBuilder& b, Sample& s) {
        auto& c = b.entries[s.vcard].chain;
        b.minifat[c.back()] = c[0];
      }));
  // vcard's start is what changes, yet the report names vcard as the owner: its claim comes first,
  // and x then finds its own first mini sector taken.
  add("mini_chains_shared", E::kRefuse, {"which belongs to stream '/vcard'"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.vcard].start = b.entries[s.x].chain[0]; }));
  add("mini_chain_joins_another", E::kRefuse, {"which belongs to stream"},
      v3([](CfbBuilder& b, Sample& s) { b.minifat[b.entries[s.vcard].chain[2]] = b.entries[s.x].chain[5]; }));
  add("mini_chain_beyond_mini_stream", E::kRefuse, {"links to mini sector 5000, beyond the mini stream"},
      v3([](CfbBuilder& b, Sample& s) { b.minifat[b.entries[s.x].chain[3]] = 5000; }));
  add("mini_chain_reserved_id", E::kRefuse, {"links to reserved id 0xFFFFFFFB"},
      v3([](CfbBuilder& b, Sample& s) { b.minifat[b.entries[s.x].chain[3]] = 0xFFFFFFFB; }));
  add("mini_chain_reaches_freesect", E::kRefuse, {"links to FREESECT"},
      v3([](CfbBuilder& b, Sample& s) { b.minifat[b.entries[s.x].chain[3]] = kFreeSect; }));
  add("mini_stream_start_out_of_range", E::kRefuse, {"the first mini sector is mini sector 100000, beyond"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.vcard].start = 100000; }));
  add("stream_size_beyond_mini_chain", E::kRefuse,
      {"stream '/vcard': size 2000 needs 32 mini sectors, its mini chain holds 5"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.vcard].size = 2000; }));
  add("mini_stream_chain_loop", E::kRefuse, {"mini stream: the chain loops"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.ministream_sectors[5]] = b.ministream_sectors[1]; }));
  add("mini_stream_chain_out_of_range", E::kRefuse, {"mini stream: sector", "links to sector 1000000"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.ministream_sectors[3]] = 1000000; }));
  add("mini_stream_start_reserved_id", E::kRefuse, {"mini stream: the first sector is reserved id 0xFFFFFFFB"},
      v3([](CfbBuilder& b, Sample&) { b.entries[kRootEntry].start = 0xFFFFFFFB; }));
  // The stream grows from 8640 to 13760 bytes, 27 sectors against a chain of 17. The mini sectors
  // in use all lie in the part that exists, so the streams can still be read.
  add("mini_stream_size_beyond_chain", E::kRefuseOrRead,
      {"mini stream: size 13760 needs 27 sectors, its chain holds 17"},
      v3([](CfbBuilder& b, Sample&) { b.entries[kRootEntry].size += 10 * 512; }));
  // One byte short of whole mini sectors: the last one still counts, for the checker and the engine.
  add("mini_stream_size_partial_last", E::kRead, {},
      v3([](CfbBuilder& b, Sample&) { b.entries[kRootEntry].size -= 1; }));
  // A size of 1 TiB in the root entry. A reader that allocates a buffer for the mini stream from
  // this field, ahead of checking the chain, would try to take all of it.
  add("mini_stream_size_huge_v4", E::kRefuseOrRead, {"mini stream: size 1099511627776 needs"},
      v4([](CfbBuilder& b, Sample&) { b.entries[kRootEntry].size = 1ull << 40; }));
  add("minifat_chain_self_loop", E::kRefuse, {"mini FAT: the chain loops"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.minifat_sectors[0]] = b.minifat_sectors[0]; }));
  add("minifat_chain_out_of_range", E::kRefuse, {"mini FAT: sector", "links to sector 1000000"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.minifat_sectors[0]] = 1000000; }));
  add("minifat_start_out_of_range", E::kRefuse, {"mini FAT: the first sector is sector 1000000"},
      v3([](CfbBuilder& b, Sample&) { b.header.first_minifat_sector = 1000000; }));

  // --- the directory's chain -------------------------------------------------------------------
  add("directory_chain_loop", E::kRefuse, {"directory: the chain loops"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.dir_sectors[1]] = b.dir_sectors[0]; }));
  add("directory_chain_self_loop", E::kRefuse, {"directory: the chain loops"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.dir_sectors[0]] = b.dir_sectors[0]; }));
  add("directory_chain_out_of_range", E::kRefuse, {"directory: sector", "links to sector 1000000"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.dir_sectors[1]] = 1000000; }));
  add("directory_chain_into_fat_sector", E::kRefuse, {"directory: sector", "which belongs to the FAT"},
      v3([](CfbBuilder& b, Sample&) { b.fat[b.dir_sectors[1]] = b.fat_sectors[0]; }));
  add("directory_start_out_of_range", E::kRefuse, {"directory: the first sector is sector 1000000"},
      v3([](CfbBuilder& b, Sample&) { b.header.first_directory_sector = 1000000; }));
  add("directory_start_freesect", E::kRefuse, {"directory: the first sector is FREESECT"},
      v3([](CfbBuilder& b, Sample&) { b.header.first_directory_sector = kFreeSect; }));
  add("directory_start_endofchain", E::kRefuse, {"no directory sector"},
      v3([](CfbBuilder& b, Sample&) { b.header.first_directory_sector = kEndOfChain; }));

  // --- the tree --------------------------------------------------------------------------------
  add("root_entry_is_storage", E::kRefuse, {"entry 0 has object type 1"},
      v3([](CfbBuilder& b, Sample&) { b.entries[kRootEntry].type = kStorage; }));
  add("root_entry_is_stream", E::kRefuse, {"entry 0 has object type 2"},
      v3([](CfbBuilder& b, Sample&) { b.entries[kRootEntry].type = kStream; }));
  add("root_entry_unused", E::kRefuse, {"entry 0 has object type 0"},
      v3([](CfbBuilder& b, Sample&) { b.entries[kRootEntry].type = kUnused; }));
  // x lies in nested, which lies in contacts, so a descent through this link comes round to where
  // it began. Reports on cycles name the entry met a second time, not the one with the bad link.
  add("directory_cycle_to_ancestor", E::kRefuse, {"entry 2 ('contacts') is reached twice"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.x].left = s.contacts; }));
  add("directory_cycle_to_root", E::kRefuse, {"entry 0 ('Root Entry') is reached twice"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].right = kRootEntry; }));
  add("storage_child_is_itself", E::kRefuse, {"entry 2 ('contacts') is reached twice"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.contacts].child = s.contacts; }));
  add("sibling_cycle", E::kRefuse, {"entry 1 ('vcard') is reached twice"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].left = s.vcard; }));
  add("entry_reached_twice", E::kRefuse, {"is reached twice, from '/contacts/nested' and from '/contacts'"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.nested].child = b.entries[s.contacts].child; }));
  // Eleven entries are in use, but three directory sectors of four entries each make room for 12,
  // so entry 11 is inside the directory and unused. The bound is the directory's size, not the
  // number of elements.
  add("sibling_link_out_of_range", E::kRefuse, {"points to entry 5000, beyond the directory's 12 entries"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.uber].right = 5000; }));
  add("sibling_link_difsect", E::kRefuse, {"points to entry 4294967292, beyond"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.uber].right = kDifSect; }));
  add("child_link_out_of_range", E::kRefuse, {"points to entry 5000, beyond"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.contacts].child = 5000; }));
  add("child_link_reserved_id", E::kRefuse, {"points to entry 4294967291, beyond"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.contacts].child = 0xFFFFFFFB; }));
  // Sixty siblings in a chain whose last links back to the first.
  add("sibling_chain_cycle", E::kRefuse, {"entry 1 ('w1000') is reached twice"}, [] {
    CfbBuilder b = SiblingsFile(CfbBuilder::Shape::kRightChainRed);
    // The tree is a chain to the right, so the root's child is its first name and following right
    // links ends at its last. The walk must finish before the link is changed, or it would not
    // end.
    uint32_t last = b.entries[kRootEntry].child;
    while (b.entries[last].right != kNoStream) last = b.entries[last].right;
    b.entries[last].right = b.entries[kRootEntry].child;
    return b;
  });
  // Storages nested 100 deep, the deepest one's child the first of them.
  add("storage_nesting_cycle", E::kRefuse, {"entry 1 ('s') is reached twice"}, [] {
    CfbBuilder b = DeepNestingFile(100);
    uint32_t deepest = b.entries[kRootEntry].child;
    while (b.entries[b.entries[deepest].child].type == kStorage) deepest = b.entries[deepest].child;
    // The loop above stops at the storage whose child is the leaf. Overwriting that child link
    // drops the leaf from the tree and makes the descent endless.
    b.entries[deepest].child = b.entries[kRootEntry].child;
    return b;
  });
  // Entry 11 is the free slot at the end of the last directory sector. Reading can go on by
  // treating the link as none, but a new entry placed there would turn up in two places.
  add("link_to_unused_entry", E::kRefuseOrRead, {"points to unused entry 11"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.uber].right = 11; }));
  add("second_root_entry", E::kSurvive, {"entry 11 is a second root entry"}, v3([](CfbBuilder& b, Sample& s) {
        b.entries[11].type = kRoot;
        b.entries[11].name = u"Root2";
        b.entries[11].color = kBlack;
        b.entries[s.uber].right = 11;
      }));
  add("unknown_object_type", E::kSurvive, {"entry 10 has object type 3"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].type = 3; }));
  add("stream_with_child_link", E::kRefuseOrRead, {"stream entry 1 ('vcard') has a child link"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.vcard].child = s.a; }));
  add("unused_entry_not_zeroed", E::kRefuseOrRead, {"unused entry 11 is not zeroed"}, v3([](CfbBuilder& b, Sample&) {
        b.entries[11].name_junk = {'j', 'u', 'n', 'k'};
      }));
  add("unused_entry_links_set", E::kRefuseOrRead, {"unused entry 11 has links other than NOSTREAM"},
      v3([](CfbBuilder& b, Sample&) { b.entries[11].left = 1; }));
  // A well-formed empty stream that no link leads to. Its start is the end-of-chain mark so that
  // the entry being unreachable is the one thing wrong.
  add("orphan_entry", E::kRefuseOrRead, {"entry 11 ('ghost') is not reachable from the root"},
      v3([](CfbBuilder& b, Sample&) {
        b.entries[11].type = kStream;
        b.entries[11].name = u"ghost";
        b.entries[11].color = kBlack;
        b.entries[11].start = kEndOfChain;
      }));
  add("name_length_too_long", E::kRefuseOrRead, {"has name length 200, must be even and 2 to 64"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].name_length = 200; }));
  add("name_length_odd", E::kRefuseOrRead, {"has name length 11"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].name_length = 11; }));
  add("name_length_zero", E::kRefuseOrRead, {"has name length 0"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].name_length = 0; }));
  // 8 bytes stand for three characters and the terminator, while the field holds the five of
  // "photo". Whether the name is "pho" or "photo" is undefined, so surviving is all that is asked.
  add("name_length_mismatch", E::kSurvive, {"has name length 8, but its name holds 5 units"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].name_length = 8; }));
  // 32 units fill the 64-byte name field to the end. A reader that searches for the terminator
  // without a limit would run into the fields behind it.
  add("name_without_terminator", E::kSurvive, {"has no terminator in its name"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].name = std::u16string(32, u'p'); }));
  add("name_with_slash", E::kSurvive,
      {"('\xC3\xBF"
       "b/r') has an invalid name"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.uber].name = u"\u00FFb/r"; }));
  add("name_empty", E::kSurvive, {"entry 10 ('') has an invalid name"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].name = u""; }));
  // Swapping the names leaves the links alone, so the tree is whole but wrongly sorted: a lookup
  // by comparison can miss an element that a full walk lists.
  add("siblings_out_of_order", E::kSurvive, {"is out of order"},
      v3([](CfbBuilder& b, Sample& s) { std::swap(b.entries[s.photo].name, b.entries[s.contacts].name); }));
  // Names are compared without regard to case, so PHOTO and photo are the same element to a
  // lookup, and which one it finds depends on the tree.
  add("duplicate_sibling_names", E::kSurvive, {"the root storage holds two elements named 'photo'"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.vcard].name = u"PHOTO"; }));
  add("color_invalid", E::kRefuseOrRead, {"has color 7"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.uber].color = 7; }));
  add("storage_with_start_and_size", E::kRefuseOrRead, {"storage entry 2 ('contacts') has a starting sector or a size"},
      v3([](CfbBuilder& b, Sample& s) {
        b.entries[s.contacts].start = 3;
        b.entries[s.contacts].size = 100;
      }));
  add("stream_with_class_id", E::kRefuseOrRead, {"stream entry 1 ('vcard') has a class id"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.vcard].clsid[0] = 1; }));
  add("stream_with_times", E::kRefuseOrRead, {"stream entry 10 ('photo') has times set"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[s.photo].modified = 1; }));
  add("root_named_otherwise", E::kRefuseOrRead, {"the root entry is named 'R'"},
      v3([](CfbBuilder& b, Sample&) { b.entries[kRootEntry].name = u"R"; }));
  add("root_with_siblings", E::kRefuseOrRead, {"the root entry has siblings"},
      v3([](CfbBuilder& b, Sample& s) { b.entries[kRootEntry].left = s.vcard; }));

  // --- leaks and marks -------------------------------------------------------------------------
  add("leaked_sector", E::kRefuseOrRead, {"FAT: sector 1 is allocated but on no chain"},
      v3([gap_sector](CfbBuilder& b, Sample&) { b.fat[gap_sector(b)] = kEndOfChain; }, gap));
  add("leaked_mini_sector", E::kRefuseOrRead, {"mini FAT: mini sector 0 is allocated but on no chain"},
      v3([](CfbBuilder& b, Sample&) { b.minifat[0] = kEndOfChain; }, mini_gap));
  // 135 mini sectors exist, but two mini FAT sectors hold 256 entries; the last, 255, describes
  // nothing. An allocator that trusts the mark would merely skip it.
  add("minifat_entry_past_mini_stream", E::kRefuseOrRead,
      {"the entry of mini sector 255, past the end of the mini stream, is not FREESECT"},
      v3([](CfbBuilder& b, Sample&) { b.minifat.back() = kEndOfChain; }));
  // The single FAT sector has 128 entries for a file of about 40 sectors, so entry 127 lies beyond
  // the file's end.
  add("fat_entry_past_end_of_file", E::kRefuseOrRead,
      {"FAT: the entry of sector 127, past the end of the file, is not FREESECT"},
      v3([](CfbBuilder& b, Sample&) { b.fat.back() = kEndOfChain; }));
  return cases;
}

// Damage to a chain of the version 3 sample that reading alone may not notice: the last FAT or
// mini FAT entry of a chain free, a chain run into another, a partial last mini sector, a size past
// the file, a FAT sector the FAT calls free, a chain longer than its stream. What a change after it
// may do is the engine's test; fuzz_unrelated_write starts from these files.
struct DamagedChainCase {
  // Identifies the case, like the name in MalformedCase; here the row holds just the fault, and
  // the caller lays out the version 3 sample that it is applied to.
  const char* name;
  // Full paths, starting with a slash. An empty list means that each stream still reads as
  // written, so a test can demand the same of them after a change elsewhere in the file.
  std::vector<std::u16string> damaged;  // streams the damage leaves unreadable or wrong
  // Applied to the sample after Layout, since it uses the chains. The entries come as const: the
  // fault may alter the builder but not the indices the test goes on using.
  std::function<void(CfbBuilder&, const Sample&)> fault;
  // Corruption that refuses every change: the first one fails, and the file keeps every byte.
  bool refuses_changes = false;
};

// Reading by size alone stops before most of these faults, for instance at photo's tenth sector
// without looking at that sector's FAT entry. A change is different: with that entry free, the
// sector may be handed out to another stream while photo still uses it. The two fields after the
// name say what a test can still expect to read, and refuses_changes marks the damage under which
// no change may go through.
inline std::vector<DamagedChainCase> DamagedChainCases() {
  return {
      {"last_fat_entry_free",
       {},
       [](CfbBuilder& b, const Sample& s) { b.fat[b.entries[s.photo].chain.back()] = kFreeSect; }},
      {"last_mini_fat_entry_free",
       {},
       [](CfbBuilder& b, const Sample& s) { b.minifat[b.entries[s.vcard].chain.back()] = kFreeSect; }},
      {"chain_redirected_into_another",
       {u"/photo"},
       [](CfbBuilder& b, const Sample& s) {
         // photo's last six sectors are now big's: both read, sharing them.
         b.fat[b.entries[s.photo].chain[3]] = b.entries[s.big].chain[2];
       }},
      {"mini_chain_redirected_into_another",
       {u"/vcard"},
       [](CfbBuilder& b, const Sample& s) { b.minifat[b.entries[s.vcard].chain[2]] = b.entries[s.x].chain[5]; }},
      // a's one mini sector is the last of \u00FFber's, where both chains end: only the claim of
      // every chain sees that two hold it, and a change could free or reuse it.
      {"mini_chains_share_a_tail",
       {u"/contacts/a"},
       [](CfbBuilder& b, const Sample& s) { b.entries[s.a].start = b.entries[s.uber].chain.back(); },
       true},
      {"partial_last_mini_sector", {}, [](CfbBuilder& b, const Sample&) { b.entries[kRootEntry].size -= 1; }},
      {"size_past_the_file", {u"/photo"}, [](CfbBuilder& b, const Sample& s) { b.entries[s.photo].size = 0xFFFFF000; }},
      // The allocator would hand the FAT sector out, and a commit would write over it.
      {"fat_sector_marked_free", {}, [](CfbBuilder& b, const Sample&) { b.fat[b.fat_sectors[0]] = kFreeSect; }, true},
      // photo's chain holds 10 sectors, its size needs 9: the tenth is on no one's account.
      {"chain_runs_past_its_size",
       {},
       [](CfbBuilder& b, const Sample& s) {
         // Size and expected data shrink together, so photo still reads as intended and is not
         // listed as damaged; the tenth sector remains linked behind the ninth.
         b.entries[s.photo].size = 4097;
         b.entries[s.photo].data.resize(4097);
       },
       true},
  };
}

}  // namespace cfbtest

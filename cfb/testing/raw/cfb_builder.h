// Builds compound-file bytes directly, for tests: a sound file first, laid out from a tree of
// storages and streams, whose every field can then be changed before serialization to make a
// malformed one. Independent of the engine: it shares only name.h (the order of names).
//
//   CfbBuilder b(3);
//   uint32_t s = b.AddStream(kRootEntry, u"vcard", Bytes(300, 1));
//   b.Layout();
//   b.fat[b.entries[s].chain[0]] = b.entries[s].chain[0];  // a FAT loop
//   std::vector<uint8_t> file = b.Bytes();
//
// Layout() fills the header, the FAT, the DIFAT, the mini FAT, every entry's links, colors, start
// and size, and the chains (entry.chain, dir_sectors, ...). Bytes() then writes what those fields
// say: FAT sectors hold `fat`, DIFAT sectors the part of `difat` past the header's 109 entries,
// directory sectors `entries`, and each chain's sectors the data of its stream, wherever the FAT
// or the entries now point.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cfb/name.h"

namespace cfbtest {

inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;
inline constexpr uint32_t kRootEntry = 0;

inline constexpr uint8_t kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5;
inline constexpr uint8_t kRed = 0, kBlack = 1;

// Deterministic bytes that differ from stream to stream and from sector to sector.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

struct CfbHeader {
  std::array<uint8_t, 8> signature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  uint16_t minor_version = 0x3E;
  uint16_t major_version = 3;
  uint16_t byte_order = 0xFFFE;
  uint16_t sector_shift = 9;
  uint16_t mini_sector_shift = 6;
  std::array<uint8_t, 6> reserved{};
  uint32_t directory_sectors = 0;
  uint32_t fat_sectors = 0;
  uint32_t first_directory_sector = kEndOfChain;
  uint32_t transaction = 0;
  uint32_t mini_stream_cutoff = 4096;
  uint32_t first_minifat_sector = kEndOfChain;
  uint32_t minifat_sectors = 0;
  uint32_t first_difat_sector = kEndOfChain;
  uint32_t difat_sectors = 0;
};

struct CfbEntry {
  // On-disk fields.
  std::u16string name;                  // written as up to 32 units
  std::optional<uint16_t> name_length;  // the name length field; default (units + 1) * 2
  uint8_t type = kUnused;
  uint8_t color = kRed;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  std::array<uint8_t, 16> clsid{};
  uint32_t state_bits = 0;
  uint64_t created = 0, modified = 0;
  uint32_t start = 0;
  uint64_t size = 0;
  // Junk bytes after the name's terminator (unused entries that were not zeroed).
  std::vector<uint8_t> name_junk;

  // What the builder knows about the element (the tree a reader should see).
  uint32_t parent = kNoStream;  // storage it was added under; kNoStream for none
  std::vector<uint8_t> data;    // stream content, written to `chain`
  enum class Place { kAuto, kRegular, kMini } place = Place::kAuto;
  bool in_mini = false;         // set by Layout()
  std::vector<uint32_t> chain;  // sectors (or mini sectors) holding data, set by Layout()
};

// The shape of each storage's tree.
enum class TreeShape {
  kRedBlack,       // a balanced, valid red-black tree (what a sound writer makes)
  kRightChainRed,  // each sibling the right child of the previous, all red (as Wine writes)
  kRightChainBlack,
};

struct LayoutOptions {
  TreeShape shape = TreeShape::kRedBlack;
  uint32_t min_fat_sectors = 0;  // more FAT sectors than the file needs (the rest FREESECT)
  uint32_t free_gap = 0;         // free sectors between the FAT/DIFAT sectors and the rest
  uint32_t mini_free_gap = 0;    // free mini sectors at the start of the mini stream
  uint32_t unused_entries = 0;   // extra unused directory entries (beyond sector padding)
};

class CfbBuilder {
 public:
  using Shape = TreeShape;
  using LayoutOptions = cfbtest::LayoutOptions;

  explicit CfbBuilder(uint16_t major = 3) {
    header.major_version = major;
    header.sector_shift = major == 4 ? 12 : 9;
    CfbEntry root;
    root.name = u"Root Entry";
    root.type = kRoot;
    root.color = kBlack;
    entries.push_back(root);
  }

  uint32_t AddStorage(uint32_t parent, std::u16string name) {
    CfbEntry e;
    e.name = std::move(name);
    e.type = kStorage;
    e.parent = parent;
    entries.push_back(std::move(e));
    return static_cast<uint32_t>(entries.size() - 1);
  }

  uint32_t AddStream(uint32_t parent, std::u16string name, std::vector<uint8_t> data,
                     CfbEntry::Place place = CfbEntry::Place::kAuto) {
    CfbEntry e;
    e.name = std::move(name);
    e.type = kStream;
    e.parent = parent;
    e.data = std::move(data);
    e.place = place;
    entries.push_back(std::move(e));
    return static_cast<uint32_t>(entries.size() - 1);
  }

  // The sector size of the layout (the header's field may be changed afterwards to lie about it).
  uint32_t sector_size() const { return 1u << layout_shift_; }
  uint32_t ids_per_sector() const { return sector_size() / 4; }
  uint32_t entries_per_sector() const { return sector_size() / 128; }

  // Lays out a sound file for the entries added so far.
  void Layout(const LayoutOptions& options = {}) {
    layout_shift_ = header.sector_shift;
    const uint32_t ss = sector_size();
    const uint32_t per = ids_per_sector();
    const uint32_t cutoff = 4096;

    // The trees: every storage's children, sorted, shaped.
    for (uint32_t i = 0; i < entries.size(); ++i) {
      CfbEntry& e = entries[i];
      if (e.type == kRoot || e.type == kStorage) {
        std::vector<uint32_t> kids;
        for (uint32_t k = 0; k < entries.size(); ++k) {
          if (k != i && entries[k].parent == i && (entries[k].type == kStorage || entries[k].type == kStream)) {
            kids.push_back(k);
          }
        }
        std::sort(kids.begin(), kids.end(),
                  [&](uint32_t a, uint32_t b) { return cfb::CompareNames(entries[a].name, entries[b].name) < 0; });
        e.child = BuildTree(kids, options.shape);
      }
    }

    // Unused entries pad the directory to whole sectors.
    for (uint32_t k = 0; k < options.unused_entries; ++k) entries.push_back(CfbEntry{});
    while (entries.size() % entries_per_sector() != 0) entries.push_back(CfbEntry{});
    const uint32_t dir_count = static_cast<uint32_t>(entries.size() / entries_per_sector());

    // Mini stream and regular streams.
    uint32_t mini_sectors = options.mini_free_gap;
    uint32_t regular_sectors = 0;
    for (CfbEntry& e : entries) {
      if (e.type != kStream) continue;
      e.size = e.data.size();
      e.in_mini = e.place == CfbEntry::Place::kMini || (e.place == CfbEntry::Place::kAuto && e.size < cutoff);
      uint32_t unit = e.in_mini ? 64 : ss;
      uint32_t n = static_cast<uint32_t>((e.size + unit - 1) / unit);
      e.chain.clear();
      if (e.in_mini) {
        for (uint32_t k = 0; k < n; ++k) e.chain.push_back(mini_sectors + k);
        mini_sectors += n;
      } else {
        regular_sectors += n;
      }
      e.start = n == 0 ? kEndOfChain : (e.in_mini ? e.chain[0] : 0);  // regular starts set below
    }
    if (mini_sectors == options.mini_free_gap) mini_sectors = 0;  // a gap alone makes no mini stream
    const uint32_t minifat_count = (mini_sectors + per - 1) / per;
    const uint32_t ministream_count = static_cast<uint32_t>((uint64_t{mini_sectors} * 64 + ss - 1) / ss);

    // FAT and DIFAT sectors: enough to cover every sector, themselves included.
    const uint64_t others = uint64_t{dir_count} + minifat_count + ministream_count + regular_sectors + options.free_gap;
    uint32_t fat_count = 1, difat_count = 0;
    for (;;) {
      difat_count = fat_count <= 109 ? 0 : (fat_count - 109 + per - 2) / (per - 1);
      if (uint64_t{fat_count} * per >= others + fat_count + difat_count) break;
      ++fat_count;
    }
    fat_count = std::max(fat_count, options.min_fat_sectors);
    difat_count = fat_count <= 109 ? 0 : (fat_count - 109 + per - 2) / (per - 1);

    uint32_t next = 0;
    auto take = [&](uint32_t n) {
      std::vector<uint32_t> ids;
      for (uint32_t k = 0; k < n; ++k) ids.push_back(next++);
      return ids;
    };
    fat_sectors = take(fat_count);
    difat_sectors = take(difat_count);
    next += options.free_gap;
    dir_sectors = take(dir_count);
    minifat_sectors = take(minifat_count);
    ministream_sectors = take(ministream_count);
    for (CfbEntry& e : entries) {
      if (e.type != kStream || e.in_mini || e.size == 0) continue;
      e.chain = take(static_cast<uint32_t>((e.size + ss - 1) / ss));
      e.start = e.chain[0];
    }
    sector_count = next;

    fat.assign(uint64_t{fat_count} * per, kFreeSect);
    for (uint32_t id : fat_sectors) fat[id] = kFatSect;
    for (uint32_t id : difat_sectors) fat[id] = kDifSect;
    LinkFat(dir_sectors);
    LinkFat(minifat_sectors);
    LinkFat(ministream_sectors);
    minifat.assign(uint64_t{minifat_count} * per, kFreeSect);
    for (CfbEntry& e : entries) {
      if (e.type != kStream) continue;
      if (e.in_mini) {
        LinkMini(e.chain);
      } else {
        LinkFat(e.chain);
      }
    }
    difat = fat_sectors;
    difat.resize(109 + size_t{difat_count} * (per - 1), kFreeSect);

    CfbEntry& root = entries[0];
    root.start = ministream_count == 0 ? kEndOfChain : ministream_sectors[0];
    root.size = uint64_t{mini_sectors} * 64;

    header.directory_sectors = header.major_version == 3 ? 0 : dir_count;
    header.fat_sectors = fat_count;
    header.first_directory_sector = dir_sectors[0];
    header.first_minifat_sector = minifat_count == 0 ? kEndOfChain : minifat_sectors[0];
    header.minifat_sectors = minifat_count;
    header.first_difat_sector = difat_count == 0 ? kEndOfChain : difat_sectors[0];
    header.difat_sectors = difat_count;
  }

  // Moves a regular stream's data to the given sectors (already in the file), freeing its old ones.
  void MoveChain(uint32_t entry, std::vector<uint32_t> sectors) {
    CfbEntry& e = entries[entry];
    for (uint32_t id : e.chain) fat[id] = kFreeSect;
    e.chain = std::move(sectors);
    LinkFat(e.chain);
    e.start = e.chain.empty() ? kEndOfChain : e.chain[0];
  }

  // Puts `extra` free sectors at the end of the file (the FAT must already cover them).
  void AddFreeSectorsAtEnd(uint32_t extra) { sector_count += extra; }

  // The file's size: whole sectors, unless file_size says otherwise.
  uint64_t FileSize() const { return file_size.value_or((sector_count + 1) * sector_size()); }

  // Cuts the file right after the last byte of data in its last sector, when that sector holds
  // the end of a regular stream. Returns the number of bytes cut.
  uint32_t CutPadding() {
    uint32_t last = static_cast<uint32_t>(sector_count - 1);
    for (const CfbEntry& e : entries) {
      if (e.type == kStream && !e.in_mini && !e.chain.empty() && e.chain.back() == last) {
        uint32_t used = static_cast<uint32_t>(e.data.size() % sector_size());
        if (used == 0) return 0;
        file_size = FileSize() - (sector_size() - used);
        return sector_size() - used;
      }
    }
    return 0;
  }

  // The first `limit` bytes of the file (all of it by default).
  std::vector<uint8_t> Bytes(uint64_t limit = UINT64_MAX) const {
    const uint32_t ss = sector_size();
    const uint32_t per = ids_per_sector();
    uint64_t size = std::min(FileSize(), limit);
    std::vector<uint8_t> out(size, 0);
    auto put = [&](uint64_t offset, const void* src, size_t n) {
      if (offset >= out.size()) return;
      memcpy(out.data() + offset, src, std::min<uint64_t>(n, out.size() - offset));
    };
    auto sector = [&](uint32_t id) { return (uint64_t{id} + 1) * ss; };
    auto put32 = [&](uint64_t offset, uint32_t v) {
      uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 24)};
      put(offset, b, 4);
    };
    auto put16 = [&](uint64_t offset, uint16_t v) {
      uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
      put(offset, b, 2);
    };
    auto put64 = [&](uint64_t offset, uint64_t v) {
      put32(offset, static_cast<uint32_t>(v));
      put32(offset + 4, static_cast<uint32_t>(v >> 32));
    };
    auto id_at = [](const std::vector<uint32_t>& v, size_t i) { return i < v.size() ? v[i] : kFreeSect; };

    // Header.
    put(0, header.signature.data(), 8);
    put16(24, header.minor_version);
    put16(26, header.major_version);
    put16(28, header.byte_order);
    put16(30, header.sector_shift);
    put16(32, header.mini_sector_shift);
    put(34, header.reserved.data(), 6);
    put32(40, header.directory_sectors);
    put32(44, header.fat_sectors);
    put32(48, header.first_directory_sector);
    put32(52, header.transaction);
    put32(56, header.mini_stream_cutoff);
    put32(60, header.first_minifat_sector);
    put32(64, header.minifat_sectors);
    put32(68, header.first_difat_sector);
    put32(72, header.difat_sectors);
    for (size_t i = 0; i < 109; ++i) put32(76 + 4 * i, id_at(difat, i));

    for (size_t k = 0; k < fat_sectors.size(); ++k) {
      for (uint32_t j = 0; j < per; ++j) put32(sector(fat_sectors[k]) + 4 * j, id_at(fat, k * per + j));
    }
    for (size_t k = 0; k < difat_sectors.size(); ++k) {
      uint64_t base = sector(difat_sectors[k]);
      for (uint32_t j = 0; j + 1 < per; ++j) put32(base + 4 * j, id_at(difat, 109 + k * (per - 1) + j));
      auto it = difat_next.find(difat_sectors[k]);
      uint32_t link = k + 1 < difat_sectors.size() ? difat_sectors[k + 1] : kEndOfChain;
      put32(base + 4 * (per - 1), it != difat_next.end() ? it->second : link);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t k = i / entries_per_sector();
      if (k >= dir_sectors.size()) break;
      uint64_t base = sector(dir_sectors[k]) + (i % entries_per_sector()) * 128;
      const CfbEntry& e = entries[i];
      size_t units = std::min<size_t>(e.name.size(), 32);
      for (size_t u = 0; u < units; ++u) put16(base + 2 * u, e.name[u]);
      if (!e.name_junk.empty() && units < 31) {
        put(base + 2 * units + 2, e.name_junk.data(), std::min<size_t>(e.name_junk.size(), 62 - 2 * units));
      }
      uint16_t length =
          e.type == kUnused && e.name.empty() ? 0 : static_cast<uint16_t>(std::min<size_t>(units + 1, 32) * 2);
      put16(base + 64, e.name_length.value_or(length));
      put(base + 66, &e.type, 1);
      put(base + 67, &e.color, 1);
      put32(base + 68, e.left);
      put32(base + 72, e.right);
      put32(base + 76, e.child);
      put(base + 80, e.clsid.data(), 16);
      put32(base + 96, e.state_bits);
      put64(base + 100, e.created);
      put64(base + 108, e.modified);
      put32(base + 116, e.start);
      put64(base + 120, e.size);
    }
    for (size_t k = 0; k < minifat_sectors.size(); ++k) {
      for (uint32_t j = 0; j < per; ++j) put32(sector(minifat_sectors[k]) + 4 * j, id_at(minifat, k * per + j));
    }
    // Stream data: regular chains directly, mini chains through the mini stream's sectors.
    for (const CfbEntry& e : entries) {
      if (e.type != kStream) continue;
      uint32_t unit = e.in_mini ? 64 : ss;
      for (size_t k = 0; k < e.chain.size(); ++k) {
        size_t from = k * unit;
        if (from >= e.data.size()) break;
        size_t n = std::min<size_t>(unit, e.data.size() - from);
        if (!e.in_mini) {
          put(sector(e.chain[k]), e.data.data() + from, n);
          continue;
        }
        uint64_t pos = uint64_t{e.chain[k]} * 64;
        size_t s = static_cast<size_t>(pos / ss);
        if (s < ministream_sectors.size()) put(sector(ministream_sectors[s]) + pos % ss, e.data.data() + from, n);
      }
    }
    for (const auto& [offset, bytes] : pokes) put(offset, bytes.data(), bytes.size());
    return out;
  }

  // Overwrites bytes of the serialized file.
  void Poke(uint64_t offset, std::vector<uint8_t> bytes) { pokes[offset] = std::move(bytes); }

  // What a reader should see: path ("/a/b") -> entry index, for every element added under a
  // storage that is itself in the tree.
  std::map<std::u16string, uint32_t> Tree() const {
    std::map<std::u16string, uint32_t> out;
    for (uint32_t i = 1; i < entries.size(); ++i) {
      const CfbEntry& e = entries[i];
      if (e.parent == kNoStream || (e.type != kStorage && e.type != kStream)) continue;
      std::u16string path;
      uint32_t k = i;
      size_t guard = 0;
      while (k != kRootEntry && k < entries.size() && guard++ < entries.size()) {
        path = u"/" + entries[k].name + path;
        k = entries[k].parent;
      }
      if (k == kRootEntry) out[path] = i;
    }
    return out;
  }

  CfbHeader header;
  std::vector<CfbEntry> entries;
  std::vector<uint32_t> fat;                // one id per sector the FAT covers
  std::vector<uint32_t> minifat;            // one id per mini sector the mini FAT covers
  std::vector<uint32_t> difat;              // the FAT sectors' locations: the header's 109, then the DIFAT sectors'
  std::map<uint32_t, uint32_t> difat_next;  // DIFAT sector -> the link written at its end, if not the sound one
  std::vector<uint32_t> fat_sectors, difat_sectors, dir_sectors, minifat_sectors, ministream_sectors;
  uint64_t sector_count = 0;
  std::optional<uint64_t> file_size;

 private:
  void LinkFat(const std::vector<uint32_t>& chain) {
    for (size_t k = 0; k < chain.size(); ++k) fat[chain[k]] = k + 1 < chain.size() ? chain[k + 1] : kEndOfChain;
  }
  void LinkMini(const std::vector<uint32_t>& chain) {
    for (size_t k = 0; k < chain.size(); ++k) minifat[chain[k]] = k + 1 < chain.size() ? chain[k + 1] : kEndOfChain;
  }

  // Links the sorted siblings into one tree and returns its root (kNoStream when empty).
  uint32_t BuildTree(const std::vector<uint32_t>& sorted, Shape shape) {
    if (sorted.empty()) return kNoStream;
    if (shape != Shape::kRedBlack) {
      for (size_t k = 0; k < sorted.size(); ++k) {
        CfbEntry& e = entries[sorted[k]];
        e.left = kNoStream;
        e.right = k + 1 < sorted.size() ? sorted[k + 1] : kNoStream;
        e.color = shape == Shape::kRightChainRed ? kRed : kBlack;
      }
      return sorted[0];
    }
    // Halving the range gives leaves on the two deepest levels only: every level but the
    // deepest black, the deepest red (unless it is the root's), is a valid red-black tree.
    std::vector<uint32_t> depth(sorted.size());
    uint32_t max_depth = 0;
    struct Range {
      size_t lo, hi;  // [lo, hi)
      uint32_t depth;
      uint32_t* link;
    };
    uint32_t root = kNoStream;
    std::vector<Range> todo = {{0, sorted.size(), 0, &root}};
    while (!todo.empty()) {
      Range r = todo.back();
      todo.pop_back();
      if (r.lo >= r.hi) {
        *r.link = kNoStream;
        continue;
      }
      size_t mid = r.lo + (r.hi - r.lo) / 2;
      CfbEntry& e = entries[sorted[mid]];
      *r.link = sorted[mid];
      depth[mid] = r.depth;
      max_depth = std::max(max_depth, r.depth);
      todo.push_back({r.lo, mid, r.depth + 1, &e.left});
      todo.push_back({mid + 1, r.hi, r.depth + 1, &e.right});
    }
    for (size_t k = 0; k < sorted.size(); ++k) {
      entries[sorted[k]].color = depth[k] == max_depth && max_depth > 0 ? kRed : kBlack;
    }
    return root;
  }

  std::map<uint64_t, std::vector<uint8_t>> pokes;
  uint16_t layout_shift_ = 9;
};

}  // namespace cfbtest

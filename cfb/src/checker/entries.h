// The directory: its entries read whole from the directory chain, their fields, names and paths,
// and which of them the tree walk reached from which storage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checker/fat.h"
#include "checker/header.h"
#include "checker/layout.h"
#include "checker/owners.h"
#include "checker/reporter.h"
#include "checker/source.h"

namespace cfb::checker {

class Entries : public StreamPaths {
 public:
  Entries(Source* src, const Geometry& geo, Reporter* out) : src_(src), geo_(geo), out_(out) {}

  // Claims the directory chain and reads it; false when it holds no sector (so no root entry) or
  // on a read error.
  bool Load(FatTable* fat);
  uint32_t count() const { return count_; }
  size_t sectors() const { return sectors_; }

  const uint8_t* Bytes(uint32_t i) const { return bytes_.data() + static_cast<size_t>(i) * kEntrySize; }
  uint8_t Type(uint32_t i) const { return Bytes(i)[66]; }
  uint8_t Color(uint32_t i) const { return Bytes(i)[67]; }
  uint32_t Left(uint32_t i) const { return Le32(Bytes(i) + 68); }
  uint32_t Right(uint32_t i) const { return Le32(Bytes(i) + 72); }
  uint32_t Child(uint32_t i) const { return Le32(Bytes(i) + 76); }
  uint32_t Start(uint32_t i) const { return Le32(Bytes(i) + 116); }
  uint64_t RawSize(uint32_t i) const { return Le64(Bytes(i) + 120); }
  // Version 3 readers take only the low 32 bits of a size; the high part may hold junk.
  uint64_t Size(uint32_t i) const { return geo_.major == 3 ? (RawSize(i) & 0xFFFFFFFF) : RawSize(i); }
  // The name up to its terminator (at most 32 units), whatever the length field says.
  std::u16string Name(uint32_t i) const;

  // "/a/b" along the parents the tree walk found; "/" for the root.
  std::string Path(uint32_t i) const override;
  // "entry 3 ('name')".
  std::string Describe(uint32_t i) const;

  bool reached(uint32_t i) const { return reached_[i] != 0; }
  uint32_t parent(uint32_t i) const { return parent_[i]; }
  void Reach(uint32_t i, uint32_t parent) {
    reached_[i] = 1;
    parent_[i] = parent;
  }

 private:
  Source* src_;
  const Geometry& geo_;
  Reporter* out_;

  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
  size_t sectors_ = 0;
  std::vector<uint32_t> parent_;
  std::vector<uint8_t> reached_;
};

}  // namespace cfb::checker

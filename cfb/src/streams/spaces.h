// The two spaces of stream contents (space.h) over the layers below: regular sectors (SectorFile,
// Fat, SectorAllocator) and mini sectors (MiniStream).
#pragma once

#include "streams/space.h"
#include "streams/streams.h"

namespace cfb::internal {

struct Streams::RegularSpace : Space {
  explicit RegularSpace(Streams& streams) : e(streams) {}
  uint32_t unit() override { return e.sectors_.sector_size(); }
  bool mini() override { return false; }
  uint64_t limit() override { return e.sectors_.count(); }
  uint32_t Next(uint32_t u) override { return e.fat_.Next(u); }
  void SetNext(uint32_t u, uint32_t v) override { e.fat_.SetNext(u, v); }
  bool FreeWhenCommitted(uint32_t u) override { return e.fat_.CommittedNext(u) == kFreeSect; }
  uint32_t Alloc() override {
    uint32_t u = e.alloc_.AllocSector();
    e.MarkReached(mini(), u);
    return u;
  }
  void Release(uint32_t u) override {
    e.MarkUnreached(mini(), u);
    e.alloc_.ReleaseSector(u);
  }
  void Read(uint32_t u, uint8_t* out) override { e.sectors_.ReadData(u, out); }
  void Write(uint32_t u, const uint8_t* in) override { e.sectors_.WriteData(u, in); }
  Streams& e;
};

struct Streams::MiniSpace : Space {
  explicit MiniSpace(Streams& streams) : e(streams) {}
  uint32_t unit() override { return kMiniSectorSize; }
  bool mini() override { return true; }
  uint64_t limit() override { return e.mini_.Limit(e.mini_.RootSize()); }
  uint32_t Next(uint32_t u) override { return e.mini_.Next(u); }
  void SetNext(uint32_t u, uint32_t v) override { e.mini_.SetNext(u, v); }
  bool FreeWhenCommitted(uint32_t u) override { return e.mini_.CommittedNext(u) == kFreeSect; }
  uint32_t Alloc() override {
    uint32_t u = e.mini_.Alloc();
    e.MarkReached(mini(), u);
    return u;
  }
  void Release(uint32_t u) override {
    e.MarkUnreached(mini(), u);
    e.mini_.Release(u);
  }
  void Read(uint32_t u, uint8_t* out) override { e.mini_.Read(u, out); }
  void Write(uint32_t u, const uint8_t* in) override { e.mini_.Write(u, in); }
  Streams& e;
};

class Streams::Spaces {
 public:
  explicit Spaces(Streams& streams) : regular_(streams), mini_(streams) {}
  // Mini sectors below the cutoff, regular sectors from it on.
  Space& SpaceFor(uint64_t size) { return size < kMiniStreamCutoff ? static_cast<Space&>(mini_) : regular_; }
  RegularSpace& regular() { return regular_; }
  MiniSpace& mini() { return mini_; }

 private:
  RegularSpace regular_;
  MiniSpace mini_;
};

}  // namespace cfb::internal

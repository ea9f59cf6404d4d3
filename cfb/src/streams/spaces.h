// The two spaces of stream contents (space.h) over the layers below: regular sectors (SectorFile,
// Fat, SectorAllocator) and mini sectors (MiniStream).
#pragma once

#include "streams/space.h"
#include "streams/streams.h"

namespace cfb::internal {

// Puts regular and mini sectors behind one Space interface, so that WriteUnits, ShrinkUnits and
// the chain walk run unchanged over either. Both adapters hold just a reference to a Streams
// object and forward to its layers, so that object must outlive them. Alloc marks the unit it took
// as reached, and Release unmarks it before giving it back, which keeps the claims in step with
// the chains. Spaces builds the pair and picks one by stream size.
struct Streams::RegularSpace : Space {
  explicit RegularSpace(Streams& streams) : streams_(streams) {}
  uint32_t unit() override { return streams_.sectors_.sector_size(); }
  bool mini() override { return false; }
  uint64_t limit() override { return streams_.sectors_.count(); }
  uint32_t Next(uint32_t u) override { return streams_.fat_.Next(u); }
  void SetNext(uint32_t u, uint32_t v) override { streams_.fat_.SetNext(u, v); }
  // Asks the committed FAT, not the working one: a sector this transaction took still reads as
  // free here, so WriteUnits rewrites it in place instead of copying it again.
  bool FreeWhenCommitted(uint32_t u) override { return streams_.fat_.CommittedNext(u) == kFreeSect; }
  uint32_t Alloc() override {
    uint32_t u = streams_.alloc_.AllocSector();
    streams_.MarkReached(mini(), u);
    return u;
  }
  void Release(uint32_t u) override {
    streams_.MarkUnreached(mini(), u);
    streams_.alloc_.ReleaseSector(u);
  }
  void Read(uint32_t u, uint8_t* out) override { streams_.sectors_.ReadData(u, out); }
  void Write(uint32_t u, const uint8_t* in) override { streams_.sectors_.WriteData(u, in); }

 private:
  Streams& streams_;
};

struct Streams::MiniSpace : Space {
  explicit MiniSpace(Streams& streams) : streams_(streams) {}
  uint32_t unit() override { return kMiniSectorSize; }
  bool mini() override { return true; }
  // ReadEntry compares a stream's unit count with this before it walks the chain, and reports a
  // larger one as corrupt.
  uint64_t limit() override { return streams_.mini_.Limit(streams_.mini_.RootSize()); }
  uint32_t Next(uint32_t u) override { return streams_.mini_.Next(u); }
  void SetNext(uint32_t u, uint32_t v) override { streams_.mini_.SetNext(u, v); }
  bool FreeWhenCommitted(uint32_t u) override { return streams_.mini_.CommittedNext(u) == kFreeSect; }
  uint32_t Alloc() override {
    uint32_t u = streams_.mini_.Alloc();
    streams_.MarkReached(mini(), u);
    return u;
  }
  void Release(uint32_t u) override {
    streams_.MarkUnreached(mini(), u);
    streams_.mini_.Release(u);
  }
  void Read(uint32_t u, uint8_t* out) override { streams_.mini_.Read(u, out); }
  void Write(uint32_t u, const uint8_t* in) override { streams_.mini_.Write(u, in); }

 private:
  Streams& streams_;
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

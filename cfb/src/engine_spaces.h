// The two spaces of stream contents (streams/space.h) over the engine's layers: regular sectors
// (SectorFile, Fat, SectorAllocator) and mini sectors (the mini stream and the mini FAT).
#pragma once

#include "engine.h"
#include "streams/space.h"

namespace cfb {

// Lets code written against Space work on whole sectors. It holds only a reference, so the engine
// must outlive it.
struct Engine::RegularSpace : internal::Space {
  explicit RegularSpace(Engine& engine) : e(engine) {}
  uint32_t unit() override { return e.sectors_.sector_size(); }
  bool mini() override { return false; }
  uint64_t limit() override { return e.sectors_.count(); }
  uint32_t Next(uint32_t u) override { return e.fat_.Next(u); }
  void SetNext(uint32_t u, uint32_t v) override { e.fat_.SetNext(u, v); }
  // Asks the committed FAT, not the working one: a sector free there holds nothing the file on
  // disk refers to, so overwriting it in place leaves the committed state intact.
  bool Fresh(uint32_t u) override { return e.fat_.CommittedNext(u) == internal::kFreeSect; }
  uint32_t Alloc() override {
    // Allocated first: if this throws, nothing has been marked. Release undoes the two steps in
    // reverse.
    uint32_t u = e.alloc_.AllocSector();
    e.MarkUsed(false, u, true);
    return u;
  }
  void Release(uint32_t u) override {
    e.MarkUsed(false, u, false);
    e.alloc_.ReleaseSector(u);
  }
  void Read(uint32_t u, uint8_t* out) override { e.sectors_.ReadData(u, out); }
  void Write(uint32_t u, const uint8_t* in) override { e.sectors_.WriteData(u, in); }
  Engine& e;
};

// The same interface over 64-byte units, whose ids count from the start of the mini stream, not
// the file: unit 9 begins at its byte 576.
struct Engine::MiniSpace : internal::Space {
  explicit MiniSpace(Engine& engine) : e(engine) {}
  uint32_t unit() override { return internal::kMiniSectorSize; }
  bool mini() override { return true; }
  uint64_t limit() override { return e.mini_.MiniLimit(e.mini_.RootSize()); }
  uint32_t Next(uint32_t u) override { return e.mini_.MiniNext(u); }
  void SetNext(uint32_t u, uint32_t v) override { e.mini_.MiniSetNext(u, v); }
  // Judged per mini sector, since one 512-byte container sector holds eight, some committed and
  // others free.
  bool Fresh(uint32_t u) override { return e.mini_.MiniCommittedNext(u) == internal::kFreeSect; }
  uint32_t Alloc() override {
    uint32_t u = e.mini_.AllocMini();
    e.MarkUsed(true, u, true);
    return u;
  }
  void Release(uint32_t u) override {
    e.MarkUsed(true, u, false);
    e.mini_.ReleaseMini(u);
  }
  void Read(uint32_t u, uint8_t* out) override { e.mini_.ReadMini(u, out); }
  void Write(uint32_t u, const uint8_t* in) override { e.mini_.WriteMini(u, in); }
  Engine& e;
};

}  // namespace cfb

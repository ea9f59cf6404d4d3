// The two allocation spaces of stream contents: regular sectors and mini sectors.
#pragma once

#include <algorithm>
#include <cstring>

#include "engine.h"

namespace cfb {

using internal::Check;
using internal::kFreeSect;
using internal::kMiniSectorSize;

// One allocation space: units, their allocation table, and their contents.
struct Engine::Space {
  virtual ~Space() = default;
  virtual uint32_t unit() = 0;
  virtual bool mini() = 0;
  virtual uint64_t limit() = 0;  // ids below this are inside the space
  virtual uint32_t Next(uint32_t u) = 0;
  virtual void SetNext(uint32_t u, uint32_t v) = 0;
  virtual bool Fresh(uint32_t u) = 0;  // free in the committed state
  virtual uint32_t Alloc() = 0;
  virtual void Release(uint32_t u) = 0;
  virtual void Read(uint32_t u, uint8_t* out) = 0;
  virtual void Write(uint32_t u, const uint8_t* in) = 0;
};

struct Engine::RegularSpace : Engine::Space {
  explicit RegularSpace(Engine& engine) : e(engine) {}
  uint32_t unit() override { return e.sectors_.sector_size(); }
  bool mini() override { return false; }
  uint64_t limit() override { return e.sectors_.count(); }
  uint32_t Next(uint32_t u) override { return e.fat_.Next(u); }
  void SetNext(uint32_t u, uint32_t v) override { e.fat_.SetNext(u, v); }
  bool Fresh(uint32_t u) override { return e.fat_.CommittedNext(u) == kFreeSect; }
  uint32_t Alloc() override {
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

struct Engine::MiniSpace : Engine::Space {
  explicit MiniSpace(Engine& engine) : e(engine) {}
  uint32_t unit() override { return kMiniSectorSize; }
  bool mini() override { return true; }
  uint64_t limit() override { return e.MiniLimit(e.RootSize()); }
  uint32_t Next(uint32_t u) override { return e.MiniNext(u); }
  void SetNext(uint32_t u, uint32_t v) override { e.MiniSetNext(u, v); }
  bool Fresh(uint32_t u) override { return e.MiniCommittedNext(u) == kFreeSect; }
  uint32_t Alloc() override {
    uint32_t u = e.AllocMini();
    e.MarkUsed(true, u, true);
    return u;
  }
  void Release(uint32_t u) override {
    e.MarkUsed(true, u, false);
    e.ReleaseMini(u);
  }
  void Read(uint32_t u, uint8_t* out) override { e.ReadMini(u, out); }
  void Write(uint32_t u, const uint8_t* in) override { e.WriteMini(u, in); }
  Engine& e;
};

}  // namespace cfb

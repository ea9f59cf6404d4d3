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
  uint32_t unit() override { return e.ssize_; }
  bool mini() override { return false; }
  uint64_t limit() override { return e.num_sectors_; }
  uint32_t Next(uint32_t u) override { return e.Next(u); }
  void SetNext(uint32_t u, uint32_t v) override { e.SetNext(u, v); }
  bool Fresh(uint32_t u) override { return e.CommittedNext(u) == kFreeSect; }
  uint32_t Alloc() override {
    uint32_t u = e.AllocSector();
    e.MarkUsed(false, u, true);
    return u;
  }
  void Release(uint32_t u) override {
    e.MarkUsed(false, u, false);
    e.ReleaseSector(u);
  }
  void Read(uint32_t u, uint8_t* out) override {
    auto it = e.dirty_.find(u);
    if (e.IsZero(u)) {
      std::memset(out, 0, e.ssize_);
    } else if (it != e.dirty_.end()) {
      std::memcpy(out, it->second.data(), e.ssize_);
    } else if (u >= e.committed_sectors_) {
      std::memset(out, 0, e.ssize_);
    } else {
      // Stream data bypasses the cache, which is kept for metadata.
      size_t got = 0;
      std::memset(out, 0, e.ssize_);
      Check(e.file_->ReadAt(e.SectorOffset(u), out, e.ssize_, &got));
    }
  }
  void Write(uint32_t u, const uint8_t* in) override {
    e.changed_ = true;
    // Zero-filled sectors (a stream grown by SetSize) are only marked: held bytes would cost as
    // much memory as the growth.
    if (std::all_of(in, in + e.ssize_, [](uint8_t b) { return b == 0; })) {
      e.dirty_.erase(u);
      e.SetZero(u, true);
      return;
    }
    e.SetZero(u, false);
    e.dirty_[u].assign(in, in + e.ssize_);
  }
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

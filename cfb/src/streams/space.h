// The two allocation spaces of stream contents, regular sectors and mini sectors, as the stream
// code sees them: one interface, chosen by a stream's size (kMiniStreamCutoff).
#pragma once

#include <cstdint>

namespace cfb::internal {

// One allocation space: units, their allocation table, and their contents.
struct Space {
  virtual ~Space() = default;
  virtual uint32_t unit() = 0;
  virtual bool mini() = 0;
  virtual uint64_t limit() = 0;  // ids below this are inside the space
  virtual uint32_t Next(uint32_t u) = 0;
  virtual void SetNext(uint32_t u, uint32_t v) = 0;
  virtual bool FreeWhenCommitted(uint32_t u) = 0;  // free in the committed state
  virtual uint32_t Alloc() = 0;
  virtual void Release(uint32_t u) = 0;
  virtual void Read(uint32_t u, uint8_t* out) = 0;
  virtual void Write(uint32_t u, const uint8_t* in) = 0;
};

}  // namespace cfb::internal

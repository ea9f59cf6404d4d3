// Where the checker's bytes come from: memory, or a File read on demand (the checker reads only
// the structure sectors; stream data is never needed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cfb/env.h"
#include "cfb/status.h"

namespace cfb::checker {

class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Fills buf with n bytes at offset; bytes past the end of the file read as zero. False on an
  // I/O error.
  virtual bool Read(uint64_t offset, uint8_t* buf, size_t n) = 0;
};

class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Read(uint64_t offset, uint8_t* buf, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

class FileSource : public Source {
 public:
  FileSource(File* file, uint64_t size) : file_(file), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Read(uint64_t offset, uint8_t* buf, size_t n) override;
  const Status& status() const { return status_; }  // the first read error, if any

 private:
  File* file_;
  uint64_t size_;
  Status status_;
};

}  // namespace cfb::checker

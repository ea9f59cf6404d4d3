/*
 * Runs the salvage stages in sequence over one shared source, whose reads are zero-padded past the
 * end of the file. Each stage builds on state the earlier ones left in the Salvager, so their
 * order matters.
 */
#include "salvage.h"

#include <cstring>
#include <stdexcept>

#include "common.h"
#include "files.h"
#include "salvager.h"

namespace persist_cli {

namespace salvaging {

void Source::Read(uint64_t offset, uint8_t* buf, size_t n) const {
  if (offset >= size) {
    std::memset(buf, 0, n);
    return;
  }
  // With a size of 1000, reading 512 bytes at 512 zeroes the last 24 and takes 488 from the file.
  if (n > size - offset) {
    std::memset(buf + (size - offset), 0, n - size_t(size - offset));
    n = size_t(size - offset);
  }
  for (size_t done = 0; done < n;) {
    size_t got = 0;
    cfb::Status s = file->ReadAt(offset + done, buf + done, n - done, &got);
    if (!s.ok()) throw std::runtime_error("reading the original: " + Explain(s));
    // ReadAt may return fewer bytes than asked, hence the loop; a read of nothing before the known
    // size would repeat forever.
    if (got == 0) throw std::runtime_error("reading the original: it ends early");
    done += got;
  }
}

Salvager::Salvager(cfb::File* file, const std::string& shown) : shown_(shown) {
  src_ = std::make_shared<Source>();
  src_->file = file;
  cfb::Status s = file->Size(&src_->size);
  if (!s.ok()) ThrowStatus(shown, s);
}

Salvage Salvager::Run() {
  ReadHeader();
  ReadFat();
  ReadDirectory();
  ReadMini();
  // ClaimStreams looks only at items still kept after this, and needs the mini stream from
  // ReadMini.
  WalkTree();
  ClaimStreams();
  Build();
  // The result is moved out, so a Salvager serves for one run.
  return std::move(out_);
}

}  // namespace salvaging

Salvage SalvageFile(cfb::File* file, const std::string& shown) { return salvaging::Salvager(file, shown).Run(); }

bool Salvage::Partial() const {
  if (!complete) return true;
  for (const SalvagedElement& e : elements) {
    if (!e.kept) return true;
  }
  return false;
}

}  // namespace persist_cli

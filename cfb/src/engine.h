// The engine behind CompoundFile and its handles. Internal: its methods throw internal::Error;
// compound_file.cc turns that into Status at the boundary. It holds the layers bottom-up
// (cfb/README.md) as members: SectorFile, Fat, SectorAllocator, Directory (over its SectorChain),
// MiniStream (over two), Streams and Transaction, each over the ones below.
//
// State. `sectors_.committed()` is the header as it is on disk. Everything a transaction changes is
// held in memory until Commit(): FAT sectors by index (sectors_.changes()), directory and mini FAT sectors
// by their index in their chains (SectorChain), and data sectors by physical id
// (sectors_.dirty()). Data sectors
// of the transaction are always at positions free in the committed state, except the mini stream's
// container sectors, whose changed bytes are mini sectors free in that state. A sector or mini
// sector is allocatable only when it is free both in the committed FAT and in the working FAT, so
// space freed by a transaction is not reused before that transaction is committed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "alloc/fat.h"
#include "alloc/sector_allocator.h"
#include "alloc/sector_chain.h"
#include "directory/directory.h"
#include "error.h"
#include "format.h"
#include "mini/mini_stream.h"
#include "sectors/sector_file.h"
#include "streams/streams.h"
#include "txn/transaction.h"

namespace cfb {

class Engine {
 public:
  static std::unique_ptr<Engine> Open(Env* env, const std::string& path, OpenMode mode, const Options& options);
  // replace: an existing file is emptied and rewritten; otherwise kExists leaves it alone.
  static std::unique_ptr<Engine> Create(Env* env, const std::string& path, const Options& options, bool replace = true);
  ~Engine();

  // Elements. Ids are directory entry ids; 0 is the root.
  uint32_t FindChild(uint32_t parent, std::u16string_view name);  // kNoStream when absent
  uint32_t CreateChild(uint32_t parent, std::u16string_view name, uint8_t type);
  void DestroyChild(uint32_t parent, std::u16string_view name);
  void ListChildren(uint32_t parent, std::vector<EntryInfo>* out);
  EntryInfo Info(uint32_t id);
  uint8_t TypeOf(uint32_t id);
  void SetClsid(uint32_t id, const std::array<uint8_t, 16>& clsid);
  void SetStateBits(uint32_t id, uint32_t bits);
  void SetTimes(uint32_t id, uint64_t ctime, uint64_t mtime);

  uint64_t StreamSize(uint32_t id);
  size_t StreamRead(uint32_t id, uint64_t offset, void* buf, size_t n);
  void StreamWrite(uint32_t id, uint64_t offset, const void* data, size_t n);
  void StreamResize(uint32_t id, uint64_t size);

  void Commit();
  void Revert();
  bool HasChanges() const { return txn_.HasChanges(); }

  // Handles: a handle is valid while its entry's generation is unchanged.
  uint64_t Generation(uint32_t id) const { return directory_.Generation(id); }
  void CheckHandle(uint32_t id, uint64_t gen, uint8_t type);
  void CheckMayChange() const;
  void CheckWritable();
  // Runs f, turning internal errors into a Status. A change that failed after it may have begun
  // rolls the transaction back (one refused up front leaves it as it was); a corrupt file refuses
  // later changes.
  enum class Call : bool { kRead = false, kChange = true };
  template <class F>
  Status Run(Call call, F&& f);

  uint16_t major_version() const { return sectors_.committed().major_version; }
  uint32_t sector_size() const { return sectors_.sector_size(); }

 private:
  Engine(std::string path, std::unique_ptr<File> file, const Options& options, bool read_only);
  void LoadHeader();

  // Directory (directory/): the entries and trees; the engine frees a stream before its entry.
  void FreeEntryTree(uint32_t id);
  void FreeContent(internal::DirEntry& e);

  // Streams (streams/).
  uint64_t MaxStreamSize() const;
  void Rewrite(internal::DirEntry& e, const std::vector<uint8_t>& content);

  // Hands what this object learned to the next open of the same file (txn/open_hints.h).
  void SaveHints() noexcept;

  std::string path_;
  Options options_;
  bool read_only_;
  bool loaded_ = false;   // the header and root were read: what was learned can be handed on
  bool tainted_ = false;  // an allocation failed midway: what was learned is not handed on

  internal::SectorFile sectors_;                     // the header, the file's sectors and the transaction's
  internal::Fat fat_{sectors_};                      // the DIFAT and the FAT entries, committed and changed
  internal::SectorAllocator alloc_{sectors_, fat_};  // free sectors, held ones, metadata placement

  internal::Directory directory_{sectors_, fat_, alloc_};                 // entries, trees, handles' generations
  internal::MiniStream mini_{sectors_, fat_, alloc_, directory_};         // the mini FAT and mini stream
  internal::Streams streams_{sectors_, fat_, alloc_, directory_, mini_};  // claims and stream I/O

  // Commit, rollback, the commit record and the hints for the next open.
  internal::Transaction txn_{sectors_, fat_, alloc_, directory_, mini_, streams_, options_.durable};
};

template <class F>
Status Engine::Run(Call call, F&& f) {
  const bool change = call == Call::kChange;
  try {
    if (change) CheckWritable();
    f();
    return Status::Ok();
  } catch (const internal::Error& e) {
    if (e.effect == internal::Error::Effect::kStop) txn_.Fail();
    if (change && e.effect != internal::Error::Effect::kIntact) Revert();
    return e.status;
  } catch (const std::bad_alloc&) {
    // Whatever the call had half learned or half changed goes, the transaction with it.
    tainted_ = true;
    Revert();
    return Status(Code::kNoMemory, "out of memory");
  }
}

}  // namespace cfb

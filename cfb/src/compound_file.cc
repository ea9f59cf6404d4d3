// The public API: handles and CompoundFile, each call run through Engine::Run so that no
// exception leaves the engine.
#include "cfb/compound_file.h"

#include "engine.h"

namespace cfb {

using internal::Refuse;

namespace {
// The engine's calls take and return entry types as plain bytes, so the enum values are converted
// once here.
constexpr uint8_t kStorageType = uint8_t(EntryType::kStorage);
constexpr uint8_t kStreamType = uint8_t(EntryType::kStream);
// Built on use: the engine constructs nothing when the module that holds it is loaded.
Status NoHandle() { return Status(Code::kInvalidArgument, "empty handle"); }
}  // namespace

// ---- Storage ----

Status Storage::OpenStorage(std::u16string_view name, Storage* out) const {
  // Tested before Run because Run is itself a call on the engine. An empty handle has none to
  // call.
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kRead, [&] {
    // A handle is an entry id plus the generation it had when it was opened. AllocEntry raises the
    // generation each time it hands an id out, so id 7 at generation 1 and id 7 at generation 2
    // are different elements. The check comes first in each handle call, before the id is used for
    // anything else.
    engine_->CheckHandle(id_, gen_, kStorageType);
    uint32_t c = engine_->FindChild(id_, name);
    // The kNoStream test must come first, since TypeOf needs a real entry id. A stream of this
    // name is reported just like a missing one. Refuse leaves by exception, so out keeps its old
    // value.
    if (c == internal::kNoStream || engine_->TypeOf(c) != kStorageType) Refuse(Code::kNotFound, "no such storage");
    *out = Storage(engine_, c, engine_->Generation(c));
  });
}

Status Storage::CreateStorage(std::u16string_view name, Storage* out) {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kChange, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    // The generation is read only after CreateChild, because allocating the entry raises it. A
    // value taken earlier would make the new handle stale at once.
    uint32_t c = engine_->CreateChild(id_, name, kStorageType);
    *out = Storage(engine_, c, engine_->Generation(c));
  });
}

Status Storage::OpenStream(std::u16string_view name, Stream* out) const {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kRead, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    uint32_t c = engine_->FindChild(id_, name);
    // The mirror of OpenStorage: a storage of this name also gives kNotFound.
    if (c == internal::kNoStream || engine_->TypeOf(c) != kStreamType) Refuse(Code::kNotFound, "no such stream");
    *out = Stream(engine_, c, engine_->Generation(c));
  });
}

Status Storage::CreateStream(std::u16string_view name, Stream* out) {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kChange, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    uint32_t c = engine_->CreateChild(id_, name, kStreamType);
    *out = Stream(engine_, c, engine_->Generation(c));
  });
}

Status Storage::DestroyElement(std::u16string_view name) {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kChange, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    // Takes a name and no type, so the same call serves for streams and storages.
    engine_->DestroyChild(id_, name);
  });
}

Status Storage::List(std::vector<EntryInfo>* out) const {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kRead, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    engine_->ListChildren(id_, out);
  });
}

Status Storage::Stat(EntryInfo* out) const {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kRead, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    *out = engine_->Info(id_);
  });
}

Status Storage::SetClsid(const std::array<uint8_t, 16>& clsid) {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kChange, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    engine_->SetClsid(id_, clsid);
  });
}

Status Storage::SetStateBits(uint32_t bits) {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kChange, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    engine_->SetStateBits(id_, bits);
  });
}

Status Storage::SetTimes(uint64_t creation_time, uint64_t modification_time) {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kChange, [&] {
    engine_->CheckHandle(id_, gen_, kStorageType);
    engine_->SetTimes(id_, creation_time, modification_time);
  });
}

// ---- Stream ----

Status Stream::Size(uint64_t* size) const {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kRead, [&] {
    engine_->CheckHandle(id_, gen_, kStreamType);
    *size = engine_->StreamSize(id_);
  });
}

Status Stream::ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) const {
  if (!engine_) return NoHandle();
  *got = 0;
  // The byte count was zeroed before Run and is set again only once StreamRead returns, so a stale
  // handle or a failed read reports 0 bytes along with its status.
  return engine_->Run(Engine::Call::kRead, [&] {
    engine_->CheckHandle(id_, gen_, kStreamType);
    *got = engine_->StreamRead(id_, offset, buf, n);
  });
}

Status Stream::WriteAt(uint64_t offset, const void* buf, size_t n) {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kChange, [&] {
    engine_->CheckHandle(id_, gen_, kStreamType);
    engine_->StreamWrite(id_, offset, buf, n);
  });
}

Status Stream::SetSize(uint64_t size) {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kChange, [&] {
    engine_->CheckHandle(id_, gen_, kStreamType);
    engine_->StreamResize(id_, size);
  });
}

Status Stream::Stat(EntryInfo* out) const {
  if (!engine_) return NoHandle();
  return engine_->Run(Engine::Call::kRead, [&] {
    engine_->CheckHandle(id_, gen_, kStreamType);
    *out = engine_->Info(id_);
  });
}

// ---- CompoundFile ----

CompoundFile::CompoundFile(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
// Defined here, where engine.h makes Engine a complete type, as unique_ptr needs in order to
// delete it.
CompoundFile::~CompoundFile() = default;

namespace {
// Does for the factory calls what Engine::Run does for the others: while a file is being created
// or opened there is no engine to run the call through. An internal Error carries its Status out
// unchanged.
template <class F>
Status Guarded(F&& f) {
  try {
    f();
    return Status::Ok();
  } catch (const internal::Error& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    return Status(Code::kNoMemory, "out of memory");
  }
}
}  // namespace

Status CompoundFile::Create(Env* env, const std::string& path, const Options& options,
                            std::unique_ptr<CompoundFile>* out) {
  // The new file is fully built before reset sees it. On failure *out keeps what it held. On
  // success the file it held before is destroyed only after the new one exists, so both are open
  // for a moment.
  return Guarded([&] { out->reset(new CompoundFile(Engine::Create(env, path, options))); });
}

Status CompoundFile::CreateNew(Env* env, const std::string& path, const Options& options,
                               std::unique_ptr<CompoundFile>* out) {
  // The trailing false is the only difference from Create, which leaves that argument at its
  // default.
  return Guarded([&] { out->reset(new CompoundFile(Engine::Create(env, path, options, false))); });
}

Status CompoundFile::Open(Env* env, const std::string& path, OpenMode mode, const Options& options,
                          std::unique_ptr<CompoundFile>* out) {
  // Create mode is sent on before Engine::Open can see it. Create has its own guard, so none is
  // needed here.
  if (mode == OpenMode::kCreate) return Create(env, path, options, out);
  return Guarded([&] { out->reset(new CompoundFile(Engine::Open(env, path, mode, options))); });
}

// Entry 0 is the root, and handles to the rest of the tree are reached from this one. Handles
// carry a bare engine pointer and own nothing, so neither this one nor those opened through it may
// be used once the CompoundFile is destroyed.
Storage CompoundFile::Root() { return Storage(engine_.get(), 0, engine_->Generation(0)); }

Status CompoundFile::Commit() {
  // Goes through Run so that a failed commit comes back as a Status. It passes kRead; kChange is
  // used by the calls that edit entries or stream data.
  return engine_->Run(Engine::Call::kRead, [&] { engine_->Commit(); });
}

void CompoundFile::Revert() { engine_->Revert(); }
bool CompoundFile::HasChanges() const { return engine_->HasChanges(); }
uint16_t CompoundFile::major_version() const { return engine_->major_version(); }
uint32_t CompoundFile::sector_size() const { return engine_->sector_size(); }

}  // namespace cfb

// What the reliability tests share: a workload of record operations, the model of what the files
// must hold after it, the runners that apply it through the public API or straight to the engine,
// and the check of a file image against the model.
//
// Records are opaque bytes made from a seed, so a torn or mixed record never matches by chance.
// The model keys a record by file ("user.dat" or "qun.dat"), entry name and record name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/testing/mem_env.h"
#include "persist/local_data_storage_factory.h"

namespace reliability {

enum class FileKind : uint8_t { kUser = 0, kQun = 1 };
enum class RecordKind : uint8_t { kVersion = 0, kVcard = 1, kPhoto = 2 };

const char* FileName(FileKind file);        // "user.dat", "qun.dat"
const char* RecordName(RecordKind record);  // "version", "vcard", "photo"
uint32_t VcardSize(FileKind file);          // 2176, 3307

// The bytes of a record: size bytes drawn from seed.
std::vector<uint8_t> Content(uint32_t seed, uint32_t size);
uint64_t Hash(const uint8_t* data, size_t size);

struct Op {
  enum class Type : uint8_t {
    kWrite,   // write record of entry in file
    kRemove,  // remove entry from file
    kReopen,  // destroy both stores and create them again (no change to the files)
  };
  Type type = Type::kWrite;
  FileKind file = FileKind::kUser;
  std::string id;  // the identifier as passed; its entry name is the text before '@'
  RecordKind record = RecordKind::kVersion;
  uint32_t size = 0;
  uint32_t seed = 0;

  std::string Describe() const;
};

std::string EntryOf(const std::string& id);

struct Value {
  uint32_t size = 0;
  uint64_t hash = 0;
  bool operator==(const Value& o) const { return size == o.size && hash == o.hash; }
};

// file/entry/record -> value; entry names as lower-case text.
struct Key {
  FileKind file;
  std::string entry;
  std::string record;
  bool operator<(const Key& o) const;
  bool operator==(const Key& o) const = default;
};
using Model = std::map<Key, Value>;

// The model after op; ops that cannot succeed (removing a missing entry) leave it unchanged.
void ApplyToModel(const Op& op, Model* model);
// Whether op must succeed on a store holding model (false only for removing a missing entry).
bool ShouldSucceed(const Op& op, const Model& model);

struct WorkloadShape {
  size_t ops = 300;
  size_t user_entries = 80;  // directory growth: each entry is a storage with its streams
  size_t qun_entries = 40;
  size_t big_photos = 0;        // photos of big_photo_size bytes, kept alive together
  uint32_t big_photo_size = 0;  // 12 x 640 KiB pushes user.dat past 109 FAT sectors
  uint32_t max_photo = 70000;
  size_t reopen_every = 60;  // a kReopen op every so many ops (0: never)
};

// A deterministic workload: writes of all three kinds (photo and version sizes across the
// 4096-byte cutoff), rewrites, removes of existing entries, identifiers with text after '@',
// and, when asked, big photos. Every op in it succeeds on a healthy store.
std::vector<Op> MakeWorkload(const WorkloadShape& shape, uint64_t seed);

// The states of a workload: states[0] is empty, states[i] follows op i-1.
std::vector<Model> ModelStates(const std::vector<Op>& ops);

// Runs ops through the public API: the factory's two stores, on whatever Env the platform's test
// hook points at. Each Run returns the operation's result (0 or -1); kReopen returns -1 when a
// store could not be created.
class ApiRunner {
 public:
  // Calls init(base, sub) and creates both stores.
  ApiRunner(const std::string& base, const std::string& sub);
  ~ApiRunner();
  int32_t Run(const Op& op);
  // The same with the record's bytes made by the caller (Content(op.seed, op.size)).
  int32_t Run(const Op& op, const std::vector<uint8_t>& data);
  bool Reopen();  // destroys both stores, then creates them again
  void Close();   // destroys both stores
  IStorageUser* user() { return user_.get(); }
  IStorageQun* qun() { return qun_.get(); }

 private:
  Sptr<IStorageUser> user_;
  Sptr<IStorageQun> qun_;
};

// Runs ops straight on a compound file, with the record store's layout and one commit per op.
class EngineRunner {
 public:
  explicit EngineRunner(cfb::CompoundFile* file) : file_(file) {}
  cfb::Status Run(const Op& op);

 private:
  cfb::CompoundFile* file_;
};

// A workload run through the stores (ApiRunner) on env, with every change logged. Entries
// [0, created) made the two files; [op_end[i-1], op_end[i]) belong to op i; the rest came as the
// stores closed.
struct LoggedRun {
  std::vector<cfb::MemEnv::LogEntry> log;
  size_t created = 0;
  std::vector<size_t> op_end;
  std::vector<int32_t> results;  // of each op
};
LoggedRun RunLogged(cfb::MemEnv& env, const std::vector<Op>& ops);
// The kind of the file at path, by its name.
FileKind KindOfPath(const std::string& path);

// Applies one logged change to a file's bytes (a sync changes nothing).
void Replay(const cfb::MemEnv::LogEntry& entry, std::vector<uint8_t>* image);

// Checks one file image: it opens, passes the checker, and holds exactly the records of one of
// the allowed models (for that file). Returns "" or what is wrong.
std::string CheckImage(const std::vector<uint8_t>& image, FileKind file, const std::vector<const Model*>& allowed);
// The records of a file image (for that file kind), or an error text in *error.
Model ReadImage(const std::vector<uint8_t>& image, FileKind file, std::string* error);
// The records of an open compound file.
Model ReadFile(cfb::CompoundFile& cf, FileKind file, std::string* error);
// Records of model in file.
Model Restrict(const Model& model, FileKind file);
std::string DescribeDifference(const Model& got, const Model& want);

// The bytes of a real file (empty when it cannot be read).
std::vector<uint8_t> ReadFileBytes(const std::string& path);

// Iteration budgets: the default for CI (smaller under sanitizers), scaled by the environment
// variable RELIABILITY_SCALE (a factor; scripts/reliability.sh sets it), or all cases with
// RELIABILITY_FULL=1.
size_t Budget(size_t ci_default);
bool FullRun();
bool Sanitized();
// Under ThreadSanitizer, whose shadow memory of large, short-lived buffers is not given back:
// the single-threaded tests with large logs skip there (they run in the debug and ASan builds).
bool ThreadSanitized();

}  // namespace reliability

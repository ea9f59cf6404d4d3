/*
 * Turns a seed into a repeatable list of operations, carries them out on stores or directly on a
 * compound file, and predicts the records that should result. The prediction is a Model, an
 * ordered map from file, entry and record to a size and hash; ReadImage and ReadFile build the
 * same map from a real file, so a plain comparison decides whether a file is right. Operations
 * carry a seed instead of data, and Content recreates the bytes wherever they are needed.
 * RunLogged records the file writes behind a workload, Replay rebuilds an image from them, and
 * CheckImage compares an image with the states allowed at that point.
 */
#include "workload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "cfb/checker.h"
#include "persist/platform/linux_test_env.h"

namespace reliability {

// KindOfPath tests for the "user.dat" ending, so the two must change together.
const char* FileName(FileKind file) { return file == FileKind::kUser ? "user.dat" : "qun.dat"; }

// These names serve as model keys and as stream names in EngineRunner. ReadFile lower-cases what
// it finds, so they must stay lower-case to match.
const char* RecordName(RecordKind record) {
  switch (record) {
    case RecordKind::kVersion: return "version";
    case RecordKind::kVcard: return "vcard";
    case RecordKind::kPhoto: return "photo";
  }
  return "?";
}

uint32_t VcardSize(FileKind file) { return file == FileKind::kUser ? USER_VCARD_SIZE : QUN_VCARD_SIZE; }

// A xorshift generator started from both seed and size: equal arguments give equal bytes, while
// the same seed with another size starts from a different state, so one record is not simply a
// prefix of the other.
std::vector<uint8_t> Content(uint32_t seed, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (uint64_t{seed} * 0xD1B54A32D192ED03ull) ^ size;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Xor, then multiply, for each byte, which makes the result depend on byte order. The length is
// folded in last.
uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
  return h ^ size;
}

// "u3@host7" gives "u3". Without an '@', find returns npos and substr keeps the whole id.
std::string EntryOf(const std::string& id) { return id.substr(0, id.find('@')); }

std::string Op::Describe() const {
  switch (type) {
    case Type::kWrite:
      return std::string("write ") + FileName(file) + " " + id + "/" + RecordName(record) + " " + std::to_string(size) +
             " bytes";
    case Type::kRemove: return std::string("remove ") + FileName(file) + " " + id;
    case Type::kReopen: return "reopen the stores";
  }
  return "?";
}

// File and entry come before record, so the records of one entry are neighbours in the map.
// HasEntry and the removal in ApplyToModel depend on that.
bool Key::operator<(const Key& o) const { return std::tie(file, entry, record) < std::tie(o.file, o.entry, o.record); }

namespace {

// lower_bound may land on the next entry, the other file or the end, hence the three tests.
bool HasEntry(const Model& model, FileKind file, const std::string& entry) {
  auto it = model.lower_bound(Key{file, entry, ""});
  return it != model.end() && it->first.file == file && it->first.entry == entry;
}

Value ValueOf(const Op& op) {
  const std::vector<uint8_t> bytes = Content(op.seed, op.size);
  return Value{op.size, Hash(bytes.data(), bytes.size())};
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Folds ASCII capitals, so "VCard" becomes "vcard"; a character from 0x80 up becomes '?'.
std::string Lower(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    char n = c < 0x80 ? static_cast<char>(c) : '?';
    if (n >= 'A' && n <= 'Z') n = static_cast<char>(n - 'A' + 'a');
    out.push_back(n);
  }
  return out;
}

}  // namespace

// Takes the operation as having succeeded; callers that run it for real must look at its result
// first.
void ApplyToModel(const Op& op, Model* model) {
  const std::string entry = EntryOf(op.id);
  switch (op.type) {
    case Op::Type::kWrite: (*model)[Key{op.file, entry, RecordName(op.record)}] = ValueOf(op); break;
    case Op::Type::kRemove: {
      auto it = model->lower_bound(Key{op.file, entry, ""});
      while (it != model->end() && it->first.file == op.file && it->first.entry == entry) {
        // erase invalidates the iterator it is given, so the walk goes on from the one it returns.
        it = model->erase(it);
      }
      break;
    }
    // Reopening must leave the records as they were.
    case Op::Type::kReopen: break;
  }
}

// The model must be the state before the operation: a removal is expected to fail when its entry
// is absent, and everything else to succeed.
bool ShouldSucceed(const Op& op, const Model& model) {
  return op.type != Op::Type::kRemove || HasEntry(model, op.file, EntryOf(op.id));
}

// The same shape and seed give the same operations, because all choices come from one generator in
// a fixed order; an added or moved pick changes everything after it. The entry counts must not be
// zero, as pick(0) would divide by zero.
std::vector<Op> MakeWorkload(const WorkloadShape& shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const uint32_t version_sizes[] = {0, 1, 8, 60, 4095, 4096, 4097, 12000};
  const uint32_t photo_sizes[] = {0, 1, 100, 4095, 4096, 4097, 9000, shape.max_photo};
  std::vector<Op> ops;
  Model model;
  uint32_t next_seed = static_cast<uint32_t>(seed * 1000);
  auto push = [&](Op op) {
    // A fresh seed per operation gives a rewrite of the same record at the same size different
    // content, so a stale copy shows up in the hash. Workload seed 3 starts at 3001.
    op.seed = ++next_seed;
    ApplyToModel(op, &model);
    ops.push_back(op);
  };
  // Big photos are spread over the workload, and the first ones are rewritten near its end, so
  // that old and new copies are in the file at once.
  std::vector<size_t> big_at;
  // With 200 operations and 3 big photos the positions are 5, 30 and 55; the next line adds 190
  // and 193.
  for (size_t i = 0; i < shape.big_photos; ++i) big_at.push_back(5 + i * (shape.ops / 2) / (shape.big_photos + 1));
  for (size_t i = 0; i < std::min<size_t>(2, shape.big_photos); ++i) big_at.push_back(shape.ops - 10 + i * 3);
  size_t big_written = 0;
  // Each pass pushes exactly one operation, so n is the index of the one being made.
  while (ops.size() < shape.ops) {
    const size_t n = ops.size();
    // Tested before the big photos: a position that falls on both becomes a reopen. With
    // reopen_every 10, these are operations 9, 19, 29 and so on.
    if (shape.reopen_every != 0 && n % shape.reopen_every == shape.reopen_every - 1) {
      push(Op{Op::Type::kReopen, FileKind::kUser, "", RecordKind::kVersion, 0, 0});
      continue;
    }
    if (std::find(big_at.begin(), big_at.end(), n) != big_at.end()) {
      // The count wraps round: with 3 big photos, the fourth and fifth big writes go to big0 and
      // big1 again.
      const size_t which = big_written++ % std::max<size_t>(shape.big_photos, 1);
      push(Op{Op::Type::kWrite, FileKind::kUser, "big" + std::to_string(which), RecordKind::kPhoto,
              shape.big_photo_size, 0});
      continue;
    }
    const FileKind file = pick(3) == 0 ? FileKind::kQun : FileKind::kUser;
    const size_t entries = file == FileKind::kUser ? shape.user_entries : shape.qun_entries;
    // Early ops mostly create new entries (the directory grows); later ones also rewrite.
    const size_t reach = std::min(entries, 3 + n / 2);
    // The index is below 3 at n = 0 and below 13 at n = 20, unless the file has fewer entries.
    std::string id = (file == FileKind::kUser ? "u" : "q") + std::to_string(pick(reach));
    // EntryOf drops the suffix, so different ids can address the same record.
    if (pick(4) == 0) id += "@host" + std::to_string(pick(10));
    // Removes just entries that the model holds at this point, so ShouldSucceed is true for the
    // whole workload. Otherwise the pass goes on to a write.
    if (pick(14) == 0 && HasEntry(model, file, EntryOf(id))) {
      push(Op{Op::Type::kRemove, file, id, RecordKind::kVersion, 0, 0});
      continue;
    }
    Op op{Op::Type::kWrite, file, id, static_cast<RecordKind>(pick(3)), 0, 0};
    switch (op.record) {
      case RecordKind::kVersion: op.size = version_sizes[pick(std::size(version_sizes))]; break;
      case RecordKind::kVcard: op.size = VcardSize(file); break;
      case RecordKind::kPhoto:
        // One photo in three gets a random size, max_photo included; the rest take a size from the
        // list.
        op.size =
            pick(3) == 0 ? static_cast<uint32_t>(pick(shape.max_photo + 1)) : photo_sizes[pick(std::size(photo_sizes))];
        break;
    }
    push(op);
  }
  return ops;
}

// states[i] is the model after the first i operations, so states[0] is empty and operation i leads
// from states[i] to states[i + 1].
std::vector<Model> ModelStates(const std::vector<Op>& ops) {
  std::vector<Model> states(1);
  for (const Op& op : ops) {
    Model next = states.back();
    ApplyToModel(op, &next);
    states.push_back(std::move(next));
  }
  return states;
}

// The directory is set before the first store is created. The result of Reopen is dropped here, so
// callers that need both stores must test user() and qun().
ApiRunner::ApiRunner(const std::string& base, const std::string& sub) {
  LocalDataStorageFactory::instance()->init(base, sub);
  Reopen();
}

ApiRunner::~ApiRunner() { Close(); }

void ApiRunner::Close() {
  user_.reset();
  qun_.reset();
}

// Lets go of the old stores before creating new ones on the same files. On false, one of the two
// may still be set.
bool ApiRunner::Reopen() {
  Close();
  user_ = LocalDataStorageFactory::instance()->createStorageUser();
  qun_ = LocalDataStorageFactory::instance()->createStorageQun();
  return user_ && qun_;
}

int32_t ApiRunner::Run(const Op& op) {
  return Run(op, op.type == Op::Type::kWrite ? Content(op.seed, op.size) : std::vector<uint8_t>());
}

// The length passed on is op.size, not data.size(), and writeVcard gets no length at all, so data
// must hold at least op.size bytes, or VcardSize bytes for a vcard. A missing store gives -1.
int32_t ApiRunner::Run(const Op& op, const std::vector<uint8_t>& data) {
  if (op.type == Op::Type::kReopen) return Reopen() ? 0 : -1;
  IStorageCommon* common =
      op.file == FileKind::kUser ? static_cast<IStorageCommon*>(user_.get()) : static_cast<IStorageCommon*>(qun_.get());
  if (common == nullptr) return -1;
  if (op.type == Op::Type::kRemove) return common->removeEntry(op.id.c_str());
  const char* id = op.id.c_str();
  switch (op.record) {
    case RecordKind::kVersion: return common->writeVersion(id, data.data(), op.size);
    case RecordKind::kVcard:
      return op.file == FileKind::kUser ? user_->writeVcard(id, data.data()) : qun_->writeVcard(id, data.data());
    case RecordKind::kPhoto:
      return op.file == FileKind::kUser ? user_->writePhoto(id, data.data(), op.size)
                                        : qun_->writePhoto(id, data.data(), op.size);
  }
  return -1;
}

// Writes the layout that ReadFile expects, a storage per entry with a stream per record, and
// commits after each operation. The returned status is that of the first failing step.
cfb::Status EngineRunner::Run(const Op& op) {
  if (op.type == Op::Type::kReopen) return cfb::Status::Ok();
  cfb::Storage root = file_->Root();
  const std::u16string entry = Wide(EntryOf(op.id));
  cfb::Status s;
  if (op.type == Op::Type::kRemove) {
    s = root.DestroyElement(entry);
  } else {
    cfb::Storage e;
    s = root.OpenStorage(entry, &e);
    // Only a missing entry is created; another error stays in s and makes the steps below fall
    // through to Revert.
    if (s.code() == cfb::Code::kNotFound) s = root.CreateStorage(entry, &e);
    cfb::Stream st;
    if (s.ok()) s = e.CreateStream(Wide(RecordName(op.record)), &st);
    const std::vector<uint8_t> data = Content(op.seed, op.size);
    if (s.ok()) s = st.WriteAt(0, data.data(), data.size());
  }
  if (s.ok()) s = file_->Commit();
  // Also reached when Commit itself fails. Without it, a storage created before its stream failed
  // could go into the next operation's commit.
  if (!s.ok()) file_->Revert();
  return s;
}

// The first created log entries come from opening the stores. Operation i owns the entries from
// op_end[i - 1] (created for the first) up to, but not including, op_end[i]: with 12 entries at
// opening and 5 from the first operation, created is 12 and op_end[0] is 17.
LoggedRun RunLogged(cfb::MemEnv& env, const std::vector<Op>& ops) {
  LoggedRun run;
  // Must come before the runner exists, so that its stores open their files in env.
  persist::platform::useEnvForTesting(&env);
  env.SetLogging(true);
  {
    ApiRunner runner("mem", "data");
    run.log = env.TakeLog();
    run.created = run.log.size();
    for (const Op& op : ops) {
      run.results.push_back(runner.Run(op));
      for (cfb::MemEnv::LogEntry& e : env.TakeLog()) run.log.push_back(std::move(e));
      run.op_end.push_back(run.log.size());
    }
  }
  // The runner is gone by now; what closing the stores logged lies past the last op_end and
  // belongs to no operation.
  for (cfb::MemEnv::LogEntry& e : env.TakeLog()) run.log.push_back(std::move(e));
  env.SetLogging(false);
  persist::platform::useEnvForTesting(nullptr);
  return run;
}

// The length test keeps the subtraction from wrapping on short paths. Every path without the
// ending counts as kQun.
FileKind KindOfPath(const std::string& path) {
  return path.size() >= 8 && path.compare(path.size() - 8, 8, "user.dat") == 0 ? FileKind::kUser : FileKind::kQun;
}

// Entries must be applied in log order, and to the image of their own file, which is not checked
// here.
void Replay(const cfb::MemEnv::LogEntry& entry, std::vector<uint8_t>* image) {
  switch (entry.kind) {
    case cfb::MemEnv::LogEntry::Kind::kWrite: {
      const size_t end = static_cast<size_t>(entry.offset) + entry.data.size();
      // A write beyond the end fills the gap with zeros: 20 bytes at offset 512 of a 100-byte
      // image make it 532 bytes long.
      if (image->size() < end) image->resize(end);
      std::copy(entry.data.begin(), entry.data.end(), image->begin() + static_cast<long>(entry.offset));
      break;
    }
    case cfb::MemEnv::LogEntry::Kind::kTruncate: image->resize(static_cast<size_t>(entry.offset)); break;
    case cfb::MemEnv::LogEntry::Kind::kSync: break;
  }
}

// On success error is left untouched, so pass an empty string and test it afterwards.
Model ReadImage(const std::vector<uint8_t>& image, FileKind file, std::string* error) {
  // Declared before cf, so that it outlives the file opened on it.
  cfb::MemEnv env;
  env.SetContents("f", image);
  std::unique_ptr<cfb::CompoundFile> cf;
  cfb::Status s = cfb::CompoundFile::Open(&env, "f", cfb::OpenMode::kReadOnly, cfb::Options{}, &cf);
  if (!s.ok()) {
    *error = "does not open: " + s.ToString();
    return Model();
  }
  return ReadFile(*cf, file, error);
}

// Accepts exactly two levels, storages in the root and streams within them. On an error the model
// returned holds just what was read until then, so look at error before using it.
Model ReadFile(cfb::CompoundFile& file_object, FileKind file, std::string* error) {
  Model out;
  cfb::CompoundFile* cf = &file_object;
  cfb::Status s;
  std::vector<cfb::EntryInfo> entries;
  if (!(s = cf->Root().List(&entries)).ok()) {
    *error = "root: " + s.ToString();
    return out;
  }
  for (const cfb::EntryInfo& e : entries) {
    cfb::Storage st;
    if (e.type != cfb::EntryType::kStorage || !(s = cf->Root().OpenStorage(e.name, &st)).ok()) {
      *error = "entry " + Lower(e.name) + " is not a readable storage";
      return out;
    }
    std::vector<cfb::EntryInfo> records;
    if (!(s = st.List(&records)).ok()) {
      *error = "entry " + Lower(e.name) + ": " + s.ToString();
      return out;
    }
    // A storage without streams adds no key, so in the model it looks the same as an absent entry.
    for (const cfb::EntryInfo& r : records) {
      cfb::Stream stream;
      std::vector<uint8_t> data(r.size);
      size_t got = 0;
      // A short read counts as unreadable even when the status is ok.
      if (r.type != cfb::EntryType::kStream || !(s = st.OpenStream(r.name, &stream)).ok() ||
          !(s = stream.ReadAt(0, data.data(), data.size(), &got)).ok() || got != data.size()) {
        *error = "record " + Lower(e.name) + "/" + Lower(r.name) + " unreadable " + s.ToString();
        return out;
      }
      out[Key{file, Lower(e.name), Lower(r.name)}] =
          Value{static_cast<uint32_t>(r.size), Hash(data.data(), data.size())};
    }
  }
  return out;
}

Model Restrict(const Model& model, FileKind file) {
  Model out;
  for (const auto& [k, v] : model) {
    if (k.file == file) out.emplace(k, v);
  }
  return out;
}

// Lists what want has first, then extras in got, and stops at the sixth difference over both
// loops. Equal models give an empty string.
std::string DescribeDifference(const Model& got, const Model& want) {
  std::string d;
  int shown = 0;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      d += " missing " + k.entry + "/" + k.record + ";";
    } else if (!(it->second == v)) {
      d += " " + k.entry + "/" + k.record + " holds " + std::to_string(it->second.size) + " other bytes, want " +
           std::to_string(v.size) + ";";
    } else {
      continue;
    }
    if (++shown == 6) return d + " ...";
  }
  for (const auto& [k, v] : got) {
    if (want.count(k) == 0) {
      d += " extra " + k.entry + "/" + k.record + ";";
      if (++shown == 6) return d + " ...";
    }
  }
  return d;
}

// An empty result means that the checker is content and the records equal one allowed state in
// full; a mixture of two states fails.
std::string CheckImage(const std::vector<uint8_t>& image, FileKind file, const std::vector<const Model*>& allowed) {
  const cfb::CheckReport report = cfb::CheckBytes(image.data(), image.size(), cfb::CheckOptions{});
  std::string error;
  const Model got = ReadImage(image, file, &error);
  if (!report.ok()) {
    // The records are compared even after a checker complaint, so the message tells damage to the
    // structure alone from lost records. If several states match, the last index is reported.
    std::string records = "the engine does not read it: " + error;
    if (error.empty()) {
      records = "its records match no allowed state";
      for (size_t i = 0; i < allowed.size(); ++i) {
        if (got == Restrict(*allowed[i], file)) records = "its records match allowed state " + std::to_string(i);
      }
    }
    return "checker: " + report.problems.front() + " (" + records + ")";
  }
  if (!error.empty()) return error;
  std::string why;
  for (const Model* m : allowed) {
    const Model want = Restrict(*m, file);
    if (got == want) return "";
    why += " | vs state:" + DescribeDifference(got, want);
  }
  return "records match no allowed state" + why;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[1 << 16];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

bool FullRun() {
  const char* full = std::getenv("RELIABILITY_FULL");
  return full != nullptr && std::strcmp(full, "1") == 0;
}

bool Sanitized() {
#ifdef PERSIST_SANITIZED
  return true;
#else
  return false;
#endif
}

// GCC defines the macro, Clang answers through __has_feature. The second test is nested because a
// preprocessor without __has_feature could not parse it in the same condition.
bool ThreadSanitized() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// A default of 1000 becomes 250 in a sanitized build, and 125 with RELIABILITY_SCALE=0.5. Text
// that is no number reads as 0 and, like a negative scale, counts as 1; the result is at least 1.
size_t Budget(size_t ci_default) {
  double scale = 1.0;
  if (const char* s = std::getenv("RELIABILITY_SCALE")) scale = std::atof(s);
  if (scale <= 0) scale = 1.0;
  const double base = Sanitized() ? ci_default / 4.0 : ci_default;
  return std::max<size_t>(1, static_cast<size_t>(base * scale));
}

}  // namespace reliability

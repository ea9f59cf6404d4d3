// Fuzz target: a file image and a script of operations on it, mutated together.
//
// Input: [script length S, 2 bytes little-endian][script, S bytes][image, the rest]. An empty image
// means a file created by the engine. The script's first byte holds settings (mutate_script.h), the
// rest is a sequence of operations on the file opened read-write from an in-memory file.
//
// When the image is sound (the checker finds nothing) or created here, every operation is checked
// against a model of the tree (names, types, bytes, class ids, state bits, times) and of the
// transaction (committed and working states): results, listings, reads, reads through handles kept
// from earlier operations, and, at every reopen, the whole tree. Every committed file must pass the
// checker (with the red-black rules when the image passed them too). Injected I/O faults may fail
// the operation they hit, with kIoError or kNoSpace, never with kCorrupt; a failed commit leaves the
// file in its last committed state or (a failure after the header write) in the new one.
//
// Any image: no crash, no sanitizer report, memory linear in the data the input puts in the file,
// and after a kCorrupt the engine object accepts no change and writes nothing more to the file.
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/name.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "fuzz_support.h"
#include "mutate_script.h"

namespace {

using cfb::Code;
using cfb::CodeName;
using cfb::EntryInfo;
using cfb::EntryType;
using cfb::Status;
using fuzz::Fail;
using fuzz::Narrow;
using namespace fuzz::script;

// Replays a byte script against the engine and keeps a plain tree in memory beside it, to compare
// the engine's answers with what the tree predicts. The entry point judges the image with the
// checker and passes it to a Runner, whose Start, Run and Finish must be called in that order. Run
// takes operations from the Reader, and Step sends them to methods that call the engine, show the
// status to Observe and, in a modeled run, change working_ after a success. Commit copies working_
// to committed_; Revert, Reopen and rolled-back failures copy it back. Without a model, Observe
// and Close still watch what happens after a kCorrupt.
constexpr size_t kMaxOps = 256;
constexpr uint64_t kMaxVolume = uint64_t{4} << 20;     // bytes written or grown per input
constexpr uint64_t kMaxLegalSize = uint64_t{1} << 21;  // streams the script makes stay below
// Commit and Reopen count against this one limit through checks_, so an input with many of both
// stays affordable.
constexpr int kMaxChecks = 24;                         // checker runs and whole-tree comparisons

// Hands out the script byte by byte and yields 0 once it is used up, so an operation cut off by
// the end of the script still runs, with zero arguments. Run tests empty() between operations, not
// within one.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return i_ >= n_; }
  uint8_t U8() { return i_ < n_ ? p_[i_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U24() { return U16() | static_cast<uint32_t>(U8()) << 16; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

// Deterministic bytes that differ from write to write.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  // An xorshift generator started from the seed: the same seed gives the same bytes, so an input
  // replays alike.
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

bool Tracing() {
  // The environment is read once per process; later calls reuse the answer.
  static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
  return on;
}

void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* fmt, ...) {
  if (!Tracing()) return;
  va_list ap;
  va_start(ap, fmt);
  std::fputs("    ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputs("\n", stderr);
  va_end(ap);
}

// memcmp that accepts empty ranges (whose pointers may be null).
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// ---- The model ----

struct Node {
  // Tells apart elements that bear the same name one after the other: a replacement gets a new
  // uid, while copying a tree keeps the uids, so a revert brings the old one back. UseHeld relies
  // on both.
  uint64_t uid = 0;
  std::u16string name;
  bool storage = true;
  std::vector<uint8_t> data;  // streams
  std::vector<Node> kids;     // storages, in the format's name order
  std::array<uint8_t, 16> clsid{};
  uint32_t state_bits = 0;
  uint64_t ctime = 0, mtime = 0;
};

// The result points into parent.kids, so an insert or erase there, or an assignment to the whole
// tree, leaves it dangling.
Node* FindKid(Node& parent, std::u16string_view name) {
  for (Node& k : parent.kids) {
    if (cfb::CompareNames(k.name, name) == 0) return &k;
  }
  return nullptr;
}

// Keeps the kids sorted by CompareNames, which the comparisons by index with the engine's lists
// depend on. The callers remove a kid of an equal name first.
void InsertKid(Node& parent, Node kid) {
  auto it = parent.kids.begin();
  while (it != parent.kids.end() && cfb::CompareNames(it->name, kid.name) < 0) ++it;
  parent.kids.insert(it, std::move(kid));
}

// Takes in the whole subtree, since handles held on elements below a destroyed storage are
// affected as well.
void CollectUids(const Node& n, std::set<uint64_t>* out) {
  out->insert(n.uid);
  for (const Node& k : n.kids) CollectUids(k, out);
}

std::string ShowPath(const std::vector<std::u16string>& path) {
  std::string out;
  for (const auto& p : path) out += "/" + Narrow(p);
  return out.empty() ? "/" : out;
}

// Compares one listed child with its model node.
bool SameInfo(const EntryInfo& e, const Node& n) {
  // Names must match exactly here, whereas FindKid accepts what CompareNames calls equal.
  if (e.name != n.name) return false;
  if (e.type != (n.storage ? EntryType::kStorage : EntryType::kStream)) return false;
  if (!n.storage && e.size != n.data.size()) return false;
  return e.clsid == n.clsid && e.state_bits == n.state_bits && e.creation_time == n.ctime &&
         e.modification_time == n.mtime;
}

std::string ShowInfo(const EntryInfo& e) {
  return "'" + Narrow(e.name) + "' type " + std::to_string(static_cast<int>(e.type)) + " size " +
         std::to_string(e.size) + " state " + std::to_string(e.state_bits) + " times " +
         std::to_string(e.creation_time) + "/" + std::to_string(e.modification_time);
}

std::string ShowNode(const Node& n) {
  return "'" + Narrow(n.name) + "' " + (n.storage ? "storage" : "stream size " + std::to_string(n.data.size())) +
         " state " + std::to_string(n.state_bits) + " times " + std::to_string(n.ctime) + "/" + std::to_string(n.mtime);
}

// ---- The run ----

struct Held {
  // A slot for a handle kept across operations. The flag storage tells whether st or sm is the
  // open one; path and uid are filled in modeled runs alone and serve to judge the handle later.
  bool used = false;
  bool storage = false;
  cfb::Storage st;
  cfb::Stream sm;
  std::vector<std::u16string> path;  // model names from the root
  uint64_t uid = 0;
};

// Owns the engine object and its model for one input. A modeled run holds two trees, committed_
// for the last commit and working_ for the open transaction. Methods change working_ after the
// engine has reported success, so a failed call needs no undo in the model beyond what
// FailedChange does.
class Runner {
 public:
  Runner(cfb::MemEnv* mem, cfb::FaultEnv* faults, cfb::Env* env, std::string path, cfb::Options options,
         uint64_t image_size, int64_t baseline)
      : mem_(mem),
        faults_(faults),
        env_(env),
        path_(std::move(path)),
        options_(options),
        image_size_(image_size),
        baseline_(baseline) {
    // The first limit, with volume_ still 0; Spend raises it as the script writes. For a 1 MiB
    // image the budget starts at 8 + 64 = 72 MiB.
    fuzz::meter::SetLimit(baseline_, Budget(), "fuzz_mutate");
  }

  // Linear in the data the input puts in the file: the image and what the script writes, each
  // held by the in-memory file, its copy for the checker, the model's committed, working and
  // tried states, and the engine's buffers.
  uint64_t Budget() const { return 8 * (image_size_ + volume_) + (uint64_t{64} << 20); }

  // Opens the image (or creates a file) and, for a sound image, loads the model. False when the
  // engine refuses the image.
  bool Start(bool create, bool sound, bool red_black) {
    // An unsound image may be refused, and the entry point then checks that the file is untouched;
    // a created or sound one must open.
    modeled_ = sound;
    red_black_ = red_black;
    Status s = create ? cfb::CompoundFile::Create(env_, path_, options_, &file_)
                      : cfb::CompoundFile::Open(env_, path_, cfb::OpenMode::kReadWrite, options_, &file_);
    if (!s.ok()) {
      if (sound) Fail("sound file: Open (read-write) fails: %s", s.ToString().c_str());
      return false;
    }
    if (modeled_) {
      committed_ = Node{};
      committed_.uid = NewUid();
      committed_.name = u"Root Entry";
      Load(file_->Root(), &committed_, "");
      // The copy includes the uids, so both trees name the same elements.
      working_ = committed_;
    }
    return true;
  }

  void Run(Reader& r) {
    const bool trace = Tracing();
    // Indexed by the operation number, so the order must follow that of Op.
    static const char* const kNames[kNumOps] = {
        "cd",   "up",     "create-storage", "create-stream", "destroy", "write",    "set-size", "read",
        "list", "commit", "revert",         "reopen",        "hold",    "use-held", "set-meta", "fault"};
    for (size_t i = 0; i < kMaxOps && !r.empty() && file_; ++i) {
      op_index_ = i;
      const uint8_t op = r.U8() % kNumOps;
      // Taken before Step, so that Fault can turn its relative call number into a value of the
      // running counter.
      const uint64_t calls_before = faults_->counters().calls;
      fault_hit_ = false;
      if (trace) {
        std::fprintf(stderr, "op %zu %s in '%s'%s\n", i, kNames[op], ShowPath(cur_).c_str(),
                     modeled_ ? "" : " (unmodeled)");
      }
      Step(static_cast<Op>(op), r, calls_before);
      // Once the counter reaches armed_at_ the fault is spent. It is cleared so that a later
      // operation can arm another, and until the next reopen kFailed passes as a legitimate
      // refusal.
      if (armed_ && faults_->counters().calls >= armed_at_) {
        Trace("the fault was hit");
        armed_ = false;
        may_refuse_ = true;
        faults_->ClearFaults();
      }
    }
  }

  // Closes the object, then reopens the file read-only and checks it whole.
  void Finish() {
    // Reopen leaves file_ empty when an unmodeled file no longer opens, and then nothing remains
    // to check.
    if (!file_) return;
    // Closing drops uncommitted changes and runs the comparison for writes after a kCorrupt.
    // Clearing the faults next means that a failure below cannot come from an injected one.
    Close();
    faults_->ClearFaults();
    armed_ = false;
    if (!modeled_ && !any_commit_) return;
    std::unique_ptr<cfb::CompoundFile> ro;
    Status s = cfb::CompoundFile::Open(env_, path_, cfb::OpenMode::kReadOnly, options_, &ro);
    if (!s.ok()) {
      if (modeled_) Fail("after the script: Open (read-only) fails: %s", s.ToString().c_str());
      return;
    }
    const uint64_t size = mem_->Contents(path_).size();
    fuzz::WalkOptions w;
    w.strict = modeled_;
    // A directory entry takes 128 bytes, so the file's size bounds the number of elements: 1536
    // bytes have room for 12, and one is added as margin. Load applies the same bound.
    w.max_entries = size / 128 + 1;
    w.max_stream_bytes = size + 4096;
    fuzz::Walk(ro->Root(), w);
    if (modeled_) {
      CompareWhole(ro.get(), "after the script");
      CheckFile("after the script");
    }
  }

 private:
  uint64_t NewUid() { return ++next_uid_; }

  [[noreturn]] void Mismatch(const std::string& what) {
    Fail("op %zu: %s (current storage '%s')", op_index_, what.c_str(), ShowPath(cur_).c_str());
  }

  // An injected fault was hit during this operation.
  bool FaultHit() {
    // The answer is kept in fault_hit_ for the rest of the operation, even if the fault is
    // disarmed meanwhile; Run resets it before the next one.
    if (armed_ && faults_->counters().calls >= armed_at_) fault_hit_ = true;
    return fault_hit_;
  }
  bool IoCode(const Status& s) { return s.code() == Code::kIoError || s.code() == Code::kNoSpace; }

  // A status the model did not predict: acceptable only as the effect of an injected fault (or a
  // refusal after one); anything else is a fault of the engine.
  bool Excused(const Status& s) {
    // The two cases differ in time: an I/O code is excused in the operation that reaches the
    // fault, kFailed in the operations after it until Reopen clears may_refuse_. kCorrupt fits
    // neither.
    if (FaultHit() && IoCode(s)) return true;
    if (may_refuse_ && s.code() == Code::kFailed) return true;
    return false;
  }

  // After a change failed: the engine rolls the transaction back, or leaves it as it was.
  void FailedChange() {
    // No changes left means that the engine has rolled back, so the model follows. If changes
    // remain, the failed call left the transaction as it was, and working_ already matches because
    // it is altered on success alone. The assignment replaces the whole tree, so Node pointers
    // into working_ must not be used after this call.
    if (!file_->HasChanges()) working_ = committed_;
  }

  // Notes a kCorrupt in an unmodeled run: from here on the object must accept no change and must
  // not write to the file.
  void Observe(const Status& s, bool change) {
    if (!s.ok()) Trace("%s%s", change ? "change: " : "", s.ToString().c_str());
    if (modeled_) {
      if (s.code() == Code::kCorrupt) Mismatch("kCorrupt on a sound file: " + s.ToString());
      return;
    }
    // Commit passes change as false, so its success is not reported here; bytes it writes after a
    // kCorrupt show up in Close instead.
    if (corrupt_seen_ && change && s.ok()) Mismatch("a change succeeds after a kCorrupt");
    if (s.code() == Code::kCorrupt && !corrupt_seen_) {
      // The first kCorrupt fixes the reference; later ones must not move it, or writes made in
      // between would go unnoticed.
      corrupt_seen_ = true;
      const std::vector<uint8_t> bytes = mem_->Contents(path_);
      corrupt_hash_ = fuzz::Hash(bytes.data(), bytes.size());
      corrupt_size_ = bytes.size();
    }
  }

  void Close() {
    // Handles go before the object, and the object goes before the file is read, so bytes written
    // while closing are compared too.
    held_ = {};
    file_.reset();
    if (corrupt_seen_) {
      const std::vector<uint8_t> bytes = mem_->Contents(path_);
      if (bytes.size() != corrupt_size_ || fuzz::Hash(bytes.data(), bytes.size()) != corrupt_hash_) {
        Fail("op %zu: the file changed after the engine reported kCorrupt", op_index_);
      }
      // The rule binds one engine object; the next one opened starts afresh.
      corrupt_seen_ = false;
    }
  }

  // ---- Loading and comparing whole trees ----

  void Load(cfb::Storage s, Node* n, const std::string& path) {
    // Fills the node from the storage's own Stat, then adds a child for each listed entry and
    // descends into storages. It runs before the script can arm a fault, so no failure is excused.
    // The kids keep the order of the list, which later comparisons by index rely on.
    EntryInfo self;
    Status st = s.Stat(&self);
    if (!st.ok()) Fail("sound file: Stat of '%s' fails: %s", path.c_str(), st.ToString().c_str());
    n->clsid = self.clsid;
    n->state_bits = self.state_bits;
    n->ctime = self.creation_time;
    n->mtime = self.modification_time;
    std::vector<EntryInfo> kids;
    st = s.List(&kids);
    if (!st.ok()) Fail("sound file: List of '%s' fails: %s", path.c_str(), st.ToString().c_str());
    for (const EntryInfo& e : kids) {
      // loaded_ counts over the whole tree, so a directory that leads back into itself ends here
      // instead of recursing on. With an image of 1536 bytes the 14th element fails.
      if (++loaded_ > image_size_ / 128 + 1) Fail("sound file: more elements than the file can hold");
      Node k;
      k.uid = NewUid();
      k.name = e.name;
      k.clsid = e.clsid;
      k.state_bits = e.state_bits;
      k.ctime = e.creation_time;
      k.mtime = e.modification_time;
      const std::string kpath = path + "/" + Narrow(e.name);
      if (e.type == EntryType::kStorage) {
        cfb::Storage c;
        st = s.OpenStorage(e.name, &c);
        if (!st.ok()) Fail("sound file: OpenStorage '%s' fails: %s", kpath.c_str(), st.ToString().c_str());
        Load(c, &k, kpath);
      } else if (e.type == EntryType::kStream) {
        k.storage = false;
        // Tested before the resize below, which would otherwise allocate whatever size the entry
        // claims.
        if (e.size > image_size_)
          Fail("sound file: stream '%s' of size %llu in a file of %llu bytes", kpath.c_str(),
               static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(image_size_));
        cfb::Stream c;
        st = s.OpenStream(e.name, &c);
        if (!st.ok()) Fail("sound file: OpenStream '%s' fails: %s", kpath.c_str(), st.ToString().c_str());
        k.data.resize(e.size);
        size_t got = 0;
        st = c.ReadAt(0, k.data.data(), k.data.size(), &got);
        if (!st.ok() || got != k.data.size())
          Fail("sound file: reading '%s' fails: %s", kpath.c_str(), st.ToString().c_str());
      } else {
        Fail("sound file: '%s' listed with type %d", kpath.c_str(), static_cast<int>(e.type));
      }
      n->kids.push_back(std::move(k));
    }
  }

  // Descends the engine's tree and the model side by side, pairing children by index, and ends the
  // run at the first difference. The properties of s itself are not compared: the parent's list
  // covers them, and for the root CompareWhole does.
  void CompareTree(cfb::Storage s, const Node& n, const std::string& path, const char* when) {
    std::vector<EntryInfo> kids;
    Status st = s.List(&kids);
    if (!st.ok()) Fail("%s: List of '%s' fails: %s", when, path.c_str(), st.ToString().c_str());
    if (kids.size() != n.kids.size()) {
      Fail("%s: '%s' lists %zu elements, the model holds %zu", when, path.c_str(), kids.size(), n.kids.size());
    }
    for (size_t i = 0; i < kids.size(); ++i) {
      const Node& m = n.kids[i];
      const std::string kpath = path + "/" + Narrow(m.name);
      if (!SameInfo(kids[i], m)) {
        Fail("%s: in '%s' the engine lists %s, the model %s", when, path.c_str(), ShowInfo(kids[i]).c_str(),
             ShowNode(m).c_str());
      }
      if (m.storage) {
        cfb::Storage c;
        st = s.OpenStorage(m.name, &c);
        if (!st.ok()) Fail("%s: OpenStorage '%s' fails: %s", when, kpath.c_str(), st.ToString().c_str());
        CompareTree(c, m, kpath, when);
      } else {
        cfb::Stream c;
        st = s.OpenStream(m.name, &c);
        if (!st.ok()) Fail("%s: OpenStream '%s' fails: %s", when, kpath.c_str(), st.ToString().c_str());
        // One byte more than expected: a stream longer than the model then yields size + 1 bytes
        // and fails the count, where a buffer of the exact size would hide the excess.
        std::vector<uint8_t> buf(m.data.size() + 1);
        size_t got = 0;
        st = c.ReadAt(0, buf.data(), buf.size(), &got);
        if (!st.ok()) Fail("%s: reading '%s' fails: %s", when, kpath.c_str(), st.ToString().c_str());
        if (got != m.data.size() || !SameBytes(buf.data(), m.data.data(), got)) {
          Fail("%s: stream '%s' holds other bytes than the model (%zu read, %zu expected)", when, kpath.c_str(), got,
               m.data.size());
        }
      }
    }
  }

  // Makes the comparison of CompareTree but answers false where that one ends the run, so that
  // CompareWhole can try several candidates. It includes the storage's own Stat, because the root
  // appears in no list.
  bool SameTree(cfb::Storage s, const Node& n) {
    EntryInfo self;
    if (!s.Stat(&self).ok()) return false;
    if (self.clsid != n.clsid || self.state_bits != n.state_bits || self.creation_time != n.ctime ||
        self.modification_time != n.mtime) {
      return false;
    }
    std::vector<EntryInfo> kids;
    if (!s.List(&kids).ok() || kids.size() != n.kids.size()) return false;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Node& m = n.kids[i];
      if (!SameInfo(kids[i], m)) return false;
      if (m.storage) {
        cfb::Storage c;
        if (!s.OpenStorage(m.name, &c).ok() || !SameTree(c, m)) return false;
      } else {
        cfb::Stream c;
        if (!s.OpenStream(m.name, &c).ok()) return false;
        std::vector<uint8_t> buf(m.data.size() + 1);
        size_t got = 0;
        if (!c.ReadAt(0, buf.data(), buf.size(), &got).ok() || got != m.data.size() ||
            !SameBytes(buf.data(), m.data.data(), got)) {
          return false;
        }
      }
    }
    return true;
  }

  // The whole tree against the committed model, or against one of the states that commits failed
  // to write, when a failure after the header write may have left one in the file.
  void CompareWhole(cfb::CompoundFile* f, const char* when) {
    // The candidates are tried when the committed tree does not fit. If none of them fits either,
    // committed_ stays, and the comparison below reports the difference against it.
    if (!alts_.empty() && !SameTree(f->Root(), committed_)) {
      for (Node& alt : alts_) {
        if (SameTree(f->Root(), alt)) {
          Trace("the file holds the state of a failed commit");
          // The move empties alt, so the search must end here.
          committed_ = std::move(alt);
          break;
        }
      }
    }
    // The comparison below settles what the file holds, so the candidates are used up.
    alts_.clear();
    EntryInfo self;
    Status st = f->Root().Stat(&self);
    if (!st.ok()) Fail("%s: Stat of the root fails: %s", when, st.ToString().c_str());
    if (self.clsid != committed_.clsid || self.state_bits != committed_.state_bits ||
        self.creation_time != committed_.ctime || self.modification_time != committed_.mtime) {
      Fail("%s: the root's class id, state bits or times differ from the model", when);
    }
    CompareTree(f->Root(), committed_, "", when);
  }

  void CheckFile(const char* when) {
    // Read straight from mem_, past the fault layer, so that checking neither trips an armed fault
    // nor moves the call count.
    const std::vector<uint8_t> bytes = mem_->Contents(path_);
    cfb::CheckOptions o;
    o.require_red_black = red_black_;
    const cfb::CheckReport rep = cfb::CheckBytes(bytes.data(), bytes.size(), o);
    if (!rep.ok()) {
      std::string all;
      for (size_t i = 0; i < rep.problems.size() && i < 8; ++i) all += "\n    " + rep.problems[i];
      Fail("op %zu, %s: the committed file (%zu bytes) fails the checker:%s", op_index_, when, bytes.size(),
           all.c_str());
    }
  }

  // ---- Names and the current storage ----

  std::u16string PickName(Reader& r, cfb::Storage* cur) {
    // Uses up one script byte whichever way the name is found, so the rest of the script is read
    // alike whatever the file contains. A modeled run takes the children from the model and makes
    // no engine call for them.
    const uint8_t b = r.U8();
    const auto& names = Alphabet();
    if (b < kChildNames) return names[b % names.size()];
    // Otherwise one of the current storage's children, so that the image's elements are reached.
    const size_t k = b - kChildNames;
    if (modeled_) {
      Node* n = ModelCurrent();
      if (n != nullptr && !n->kids.empty()) return n->kids[k % n->kids.size()].name;
      return names[b % names.size()];
    }
    std::vector<EntryInfo> kids;
    if (cur != nullptr && cur->List(&kids).ok() && !kids.empty()) return kids[k % kids.size()].name;
    return names[b % names.size()];
  }

  // Null when a step of the path is missing or is a stream, so a result that is not null is a
  // storage.
  Node* ModelAt(const std::vector<std::u16string>& path) {
    Node* n = &working_;
    for (const auto& p : path) {
      n = FindKid(*n, p);
      if (n == nullptr || !n->storage) return nullptr;
    }
    return n;
  }

  Node* ModelCurrent() { return ModelAt(cur_); }

  // The current storage's handle, opened from the root; the path is cut to what still exists.
  bool Current(cfb::Storage* out) {
    if (modeled_) {
      // An earlier destroy, replacement, revert or rollback may have removed part of the path.
      // With cur_ at a/b/c and b gone, keep stops at 1 and the path becomes a. In a modeled run a
      // true result therefore means that ModelCurrent is not null, which callers rely on.
      size_t keep = 0;
      Node* n = &working_;
      while (keep < cur_.size()) {
        n = FindKid(*n, cur_[keep]);
        if (n == nullptr || !n->storage) break;
        ++keep;
      }
      cur_.resize(keep);
    }
    cfb::Storage s = file_->Root();
    for (size_t i = 0; i < cur_.size(); ++i) {
      cfb::Storage next;
      Status st = s.OpenStorage(cur_[i], &next);
      Observe(st, false);
      // A failure cuts the path to the storages that did open, and the caller drops its operation.
      if (!st.ok()) {
        if (modeled_ && !Excused(st)) Mismatch("OpenStorage on the current path fails: " + st.ToString());
        cur_.resize(i);
        return false;
      }
      s = next;
    }
    *out = s;
    return true;
  }

  // ---- Sizes and offsets ----

  uint64_t Absurd(uint8_t b) const {
    // Every one past the format's limits for both versions (version 3 also past 2 GB and 4 GiB).
    const uint64_t both[] = {uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0} - 3, ~uint64_t{0}};
    const uint64_t v3[] = {uint64_t{1} << 31, (uint64_t{1} << 32) + 7};
    // In version 3, b = 5 gives v3[1], which is 4 GiB + 7; in version 4 the same byte gives
    // both[1], which is 2^63.
    if (file_->major_version() == 3 && (b & 4)) return v3[b & 1];
    return both[b & 3];
  }

  // An offset for a write or a read into a stream of `size` bytes; *absurd when past the limits.
  uint64_t PickOffset(Reader& r, uint64_t size, bool* absurd) {
    // Favours the ends of the stream and values at or beside 64, 512 and 4096, next to offsets
    // drawn from the script. Some cases take further bytes, so this first byte also decides how
    // much of the script is used.
    const uint8_t c = r.U8();
    *absurd = false;
    switch (c % 16) {
      case 0: return 0;
      case 1: return size;
      case 2: return size > 0 ? size - 1 : 0;
      case 3: return 4095;
      case 4: return 4096;
      case 5: return 4097;
      case 6: return 63;
      case 7: return 64;
      case 8: return 511;
      case 9: return 512;
      case 10: return r.U16();
      case 11: return size / 2;
      // Reaches up to twice the size, so that a write can leave a gap behind the old end. The
      // divisor is odd and hence never 0, also for an empty stream.
      case 12: return r.U24() % (2 * size + 1);
      case 13: return size > 4096 ? size - 4096 : 0;
      case 14: *absurd = true; return Absurd(r.U8());
      default: return 4096 * (1 + r.U8() % 64);
    }
  }

  size_t PickLength(Reader& r, uint64_t offset) {
    const uint8_t c = r.U8();
    // The length that ends exactly at 4096: from offset 4000 it is 96, and case 12 ends one byte
    // earlier. From offset 4096 on, the two cases give 1 and 0.
    const uint64_t to_cutoff = offset < 4096 ? 4096 - offset : 1;
    switch (c % 16) {
      case 0: return 0;
      case 1: return 1;
      case 2: return 63;
      case 3: return 64;
      case 4: return 65;
      case 5: return 511;
      case 6: return 512;
      case 7: return 513;
      case 8: return 4095;
      case 9: return 4096;
      case 10: return 4097;
      case 11: return static_cast<size_t>(to_cutoff);
      case 12: return static_cast<size_t>(to_cutoff - 1);
      case 13: return 8191;
      case 14: return r.U16();
      default: return 70000;
    }
  }

  uint64_t PickSize(Reader& r, uint64_t size, bool* absurd) {
    // Mixes fixed sizes with sizes derived from the present one, so that a stream both grows and
    // shrinks. Cases 14 and 15 both ask for a size past the limits.
    const uint8_t c = r.U8();
    *absurd = false;
    switch (c % 16) {
      case 0: return 0;
      case 1: return 1;
      case 2: return 4095;
      case 3: return 4096;
      case 4: return 4097;
      case 5: return size + 1;
      case 6: return size > 0 ? size - 1 : 0;
      case 7: return size / 2;
      case 8: return size * 2;
      case 9: return 64;
      case 10: return 65;
      case 11: return r.U16();
      case 12: return 100000;
      case 13: return 512 * (1 + r.U8() % 32);
      default: *absurd = true; return Absurd(r.U8());
    }
  }

  // Whether the input may still write `n` more bytes; counts them when it may.
  bool Spend(uint64_t n) {
    // A refusal leaves volume_ as it was, so a smaller operation can still fit. Otherwise the
    // memory limit is raised here, before the caller allocates its data.
    if (volume_ + n > kMaxVolume) return false;
    volume_ += n;
    fuzz::meter::SetLimit(baseline_, Budget(), "fuzz_mutate");
    return true;
  }

  // ---- Operations ----

  void Step(Op op, Reader& r, uint64_t calls_before) {
    switch (op) {
      case Op::kCd: return Cd(r);
      case Op::kUp:
        if (!cur_.empty()) cur_.pop_back();
        return;
      case Op::kCreateStorage: return Create(r, true);
      case Op::kCreateStream: return Create(r, false);
      case Op::kDestroy: return Destroy(r);
      case Op::kWrite: return Write(r);
      case Op::kSetSize: return SetSize(r);
      case Op::kRead: return Read(r);
      case Op::kList: return List();
      case Op::kCommit: return Commit();
      case Op::kRevert: return Revert();
      case Op::kReopen: return Reopen();
      case Op::kHold: return Hold(r);
      case Op::kUseHeld: return UseHeld(r);
      case Op::kSetMeta: return SetMeta(r);
      case Op::kFault: return Fault(r, calls_before);
    }
  }

  // Opens the child to test the engine, then extends cur_ by the child's stored name. The handle
  // itself is dropped, as Current opens the path anew for the next operation.
  void Cd(Reader& r) {
    cfb::Storage cur;
    if (!Current(&cur)) return;
    const std::u16string name = PickName(r, &cur);
    cfb::Storage next;
    Status s = cur.OpenStorage(name, &next);
    Observe(s, false);
    if (modeled_) {
      Node* parent = ModelCurrent();
      Node* n = parent ? FindKid(*parent, name) : nullptr;
      const bool expect = n != nullptr && n->storage && cfb::IsValidName(name);
      // Success must agree with the model in both directions: a fault can excuse a failure, but
      // not an unexpected success. So n is not null where cur_ is extended below.
      if (s.ok() != expect && !(!s.ok() && Excused(s))) {
        Mismatch("OpenStorage '" + Narrow(name) + "' gives " + s.ToString() + ", the model " +
                 (expect ? "has it" : "has none"));
      }
      if (s.ok()) cur_.push_back(n->name);
      return;
    }
    if (s.ok()) {
      EntryInfo info;
      if (next.Stat(&info).ok()) cur_.push_back(info.name);
    }
  }

  // The picked name may already exist: a successful call then replaces the old element, whatever
  // its type, with an empty one. In the model the new node gets a fresh uid, and its class id,
  // state bits and times are zero, which later listings must confirm.
  void Create(Reader& r, bool storage) {
    cfb::Storage cur;
    if (!Current(&cur)) return;
    const std::u16string name = PickName(r, &cur);
    Status s;
    if (storage) {
      cfb::Storage out;
      s = cur.CreateStorage(name, &out);
    } else {
      cfb::Stream out;
      s = cur.CreateStream(name, &out);
    }
    Observe(s, true);
    if (!modeled_) return;
    const std::string what = std::string(storage ? "CreateStorage '" : "CreateStream '") + Narrow(name) + "': ";
    const bool valid = cfb::IsValidName(name);
    if (s.ok()) {
      if (!valid) Mismatch(what + "accepts an invalid name");
      Node* parent = ModelCurrent();
      if (Node* old = FindKid(*parent, name)) {
        // The uids must be collected first, as the erase destroys the nodes. It shifts nodes
        // within parent->kids but leaves parent itself in place for the insert.
        CollectUids(*old, &destroyed_);
        parent->kids.erase(parent->kids.begin() + (old - parent->kids.data()));
      }
      Node n;
      n.uid = NewUid();
      n.name = name;
      n.storage = storage;
      InsertKid(*parent, std::move(n));
      return;
    }
    // A rejected name changes nothing, so the model stays as it is and needs no look at the
    // transaction.
    if (!valid && s.code() == Code::kInvalidArgument) return;
    if (!Excused(s)) Mismatch(what + s.ToString());
    FailedChange();
  }

  void Destroy(Reader& r) {
    cfb::Storage cur;
    if (!Current(&cur)) return;
    const std::u16string name = PickName(r, &cur);
    Status s = cur.DestroyElement(name);
    Observe(s, true);
    if (!modeled_) return;
    const std::string what = "DestroyElement '" + Narrow(name) + "': ";
    Node* parent = ModelCurrent();
    // An invalid name counts as absent, so the call must then fail, with kNotFound or
    // kInvalidArgument unless a fault explains another code.
    Node* old = cfb::IsValidName(name) ? FindKid(*parent, name) : nullptr;
    if (s.ok()) {
      if (old == nullptr) Mismatch(what + "succeeds, the model has no such element");
      CollectUids(*old, &destroyed_);
      parent->kids.erase(parent->kids.begin() + (old - parent->kids.data()));
      return;
    }
    if (old == nullptr && (s.code() == Code::kNotFound || s.code() == Code::kInvalidArgument)) return;
    if (!Excused(s)) Mismatch(what + s.ToString());
    FailedChange();
  }

  // Opens a stream of the current storage; in a modeled run also its model node (null when the
  // open is expected to fail, and then it did).
  bool OpenStreamHere(Reader& r, cfb::Stream* out, Node** node, std::u16string* shown) {
    cfb::Storage cur;
    if (!Current(&cur)) return false;
    const std::u16string name = PickName(r, &cur);
    *shown = name;
    Status s = cur.OpenStream(name, out);
    Observe(s, false);
    *node = nullptr;
    if (modeled_) {
      Node* parent = ModelCurrent();
      Node* n = cfb::IsValidName(name) ? FindKid(*parent, name) : nullptr;
      // A storage of that name is expected to be refused just like a missing element.
      const bool expect = n != nullptr && !n->storage;
      if (s.ok() != expect && !(!s.ok() && Excused(s))) {
        Mismatch("OpenStream '" + Narrow(name) + "' gives " + s.ToString() + ", the model " +
                 (expect ? "has it" : "has none"));
      }
      *node = n;
    }
    return s.ok();
  }

  uint64_t SizeOf(cfb::Stream& st, Node* n) {
    // A modeled run takes the size from the model and spares the engine call. Otherwise a failing
    // Size counts as 0, and the operation goes on.
    if (n != nullptr) return n->data.size();
    uint64_t size = 0;
    Status s = st.Size(&size);
    Observe(s, false);
    return s.ok() ? size : 0;
  }

  void Write(Reader& r) {
    cfb::Stream st;
    Node* n = nullptr;
    std::u16string name;
    if (!OpenStreamHere(r, &st, &n, &name)) return;
    DoWrite(r, st, n, "WriteAt '" + Narrow(name) + "'");
  }

  // Shared by Write and UseHeld. Offset, length and seed are drawn before the write can be
  // skipped, so the script is consumed alike in both cases. In a modeled run n must point into
  // working_.
  void DoWrite(Reader& r, cfb::Stream& st, Node* n, const std::string& label) {
    const uint64_t size = SizeOf(st, n);
    bool absurd = false;
    const uint64_t off = PickOffset(r, size, &absurd);
    size_t len = PickLength(r, absurd ? 0 : off);
    const uint32_t seed = r.U16();
    if (absurd) {
      // A write past the limits must fail, while writing nothing might rightly succeed, so it gets
      // at least one byte. No volume is spent on it, since it is not meant to land.
      if (len == 0) len = 1;
    } else {
      if (off + len > kMaxLegalSize) return;
      // The gap before the offset counts as well: with size 100, offset 4096 and length 64, grow
      // is 4060 and 4124 bytes are spent.
      const uint64_t grow = off + len > size ? off + len - size : 0;
      if (!Spend(len + grow)) return;
    }
    const std::vector<uint8_t> data = Pattern(len, seed);
    Status s = st.WriteAt(off, data.data(), len);
    Observe(s, true);
    if (!modeled_) return;
    if (!ChangeLanded(s, absurd, n, label + " " + std::to_string(off) + "+" + std::to_string(len) + ": ")) return;
    // Bytes between the old end and the offset must read as zero: one byte written at 64 into a
    // stream of 10 makes 65 bytes, with 10 to 63 zero. A write of length 0 does not extend the
    // stream, whatever its offset.
    if (len > 0) {
      if (off + len > n->data.size()) n->data.resize(off + len, 0);
      std::memcpy(n->data.data() + off, data.data(), len);
    }
  }

  // Judges a change to a stream: true when it succeeded and the model must follow. One past the
  // format's limits (absurd) must fail, with kNoSpace or kInvalidArgument.
  bool ChangeLanded(const Status& s, bool absurd, const Node* n, const std::string& what) {
    if (s.ok()) {
      if (absurd) Mismatch(what + "succeeds past the format's limits");
      if (n == nullptr) Mismatch(what + "succeeds on no element of the model");
      return true;
    }
    const bool refused = absurd && (s.code() == Code::kNoSpace || s.code() == Code::kInvalidArgument);
    if (!refused && !Excused(s)) Mismatch(what + s.ToString());
    FailedChange();
    return false;
  }

  void SetSize(Reader& r) {
    cfb::Stream st;
    Node* n = nullptr;
    std::u16string name;
    if (!OpenStreamHere(r, &st, &n, &name)) return;
    DoSetSize(r, st, n, "SetSize '" + Narrow(name) + "'");
  }

  void DoSetSize(Reader& r, cfb::Stream& st, Node* n, const std::string& label) {
    const uint64_t size = SizeOf(st, n);
    bool absurd = false;
    const uint64_t to = PickSize(r, size, &absurd);
    if (!absurd) {
      // Tested before Spend, so a size that is too large uses up no volume. Shrinking spends 0 and
      // is allowed even when the volume is exhausted.
      if (to > kMaxLegalSize) return;
      if (!Spend(to > size ? to - size : 0)) return;
    }
    Status s = st.SetSize(to);
    Observe(s, true);
    if (!modeled_) return;
    // Growth reads as zeros. n is used on success alone, because a failure may have replaced the
    // tree it points into.
    if (ChangeLanded(s, absurd, n, label + " " + std::to_string(to) + ": ")) n->data.resize(to, 0);
  }

  void Read(Reader& r) {
    cfb::Stream st;
    Node* n = nullptr;
    std::u16string name;
    if (!OpenStreamHere(r, &st, &n, &name)) return;
    DoRead(r, st, n, "ReadAt '" + Narrow(name) + "'");
  }

  void DoRead(Reader& r, cfb::Stream& st, Node* n, const std::string& label) {
    const uint64_t size = SizeOf(st, n);
    bool absurd = false;
    // The flag is not used further: a read far past the end must succeed with 0 bytes, like one
    // just past it.
    const uint64_t off = PickOffset(r, size, &absurd);
    const size_t len = PickLength(r, 0);
    std::vector<uint8_t> buf(len);
    size_t got = 0;
    Status s = st.ReadAt(off, buf.data(), len, &got);
    Observe(s, false);
    if (!modeled_ || n == nullptr) return;
    const std::string what = label + " " + std::to_string(off) + "+" + std::to_string(len) + ": ";
    if (!s.ok()) {
      if (!Excused(s)) Mismatch(what + s.ToString());
      return;
    }
    // With size 100, offset 96 and length 64 the model expects 4 bytes.
    const size_t want = off >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(len, size - off));
    if (got != want) Mismatch(what + "reads " + std::to_string(got) + " bytes, the model " + std::to_string(want));
    // off is added only when bytes are expected, since past the end it would form a pointer
    // outside the data.
    if (!SameBytes(buf.data(), n->data.data() + (want > 0 ? off : 0), want))
      Mismatch(what + "reads other bytes than the model");
  }

  // Unlike CompareTree, this runs while a fault may be armed, so failures go through Observe and
  // Excused. Without a model the list is still requested, and its status alone is observed.
  void CompareList(cfb::Storage& s, const Node* n, const std::string& label) {
    std::vector<EntryInfo> kids;
    Status st = s.List(&kids);
    Observe(st, false);
    if (!modeled_ || n == nullptr) return;
    if (!st.ok()) {
      if (!Excused(st)) Mismatch(label + ": " + st.ToString());
      return;
    }
    if (kids.size() != n->kids.size()) {
      Mismatch(label + " gives " + std::to_string(kids.size()) + " elements, the model " +
               std::to_string(n->kids.size()));
    }
    for (size_t i = 0; i < kids.size(); ++i) {
      if (!SameInfo(kids[i], n->kids[i]))
        Mismatch(label + " gives " + ShowInfo(kids[i]) + ", the model " + ShowNode(n->kids[i]));
    }
  }

  void List() {
    cfb::Storage cur;
    if (!Current(&cur)) return;
    CompareList(cur, modeled_ ? ModelCurrent() : nullptr, "List");
  }

  void Commit() {
    Status s = file_->Commit();
    Trace("commit: %s, changes left: %d", s.ToString().c_str(), file_->HasChanges() ? 1 : 0);
    Observe(s, false);
    // Lets Finish reopen and walk the file even in an unmodeled run.
    if (s.ok()) any_commit_ = true;
    if (!modeled_) return;
    if (s.ok()) {
      if (file_->HasChanges()) Mismatch("changes remain after a commit");
      // The file now holds this state, so the candidates left by earlier failed commits are out of
      // date.
      committed_ = working_;
      alts_.clear();
      if (checks_++ < kMaxChecks) CheckFile("commit");
      return;
    }
    if (!Excused(s)) Mismatch("Commit: " + s.ToString());
    // A refusal adds no candidate for what the file may hold, unlike the I/O failures handled
    // below.
    if (s.code() == Code::kFailed) {
      FailedChange();
      return;
    }
    if (file_->HasChanges()) Mismatch("changes remain after a failed commit: " + s.ToString());
    // The file holds the last committed state or, when the fault came after the header write,
    // this one (or that of an earlier failed commit).
    if (alts_.size() >= 4) {
      modeled_ = false;  // too many candidates to follow
      return;
    }
    // Must come before FailedChange, which overwrites working_ with the committed tree.
    alts_.push_back(working_);
    FailedChange();
  }

  void Revert() {
    file_->Revert();
    if (file_->HasChanges()) Mismatch("changes remain after Revert");
    // This also brings back the uids of elements destroyed since the commit, while destroyed_
    // still lists them; UseHeld treats their handles as ambiguous.
    working_ = committed_;
  }

  void Reopen() {
    // Uncommitted changes and held handles go with the old object. cur_ stays, and Current trims
    // it at the next operation.
    Close();
    Status s = cfb::CompoundFile::Open(env_, path_, cfb::OpenMode::kReadWrite, options_, &file_);
    if (!s.ok() && FaultHit() && IoCode(s)) {
      // With the fault out of the way the open is tried once more, and a failure of this second
      // attempt has no excuse.
      faults_->ClearFaults();
      armed_ = false;
      s = cfb::CompoundFile::Open(env_, path_, cfb::OpenMode::kReadWrite, options_, &file_);
    }
    // A refusal after a fault belongs to the object that met it, so the new one may not answer
    // kFailed.
    may_refuse_ = false;
    if (!s.ok()) {
      if (modeled_) Mismatch("reopen fails: " + s.ToString());
      // An empty file_ ends the loop in Run and makes Finish return at once.
      file_.reset();
      return;
    }
    // A fault still armed would hit the comparison's reads.
    if (armed_) {
      faults_->ClearFaults();
      armed_ = false;
    }
    if (modeled_) {
      if (checks_++ < kMaxChecks) {
        CompareWhole(file_.get(), "reopen");
      } else if (!alts_.empty()) {
        // Without a comparison the state after a failed commit is unknown: stop modelling.
        modeled_ = false;
      }
      alts_.clear();
      // Must follow CompareWhole, which may have replaced committed_ by the state of a failed
      // commit.
      working_ = committed_;
    }
  }

  void Hold(Reader& r) {
    const uint8_t slot = r.U8() % held_.size();
    cfb::Storage cur;
    if (!Current(&cur)) return;
    const std::u16string name = PickName(r, &cur);
    Held h;
    // The script does not say which type the name has, so storage is tried first and stream
    // second. If both fail, the slot keeps its former handle and nothing is compared with the
    // model.
    Status s = cur.OpenStorage(name, &h.st);
    Observe(s, false);
    h.storage = s.ok();
    if (!s.ok()) {
      s = cur.OpenStream(name, &h.sm);
      Observe(s, false);
      if (!s.ok()) return;
    }
    h.used = true;
    if (modeled_) {
      Node* parent = ModelCurrent();
      Node* n = FindKid(*parent, name);
      if (n == nullptr || n->storage != h.storage) Mismatch("Hold '" + Narrow(name) + "' opens what the model lacks");
      h.path = cur_;
      h.path.push_back(n->name);
      h.uid = n->uid;
    }
    held_[slot] = std::move(h);
  }

  // Works through an old handle after the tree may have changed under it, and checks that it
  // answers for its own element and not for a later one of the same name.
  void UseHeld(Reader& r) {
    const uint8_t b = r.U8();
    Held& h = held_[b % held_.size()];
    const uint8_t action = r.U8();
    if (!h.used) return;
    Node* n = nullptr;
    bool valid = false, ambiguous = false;
    if (modeled_) {
      // The last part of the path is the element itself, so it is looked up in its parent. Say a
      // is held with uid 7: replacing a gives the node uid 9, and the handle is invalid. A revert
      // restores uid 7, but destroyed_ still contains it, so the handle is ambiguous and may
      // either work or answer kReverted.
      std::vector<std::u16string> parent(h.path.begin(), h.path.end() - 1);
      Node* p = ModelAt(parent);
      n = p ? FindKid(*p, h.path.back()) : nullptr;
      valid = n != nullptr && n->uid == h.uid;
      ambiguous = valid && destroyed_.count(h.uid) != 0;
      if (!valid) n = nullptr;
    }
    const std::string label = "held handle '" + ShowPath(h.path) + "'";
    // The handle answers as the model says: valid, or kReverted once its element is gone.
    auto judge = [&](const Status& s) -> bool {
      // True means that the call succeeded and its result can be compared; false means a failure
      // that is accepted. Without a model the status is passed on unjudged.
      if (!modeled_) return s.ok();
      if (s.code() == Code::kReverted && (!valid || ambiguous)) return false;
      if (!s.ok() && Excused(s)) return false;
      if (!valid) Mismatch(label + ": " + s.ToString() + ", its element is gone (kReverted expected)");
      if (!s.ok()) Mismatch(label + ": " + s.ToString());
      return true;
    };
    if (h.storage) {
      if (action & 1) {
        std::vector<EntryInfo> kids;
        Status s = h.st.List(&kids);
        Observe(s, false);
        if (judge(s) && n != nullptr) {
          if (kids.size() != n->kids.size()) Mismatch(label + ": List differs from the model");
          for (size_t i = 0; i < kids.size(); ++i) {
            if (!SameInfo(kids[i], n->kids[i]))
              Mismatch(label + ": List gives " + ShowInfo(kids[i]) + ", the model " + ShowNode(n->kids[i]));
          }
        }
      } else {
        // Taken from the alphabet and not through PickName, which would offer the children of the
        // current storage instead of this one's.
        const std::u16string name = Alphabet()[r.U8() % Alphabet().size()];
        cfb::Stream out;
        Status s = h.st.CreateStream(name, &out);
        Observe(s, true);
        // Accepted ahead of judge, which would insist on kReverted for a gone element although the
        // name may be rejected first.
        if (modeled_ && !cfb::IsValidName(name) && s.code() == Code::kInvalidArgument) return;
        if (judge(s)) {
          if (n == nullptr) return;
          if (!cfb::IsValidName(name)) Mismatch(label + ": CreateStream accepts an invalid name");
          if (Node* old = FindKid(*n, name)) {
            CollectUids(*old, &destroyed_);
            n->kids.erase(n->kids.begin() + (old - n->kids.data()));
          }
          Node k;
          k.uid = NewUid();
          k.name = name;
          k.storage = false;
          InsertKid(*n, std::move(k));
        } else if (modeled_ && !s.ok() && s.code() != Code::kReverted) {
          // Reached for an excused failure, which may have rolled the transaction back. kReverted
          // is left out, as such a call is taken to change nothing.
          FailedChange();
        }
      }
      return;
    }
    switch (action % 4) {
      case 0: {
        uint64_t size = 0;
        Status s = h.sm.Size(&size);
        Observe(s, false);
        if (judge(s) && n != nullptr && size != n->data.size()) {
          Mismatch(label + ": Size " + std::to_string(size) + ", the model " + std::to_string(n->data.size()));
        }
        return;
      }
      case 1: {
        // Through the handle whatever the model says: a gone element must answer kReverted.
        const size_t len = 1 + r.U8();
        std::vector<uint8_t> buf(len);
        size_t got = 0;
        Status s = h.sm.ReadAt(0, buf.data(), len, &got);
        Observe(s, false);
        if (judge(s) && n != nullptr) {
          const size_t want = std::min<size_t>(len, n->data.size());
          if (got != want || !SameBytes(buf.data(), n->data.data(), want))
            Mismatch(label + ": reads other bytes than the model");
        }
        return;
      }
      case 2:
      case 3: {
        // ChangeLanded, behind DoWrite and DoSetSize, does not accept kReverted. A gone or
        // ambiguous element therefore gets this one-byte write for both actions, with its own
        // judgement.
        if (modeled_ && (!valid || ambiguous)) {
          // A write must be refused; one that is not is checked by judge().
          const uint8_t byte = 0x5A;
          Status s = h.sm.WriteAt(0, &byte, 1);
          Observe(s, true);
          if (s.ok()) {
            // Mismatch does not return, so n is not null below.
            if (!valid) Mismatch(label + ": a write succeeds, its element is gone");
            // Valid after all (ambiguous): apply it.
            if (n->data.empty()) n->data.resize(1);
            n->data[0] = byte;
          } else if (s.code() != Code::kReverted) {
            if (!Excused(s)) Mismatch(label + ": " + s.ToString());
            FailedChange();
          }
          return;
        }
        if ((action % 4) == 2) {
          DoWrite(r, h.sm, n, label + " WriteAt");
        } else {
          DoSetSize(r, h.sm, n, label + " SetSize");
        }
        return;
      }
    }
  }

  // Sets one property of the current storage, which may be the root, in the engine and then in the
  // model. Streams are not touched, so theirs stay as loaded or zero.
  void SetMeta(Reader& r) {
    cfb::Storage cur;
    if (!Current(&cur)) return;
    const uint8_t kind = r.U8() % 3;
    Status s;
    std::array<uint8_t, 16> clsid{};
    uint32_t bits = 0;
    uint64_t ct = 0, mt = 0;
    if (kind == 0) {
      for (auto& c : clsid) c = r.U8();
      s = cur.SetClsid(clsid);
    } else if (kind == 1) {
      bits = r.U24();
      s = cur.SetStateBits(bits);
    } else {
      ct = uint64_t{r.U24()} << 24 | r.U24();
      mt = uint64_t{r.U24()} << 24 | r.U24();
      s = cur.SetTimes(ct, mt);
    }
    Observe(s, true);
    if (!modeled_) return;
    if (s.ok()) {
      Node* n = ModelCurrent();
      if (kind == 0) n->clsid = clsid;
      if (kind == 1) n->state_bits = bits;
      if (kind == 2) {
        n->ctime = ct;
        n->mtime = mt;
      }
      return;
    }
    cfb::EntryInfo self;
    // Limited to a nonzero creation time on an entry that the engine itself reports as the root;
    // the same code in another case is still a mismatch.
    if (kind == 2 && ct != 0 && s.code() == cfb::Code::kInvalidArgument && cur.Stat(&self).ok() &&
        self.type == cfb::EntryType::kRoot) {
      return;  // the format gives the root no creation time: refused, and nothing changed
    }
    if (!Excused(s)) Mismatch("setting the current storage's class id, state bits or times: " + s.ToString());
    FailedChange();
  }

  void Fault(Reader& r, uint64_t calls_before) {
    // Both bytes are read before the test for an armed fault, so the script is consumed alike
    // either way. One fault at a time is armed, since armed_at_ can follow just one.
    const uint8_t k = r.U8();
    const uint8_t how = r.U8();
    if (armed_) return;
    cfb::FaultEnv::Faults f;
    // Lies 1 to 32 calls ahead: k = 33 gives 2, and with 40 calls counted before this operation
    // armed_at_ becomes 42, the counter value that FaultHit and Run wait for.
    f.fail_call = 1 + k % 32;
    f.fail_code = (how & 1) ? Code::kNoSpace : Code::kIoError;
    faults_->SetFaults(f);
    armed_ = true;
    armed_at_ = calls_before + f.fail_call;
    Trace("fault armed at call %llu (now %llu): %s", static_cast<unsigned long long>(armed_at_),
          static_cast<unsigned long long>(faults_->counters().calls), CodeName(f.fail_code));
  }

  // These three are not owned and must outlive the Runner. The engine works through env_, while
  // mem_ gives direct access to the bytes and faults_ to the call counter.
  cfb::MemEnv* mem_;
  cfb::FaultEnv* faults_;
  cfb::Env* env_;
  const std::string path_;
  const cfb::Options options_;
  const uint64_t image_size_;
  const int64_t baseline_;
  std::unique_ptr<cfb::CompoundFile> file_;

  // After Start, modeled_ can fall to false but does not rise again, because a state once lost
  // track of is not loaded anew.
  bool modeled_ = false, red_black_ = false;
  Node committed_, working_;
  std::vector<Node> alts_;  // states that failed commits may have left in the file
  // Uids of elements removed by a destroy or a replacement. They are not taken out again, not even
  // by a revert.
  std::set<uint64_t> destroyed_;
  uint64_t next_uid_ = 0, loaded_ = 0;
  std::vector<std::u16string> cur_;
  std::array<Held, 4> held_;

  size_t op_index_ = 0;
  int checks_ = 0;
  uint64_t volume_ = 0;
  bool any_commit_ = false;
  // armed_ lasts until the counter reaches armed_at_ or until Reopen or Finish disarms the fault;
  // fault_hit_ covers one operation; may_refuse_ lasts from the hit to the next Reopen.
  bool armed_ = false, fault_hit_ = false, may_refuse_ = false;
  uint64_t armed_at_ = 0;
  bool corrupt_seen_ = false;
  uint64_t corrupt_hash_ = 0, corrupt_size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Taken before the objects below are built, so that what they allocate is measured against it.
  const int64_t baseline = fuzz::meter::Live();
  fuzz::meter::ResetPeak();

  const Split in = SplitInput(data, size);
  Reader r(in.script, in.script_size);
  const uint8_t settings = r.U8();

  const std::string path = "/mutate.cfb";
  cfb::MemEnv mem;
  cfb::FaultEnv faults(&mem);
  fuzz::IdentityEnv identity(&faults);
  // Calls run from the engine through the optional identity layer and the fault layer to mem, so
  // faults apply with either setting. An input without a script has settings 0: version 3, not
  // durable, 4 MiB of cache and no identity layer.
  cfb::Env* env = (settings & kSettingIdentity) ? static_cast<cfb::Env*>(&identity) : &faults;
  cfb::Options options;
  options.major_version = (settings & kSettingVersion4) ? 4 : 3;
  options.durable = (settings & kSettingDurable) != 0;
  options.cache_bytes = (settings & kSettingSmallCache) ? 0 : size_t{4} << 20;

  const bool create = in.image_size == 0;
  // A created file has no image to judge, so it is held to the full rules from the start.
  bool sound = create, red_black = create;
  if (!create) {
    cfb::CheckOptions o;
    o.require_red_black = false;
    // Soundness is decided without the red-black rules, which are tested apart: an image that
    // breaks those alone is still modeled, and its commits are then checked without them.
    sound = cfb::CheckBytes(in.image, in.image_size, o).ok();
    if (sound) {
      o.require_red_black = true;
      red_black = cfb::CheckBytes(in.image, in.image_size, o).ok();
    }
    mem.SetContents(path, std::vector<uint8_t>(in.image, in.image + in.image_size));
  }

  {
    Runner run(&mem, &faults, env, path, options, in.image_size, baseline);
    if (run.Start(create, sound, red_black)) {
      run.Run(r);
      run.Finish();
    } else {
      // Reached for images that the checker found unsound, as Start ends the run when a created or
      // sound file does not open.
      const std::vector<uint8_t> after = mem.Contents(path);
      if (after.size() != in.image_size || (in.image_size && std::memcmp(after.data(), in.image, in.image_size) != 0)) {
        Fail("a failed open changed the file");
      }
    }
    // Done inside the scope, because the budget depends on the volume that run has counted.
    fuzz::CheckMemory(baseline, run.Budget(), "fuzz_mutate");
  }
  fuzz::meter::ClearLimit();
  return 0;
}

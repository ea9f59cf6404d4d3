// The record store's vcard workload on SQLite, for comparison: one table keyed by (identifier,
// record kind) holding blobs, at 100, 10,000 and 100,000 identifiers.
//
// Names: sqlite/<journal mode>_<host|batch>_<write|read>_vcard/<identifiers>
//   host    one connection per operation: open, set the pragmas, one statement, close
//   batch   one connection kept open for the whole run
// Journal modes: delete, truncate, persist and wal (the modes that survive the death of the
// process; memory and off do not). synchronous=OFF: a committed write survives the death of the
// process, not of the machine (no syncs). The *_durable variants use synchronous=FULL, the
// guarantee of the engine's durable mode. The power-safe ones, the library's own guarantee (a power
// cut leaves a sound database): sqlite/delete_full_host_write_vcard/<n> (rollback journal with
// synchronous=FULL, SQLite's default) and sqlite/wal_normal_host_write_vcard/<n> (WAL with
// synchronous=NORMAL).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace {

// The index wraps with k & (kPicks - 1), which equals a modulo only for a power of two: k = 4096
// gives pick 0 and k = 4097 gives pick 1.
constexpr size_t kPicks = 4096;  // a power of two
// Part of the cached file's name. FixtureLooksValid only counts rows, so a changed schema would go
// unnoticed if this number stayed the same.
constexpr int kLayout = 1;       // bump when the fixture's schema changes

const char* const kModes[] = {"delete", "truncate", "persist", "wal"};

// Ends the process, so callers need no error path. The message is read from db, which must
// therefore still be open; null prints "?".
[[noreturn]] void Fail(const std::string& what, sqlite3* db) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), db ? sqlite3_errmsg(db) : "?");
  std::exit(2);
}

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "bench: %s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(2);
  }
}

// The default flags leave out SQLITE_OPEN_CREATE, so a missing file is an error and not a new
// empty database.
sqlite3* OpenDb(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) Fail("open " + path, db);
  return db;
}

// The count stays -1 unless the query yields a row, and -1 equals no uint32_t n, so an unreadable
// file or a missing table counts as invalid.
bool FixtureLooksValid(const std::string& path, uint32_t n) {
  if (!std::filesystem::exists(path)) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be released.
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* st = nullptr;
  int64_t count = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    count = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return count == int64_t(n);
}

// The cached database of n identifiers, each with its vcard, built in one transaction.
std::string Fixture(uint32_t n) {
  const std::string path = bench::CacheDir() + "/sqlite-" + std::to_string(n) + ".v" + std::to_string(kLayout) + ".db";
  if (FixtureLooksValid(path, n)) return path;
  std::fprintf(stderr, "bench: building %s ...\n", path.c_str());
  // The database is built under a temporary name and renamed once complete, so an interrupted
  // build never sits under the name that is looked up. A leftover from such a build is removed
  // first, or CREATE TABLE would fail on it.
  const std::string tmp = path + ".part";
  std::filesystem::remove(tmp);
  sqlite3* db = OpenDb(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db,
       "CREATE TABLE records (id TEXT NOT NULL, kind TEXT NOT NULL, data BLOB NOT NULL, "
       "PRIMARY KEY (id, kind))");
  Exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO records (id, kind, data) VALUES (?, 'vcard', ?)", -1, &st, nullptr) !=
      SQLITE_OK) {
    Fail("prepare", db);
  }
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Seeding with n repeats the same insertion order on a rebuild with the same standard library.
  // Only the order is shuffled: identifier i still gets record i.
  std::mt19937_64 rng(n);
  std::shuffle(order.begin(), order.end(), rng);
  for (uint32_t i : order) {
    const std::string id = bench::EntryNameNarrow(i);
    const std::vector<uint8_t> v = bench::Record(bench::kVcardSize, i);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since id and v die at the end of each pass
    // while the bindings stay on the statement.
    sqlite3_bind_text(st, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, v.data(), int(v.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Fail("insert", db);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  std::filesystem::rename(tmp, path);
  return path;
}

struct Target {
  std::string path;
  std::string mode;
  std::string pragmas;  // run on every new connection
  std::vector<std::string> picks;
  std::vector<std::vector<uint8_t>> vcards;
};

// Builds one working copy per mode, synchronous setting and size, and returns it again on later
// calls, so host and batch runs with equal settings share a file and see each other's writes. The
// references stay valid as the map grows.
Target& GetTarget(uint32_t n, const std::string& mode, const std::string& synchronous) {
  static std::map<std::string, std::unique_ptr<Target>> targets;
  const std::string key = mode + "-" + synchronous + "-" + std::to_string(n);
  auto& slot = targets[key];
  if (slot) return *slot;
  auto t = std::make_unique<Target>();
  t->mode = mode;
  t->path = bench::CopyToWork(Fixture(n), "sqlite-" + key + ".db");
  if (mode == "wal") {
    // WAL is a property of the database file; the other modes are set by each connection.
    sqlite3* db = OpenDb(t->path);
    Exec(db, "PRAGMA journal_mode=WAL");
    sqlite3_close(db);
  } else if (mode != "delete") {
    t->pragmas = "PRAGMA journal_mode=" + mode + ";";
  }
  // SQLite does not store synchronous in the file, so each connection has to set it, in WAL mode
  // too.
  t->pragmas += "PRAGMA synchronous=" + synchronous;
  for (uint32_t i : bench::RandomIndices(n, kPicks, 7)) t->picks.push_back(bench::EntryNameNarrow(i));
  for (uint32_t k = 0; k < 16; ++k) t->vcards.push_back(bench::Record(bench::kVcardSize, 3000000 + k));
  slot = std::move(t);
  return *slot;
}

// A connection with its pragmas set and the statement of one operation prepared.
class Connection {
 public:
  Connection(const Target& t, const char* sql) : db_(OpenDb(t.path)) {
    Exec(db_, t.pragmas);
    if (sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr) != SQLITE_OK) Fail("prepare", db_);
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  ~Connection() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  // A copy would finalize and close the same handles twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* db() const { return db_; }
  sqlite3_stmt* st() const { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// A row with the same (id, kind) is replaced, so repeated writes to one identifier do not grow the
// table.
constexpr const char* kWriteSql = "INSERT OR REPLACE INTO records (id, kind, data) VALUES (?, 'vcard', ?)";
constexpr const char* kReadSql = "SELECT data FROM records WHERE id = ? AND kind = 'vcard'";

// No transaction is opened, so each call commits on its own, also on a kept connection.
// SQLITE_STATIC avoids a copy; the caller's data need only live through the step, as the next call
// binds both parameters again.
bool Write(const Connection& c, const std::string& id, const std::vector<uint8_t>& data) {
  sqlite3_stmt* st = c.st();
  sqlite3_bind_text(st, 1, id.c_str(), int(id.size()), SQLITE_STATIC);
  sqlite3_bind_blob(st, 2, data.data(), int(data.size()), SQLITE_STATIC);
  const bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

// buf must hold kVcardSize bytes. A missing row or a blob of another size returns false and leaves
// buf untouched.
bool Read(const Connection& c, const std::string& id, uint8_t* buf) {
  sqlite3_stmt* st = c.st();
  sqlite3_bind_text(st, 1, id.c_str(), int(id.size()), SQLITE_STATIC);
  bool ok = sqlite3_step(st) == SQLITE_ROW;
  if (ok) {
    const int size = sqlite3_column_bytes(st, 0);
    ok = size == int(bench::kVcardSize);
    if (ok) std::memcpy(buf, sqlite3_column_blob(st, 0), size_t(size));
  }
  // The column pointer is valid only until this reset, hence the copy before it. The reset also
  // ends the read, so a kept connection holds no lock between calls.
  sqlite3_reset(st);
  return ok;
}

void BM_Write(benchmark::State& state, uint32_t n, std::string mode, bool host, std::string synchronous) {
  const Target& t = GetTarget(n, mode, synchronous);
  std::unique_ptr<Connection> kept;
  if (!host) kept = std::make_unique<Connection>(t, kWriteSql);
  size_t k = 0;
  // In host mode the temporary connection lives until the condition has been evaluated, so it is
  // closed before timing starts.
  if (!Write(host ? *std::make_unique<Connection>(t, kWriteSql) : *kept, t.picks[k],
             t.vcards[k])) {  // untimed
    state.SkipWithError("write failed");
    return;
  }
  ++k;
  for (auto _ : state) {
    std::unique_ptr<Connection> own;
    if (host) own = std::make_unique<Connection>(t, kWriteSql);
    // As 4096 is a multiple of 16, a given pick position gets the same vcard on every lap: k = 5
    // and k = 4101 both use pick 5 and vcard 5.
    if (!Write(host ? *own : *kept, t.picks[k & (kPicks - 1)], t.vcards[k & 15])) {
      state.SkipWithError("write failed");
      break;
    }
    ++k;
  }
}

void BM_Read(benchmark::State& state, uint32_t n, std::string mode, bool host) {
  // Shares its file with the OFF writes of the same mode and size, so it may read records they
  // have replaced.
  const Target& t = GetTarget(n, mode, "OFF");
  std::vector<uint8_t> buf(bench::kVcardSize);
  std::unique_ptr<Connection> kept;
  if (!host) kept = std::make_unique<Connection>(t, kReadSql);
  size_t k = 0;
  if (!Read(host ? *std::make_unique<Connection>(t, kReadSql) : *kept, t.picks[k],
            buf.data())) {  // untimed
    state.SkipWithError("read failed");
    return;
  }
  ++k;
  for (auto _ : state) {
    std::unique_ptr<Connection> own;
    if (host) own = std::make_unique<Connection>(t, kReadSql);
    if (!Read(host ? *own : *kept, t.picks[k & (kPicks - 1)], buf.data())) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    ++k;
  }
}

void RegisterAll() {
  const uint32_t sizes[] = {100, 10000, 100000};
  for (const char* mode : kModes) {
    for (bool host : {true, false}) {
      const std::string prefix = std::string("sqlite/") + mode + (host ? "_host" : "_batch");
      for (uint32_t n : sizes) {
        // The lambda runs long after these loops end, so it captures by value; mode points to a
        // string literal, which outlives it. Real time is used because waiting for the disk would
        // not show in CPU time.
        benchmark::RegisterBenchmark((prefix + "_write_vcard/" + std::to_string(n)).c_str(), [=](benchmark::State& s) {
          BM_Write(s, n, mode, host, "OFF");
        })->UseRealTime();
      }
      for (uint32_t n : sizes) {
        benchmark::RegisterBenchmark((prefix + "_read_vcard/" + std::to_string(n)).c_str(), [=](benchmark::State& s) {
          BM_Read(s, n, mode, host);
        })->UseRealTime();
      }
    }
  }
  for (const char* mode : {"delete", "wal"}) {
    // The delete variant shares its working copy with delete_full_host_write_vcard/10000 below, as
    // mode, setting and size are equal.
    benchmark::RegisterBenchmark((std::string("sqlite/") + mode + "_host_write_vcard_durable/10000").c_str(),
                                 [=](benchmark::State& s) { BM_Write(s, 10000, mode, true, "FULL"); })
        ->UseRealTime();
  }
  const std::pair<const char*, const char*> power_safe[] = {{"delete", "FULL"}, {"wal", "NORMAL"}};
  for (const auto& [mode, synchronous] : power_safe) {
    std::string name = std::string("sqlite/") + mode + "_" + synchronous + "_host_write_vcard/";
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (uint32_t n : sizes) {
      benchmark::RegisterBenchmark((name + std::to_string(n)).c_str(), [=](benchmark::State& s) {
        BM_Write(s, n, mode, true, synchronous);
      })->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

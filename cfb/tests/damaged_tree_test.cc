// Damaged storage trees (damaged_tree_cases.h) under every change a host makes: a new id, a
// rewrite of an existing id's record, the removal of an id. The object refuses the change and the
// file keeps its bytes; reads of intact records go on; no lookup takes another storage's records
// for its own.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "cfb/testing/mem_env.h"
#include "damaged_tree_cases.h"

namespace cfb {
namespace {

using cfbtest::kUserIds;
using cfbtest::kUserRecords;
using cfbtest::Wide;

constexpr char kPath[] = "users.cfb";

// One record read whole, or nothing when the read fails.
std::optional<std::vector<uint8_t>> ReadRecord(CompoundFile& cf, const std::string& user, const std::string& record) {
  Storage st;
  Stream s;
  uint64_t size = 0;
  if (!cf.Root().OpenStorage(Wide(user), &st).ok() || !st.OpenStream(Wide(record), &s).ok() || !s.Size(&size).ok())
    return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(size));
  size_t got = 0;
  if (!s.ReadAt(0, out.data(), out.size(), &got).ok() || got != size) return std::nullopt;
  return out;
}

// What every user's records read as, each read in an object of its own (what one lookup learns
// must not decide what the next returns).
using Reads = std::map<std::pair<size_t, size_t>, std::optional<std::vector<uint8_t>>>;
Reads ReadAll(MemEnv& env) {
  Reads out;
  for (size_t u = 0; u < kUserIds.size(); ++u) {
    for (size_t r = 0; r < kUserRecords.size(); ++r) {
      std::unique_ptr<CompoundFile> cf;
      if (!CompoundFile::Open(&env, kPath, OpenMode::kReadOnly, Options{}, &cf).ok()) {
        out[{u, r}] = std::nullopt;
        continue;
      }
      out[{u, r}] = ReadRecord(*cf, kUserIds[u], kUserRecords[r]);
    }
  }
  return out;
}

struct Change {
  std::string name;
  size_t target;  // the user it is about; kUserIds.size() for a new one
  std::function<Status(CompoundFile&)> apply;
};

std::vector<Change> Changes() {
  std::vector<Change> out;
  out.push_back({"new_id", kUserIds.size(), [](CompoundFile& cf) {
                   Storage st;
                   Stream s;
                   Status r = cf.Root().CreateStorage(u"zoe", &st);
                   if (r.ok()) r = st.CreateStream(u"version", &s);
                   if (r.ok()) r = s.WriteAt(0, "zoe", 3);
                   return r.ok() ? cf.Commit() : r;
                 }});
  for (size_t u = 0; u < kUserIds.size(); ++u) {
    const std::u16string user = Wide(kUserIds[u]);
    out.push_back({"rewrite_" + kUserIds[u], u, [user](CompoundFile& cf) {
                     Storage st;
                     Stream s;
                     const std::vector<uint8_t> data = cfbtest::Pattern(5000, 99);
                     Status r = cf.Root().OpenStorage(user, &st);
                     if (r.ok()) r = st.CreateStream(u"photo", &s);
                     if (r.ok()) r = s.WriteAt(0, data.data(), data.size());
                     return r.ok() ? cf.Commit() : r;
                   }});
    out.push_back({"remove_" + kUserIds[u], u, [user](CompoundFile& cf) {
                     Status r = cf.Root().DestroyElement(user);
                     return r.ok() ? cf.Commit() : r;
                   }});
  }
  return out;
}

TEST(DamagedTree, EveryChangeIsRefusedAndNoOtherIdsRecordsChange) {
  for (const cfbtest::DamagedTreeCase& c : cfbtest::DamagedTreeCases()) {
    cfbtest::Users users;
    cfbtest::CfbBuilder b = cfbtest::UsersFile(&users);
    c.fault(b, users);
    const std::vector<uint8_t> bytes = b.Bytes();
    for (const Change& change : Changes()) {
      SCOPED_TRACE(std::string(c.name) + ", " + change.name);
      MemEnv env;
      env.SetContents(kPath, bytes);
      const Reads before = ReadAll(env);
      for (size_t u : c.intact)
        for (size_t r = 0; r < kUserRecords.size(); ++r)
          ASSERT_TRUE(before.at({u, r}) == cfbtest::UserRecord(u, r)) << kUserIds[u] << "/" << kUserRecords[r];
      Status st;
      {
        std::unique_ptr<CompoundFile> cf;
        ASSERT_TRUE(CompoundFile::Open(&env, kPath, OpenMode::kReadWrite, Options{}, &cf).ok());
        st = change.apply(*cf);
        EXPECT_TRUE(st.code() == Code::kCorrupt || st.code() == Code::kFailed) << st.ToString();
        // The object goes on reading what is intact.
        for (size_t u : c.intact)
          for (size_t r = 0; r < kUserRecords.size() && u != change.target; ++r)
            EXPECT_TRUE(ReadRecord(*cf, kUserIds[u], kUserRecords[r]) == cfbtest::UserRecord(u, r))
                << "after the change, " << kUserIds[u] << "/" << kUserRecords[r];
      }
      if (!st.ok()) {
        EXPECT_TRUE(env.Contents(kPath) == bytes) << "a refused change wrote to the file";
      }
      const Reads after = ReadAll(env);
      for (const auto& [key, read] : before) {
        if (key.first == change.target) continue;
        EXPECT_TRUE(after.at(key) == read) << kUserIds[key.first] << "/" << kUserRecords[key.second];
      }
    }
  }
}

TEST(DamagedTree, TheCheckerReportsEveryShape) {
  for (const cfbtest::DamagedTreeCase& c : cfbtest::DamagedTreeCases()) {
    SCOPED_TRACE(c.name);
    cfbtest::Users users;
    cfbtest::CfbBuilder b = cfbtest::UsersFile(&users);
    c.fault(b, users);
    const std::vector<uint8_t> bytes = b.Bytes();
    const CheckReport report = CheckBytes(bytes.data(), bytes.size(), CheckOptions{});
    bool found = false;
    for (const std::string& p : report.problems) found = found || p.find(c.report) != std::string::npos;
    EXPECT_TRUE(found) << c.report;
  }
}

// Lookups mark each entry they pass as a member of the storage they descend: an entry that a
// damaged link makes part of two storages' trees belongs to the first one met, and a lookup of the
// other storage that passes it fails instead of taking the records there for its storage's. Here
// chen's child link points at the top of ann's tree (vcard, with photo left and version right).
TEST(DamagedTree, NoLookupTakesAnotherStoragesRecordsForItsOwn) {
  cfbtest::Users users;
  cfbtest::CfbBuilder b = cfbtest::UsersFile(&users);
  b.entries[users.storage[2]].child = users.record[0][1];
  MemEnv env;
  env.SetContents(kPath, b.Bytes());
  for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWrite}) {
    for (size_t r = 0; r < kUserRecords.size(); ++r) {
      SCOPED_TRACE(kUserRecords[r]);
      std::unique_ptr<CompoundFile> cf;
      ASSERT_TRUE(CompoundFile::Open(&env, kPath, mode, Options{}, &cf).ok());
      // Passes vcard and finds photo: neither version nor vcard itself was found in ann.
      ASSERT_TRUE(ReadRecord(*cf, "ann", "photo") == cfbtest::UserRecord(0, 0));
      EXPECT_FALSE(ReadRecord(*cf, "chen", kUserRecords[r]).has_value()) << "ann's record read as chen's";
      EXPECT_TRUE(ReadRecord(*cf, "ann", kUserRecords[r]) == cfbtest::UserRecord(0, r));
      EXPECT_TRUE(ReadRecord(*cf, "bob", kUserRecords[r]) == cfbtest::UserRecord(1, r));
    }
  }
}

}  // namespace
}  // namespace cfb

// Files that a store cannot use on Windows: it is still handed out, answers -1 to everything and
// leaves the place as it found it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfb/checker.h"
#include "cfb/compound_file.h"
#include "host_support.h"
#include "windows_support.h"

namespace {

namespace fs = std::filesystem;
using persist_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Whether this machine lets a program write a file that carries the read-only attribute: wine
// run as root does, since the owner of every file may write it there.
bool readOnlyFilesAreWritable(const TempDir& dir) {
  const std::string probe = dir / "probe";
  persist_test::writeBytes(probe, {1});
  SetFileAttributesA(probe.c_str(), FILE_ATTRIBUTE_READONLY);
  HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool writable = h != INVALID_HANDLE_VALUE;
  if (writable) CloseHandle(h);
  SetFileAttributesA(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(probe.c_str());
  return writable;
}

void makeCompoundFile(const std::string& path) {
  std::unique_ptr<cfb::CompoundFile> file;
  ASSERT_TRUE(cfb::CompoundFile::Create(cfb::Env::Default(), path, {}, &file).ok());
}

TEST(WindowsFiles, UnusableFilesGiveAStoreThatRefusesEverything) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    bool platformRefusesWrites;  // depends on Windows refusing to write a read-only file
  };
  HANDLE held = INVALID_HANDLE_VALUE;
  const Bytes notCompound = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'f', 'b', '\n'};
  const Case cases[] = {
      {"missing directory", [](const TempDir&) {}, false},
      {"directory at the path", [](const TempDir& d) { fs::create_directories(d / "data/user.dat"); }, false},
      {"not a compound file",
       [&](const TempDir& d) {
         fs::create_directory(d / "data");
         persist_test::writeBytes(d / "data/user.dat", notCompound);
       },
       false},
      {"cut short",
       [](const TempDir& d) {
         fs::create_directory(d / "data");
         makeCompoundFile(d / "data/user.dat");
         Bytes bytes = persist_test::readBytes(d / "data/user.dat");
         bytes.resize(300);
         persist_test::writeBytes(d / "data/user.dat", bytes);
       },
       false},
      {"read-only file",
       [](const TempDir& d) {
         fs::create_directory(d / "data");
         makeCompoundFile(d / "data/user.dat");
         ASSERT_NE(SetFileAttributesA((d / "data/user.dat").c_str(), FILE_ATTRIBUTE_READONLY), FALSE);
       },
       true},
      {"open elsewhere",
       [&](const TempDir& d) {
         fs::create_directory(d / "data");
         makeCompoundFile(d / "data/user.dat");
         held = CreateFileA((d / "data/user.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
         ASSERT_NE(held, INVALID_HANDLE_VALUE);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.platformRefusesWrites && persist_test::onOle32() && readOnlyFilesAreWritable(dir)) {
      std::printf("[ skipped  ] %s: this machine writes read-only files (wine as root)\n", c.name);
      continue;
    }
    c.prepare(dir);
    const std::string path = dir / "data/user.dat";
    const bool existed = fs::exists(path);
    const Bytes before = fs::is_regular_file(path) ? persist_test::readBytes(path) : Bytes();
    LocalDataStorageFactory::instance()->init(dir.path(), "data");
    {
      auto store = LocalDataStorageFactory::instance()->createStorageUser();
      ASSERT_TRUE(store);
      EXPECT_EQ(store.useCount(), 1u);
      persist_test::expectEveryOperationFails(*store, USER_VCARD_SIZE);
    }
    if (held != INVALID_HANDLE_VALUE) {
      CloseHandle(held);
      held = INVALID_HANDLE_VALUE;
    }
    EXPECT_EQ(fs::exists(path), existed);
    EXPECT_EQ(fs::exists(dir / "data"), existed);
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(persist_test::readBytes(path), before);
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // so that it can be removed
    }
  }
}

// As Factory.FirstStoreLeavesAnEmptyCompoundFileOfTheDefaultForm on Linux. Wine's ole32 zeroes
// the links of unused directory entries, where the format (and Windows) puts NOSTREAM; the
// checker's findings about that are the only ones passed over there.
TEST(WindowsFiles, FirstStoreLeavesAnEmptyCompoundFileOfTheDefaultForm) {
  persist_test::DataDir dir;
  LocalDataStorageFactory::instance()->createStorageUser().reset();
  const Bytes bytes = persist_test::readBytes(dir.file("user.dat"));
  ASSERT_GE(bytes.size(), 512u);
  const Bytes signature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), signature);
  EXPECT_EQ(bytes[0x1A], 3);  // major version 3
  EXPECT_EQ(bytes[0x1E], 9);  // 512-byte sectors
  cfb::CheckReport report;
  ASSERT_TRUE(cfb::CheckFile(cfb::Env::Default(), dir.file("user.dat"), {}, &report).ok());
  for (const std::string& problem : report.problems) {
    const bool wineUnusedEntry = persist_test::onWineOle32() && problem.find("unused entry") != std::string::npos &&
                                 problem.find("has links other than NOSTREAM") != std::string::npos;
    EXPECT_TRUE(wineUnusedEntry) << problem;
  }
  std::unique_ptr<cfb::CompoundFile> file;
  ASSERT_TRUE(
      cfb::CompoundFile::Open(cfb::Env::Default(), dir.file("user.dat"), cfb::OpenMode::kReadOnly, {}, &file).ok());
  std::vector<cfb::EntryInfo> children;
  ASSERT_TRUE(file->Root().List(&children).ok());
  EXPECT_TRUE(children.empty());
}

}  // namespace

// The engine's Windows Env: opening and locking by share mode, positioned I/O, and the identity
// that tells a changed file.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cfb/env.h"
#include "tests/persist/support/temp_dir.h"

namespace {

using cfb::Code;
using cfb::OpenMode;
using persist_test::TempDir;

// Checks the default cfb::Env against real files in temporary directories, with std::filesystem
// and direct Win32 calls standing in for the outside world that shares them. Opens go through
// openCode, which reduces the result to its Code and either hands the File over or closes it at
// once. A File's lifetime is its lock, so scopes and reset() calls decide when a path becomes
// free, and their order matters. Each test works in its own TempDir and shares no files with the
// others.
cfb::Env* env() { return cfb::Env::Default(); }

// Without out, the opened File is destroyed on return, so a successful probe leaves no lock
// behind. With out, the caller keeps the file open for as long as it keeps the pointer, and
// whatever *out held before is destroyed.
Code openCode(const std::string& path, OpenMode mode, std::unique_ptr<cfb::File>* out = nullptr) {
  std::unique_ptr<cfb::File> file;
  const Code code = env()->Open(path, mode, &file).code();
  if (out != nullptr) *out = std::move(file);
  return code;
}

TEST(WindowsEnv, ReadWriteSizeTruncateRoundTrip) {
  TempDir dir;
  std::unique_ptr<cfb::File> file;
  ASSERT_EQ(openCode(dir / "f", OpenMode::kCreate, &file), Code::kOk);
  const std::string text = "0123456789";
  ASSERT_TRUE(file->WriteAt(0, text.data(), text.size()).ok());
  ASSERT_TRUE(file->WriteAt(20, "xy", 2).ok());  // past the end: the gap reads as zeros
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 22u);
  // Filled with '?' so that the zeros expected from the gap must come from the read itself.
  std::string back(30, '?');
  std::size_t got = 0;
  ASSERT_TRUE(file->ReadAt(5, back.data(), back.size(), &got).ok());
  // The file has 22 bytes and the read starts at 5, leaving 17: five digits, ten zeros for offsets
  // 10 to 19, then "xy".
  EXPECT_EQ(got, 17u);  // short only at the end
  EXPECT_EQ(back.substr(0, got), std::string("56789") + std::string(10, '\0') + "xy");
  ASSERT_TRUE(file->Truncate(4).ok());
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 4u);
  // A read that starts past the end succeeds with a count of zero; got still held 17, so the call
  // must set it.
  ASSERT_TRUE(file->ReadAt(100, back.data(), 1, &got).ok());
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(file->Sync().ok());
}

TEST(WindowsEnv, OpenOutcomes) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  persist_test::writeBytes(dir / "file", {1, 2, 3});
  persist_test::writeBytes(dir / "readonly", {4});
  // Set only after the bytes are written, because the attribute would stand in the way of writing
  // them.
  ASSERT_NE(SetFileAttributesA((dir / "readonly").c_str(), FILE_ATTRIBUTE_READONLY), FALSE);
  struct Case {
    std::string path;
    OpenMode mode;
    Code code;
  };
  // Creating "missing" is deliberately not a case: it would make the file, and the check after the
  // loop expects it to be absent.
  const Case cases[] = {
      {dir / "missing", OpenMode::kReadWrite, Code::kNotFound},
      {dir / "missing", OpenMode::kReadOnly, Code::kNotFound},
      {dir / "no/such/dir", OpenMode::kCreate, Code::kNotFound},
      {dir / "sub", OpenMode::kReadWrite, Code::kAccessDenied},
      {dir / "sub", OpenMode::kReadOnly, Code::kAccessDenied},
      {dir / "sub", OpenMode::kCreate, Code::kAccessDenied},
      {dir / "readonly", OpenMode::kReadWrite, Code::kAccessDenied},
      {dir / "readonly", OpenMode::kCreate, Code::kAccessDenied},
      {dir / "readonly", OpenMode::kReadOnly, Code::kOk},
      {dir / "file", OpenMode::kReadWrite, Code::kOk},
      {dir / "file", OpenMode::kReadOnly, Code::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(static_cast<int>(c.mode)));
    // No out is passed, so each file is closed before the next case; a kReadWrite handle kept on
    // "file" would turn the following kReadOnly open into kBusy.
    EXPECT_EQ(openCode(c.path, c.mode), c.code);
  }
  // Refused opens changed nothing.
  EXPECT_EQ(persist_test::readBytes(dir / "readonly"), std::vector<std::uint8_t>{4});
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // Windows refuses to delete a file that carries the read-only attribute.
  SetFileAttributesA((dir / "readonly").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsEnv, CreateEmptiesAnExistingFileOnlyOnceItHoldsIt) {
  TempDir dir;
  persist_test::writeBytes(dir / "f", {1, 2, 3});
  {
    std::unique_ptr<cfb::File> holder;
    ASSERT_EQ(openCode(dir / "f", OpenMode::kReadOnly, &holder), Code::kOk);
    EXPECT_EQ(openCode(dir / "f", OpenMode::kCreate), Code::kBusy);
    // All three bytes survive the refused create, so emptying the file must wait until the open
    // has won it.
    EXPECT_EQ(persist_test::readBytes(dir / "f").size(), 3u);
  }
  std::unique_ptr<cfb::File> file;
  ASSERT_EQ(openCode(dir / "f", OpenMode::kCreate, &file), Code::kOk);
  std::uint64_t size = 1;
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 0u);
}

TEST(WindowsEnv, LocksExcludeConflictingOpensUntilTheFileIsDestroyed) {
  TempDir dir;
  persist_test::writeBytes(dir / "f", {1});
  struct Case {
    OpenMode held;
    OpenMode second;
    Code code;
  };
  const Case cases[] = {
      {OpenMode::kReadWrite, OpenMode::kReadWrite, Code::kBusy},
      {OpenMode::kReadWrite, OpenMode::kReadOnly, Code::kBusy},
      {OpenMode::kReadOnly, OpenMode::kReadWrite, Code::kBusy},
      {OpenMode::kReadOnly, OpenMode::kReadOnly, Code::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.held)) + " then " + std::to_string(static_cast<int>(c.second)));
    std::unique_ptr<cfb::File> first;
    ASSERT_EQ(openCode(dir / "f", c.held, &first), Code::kOk);
    EXPECT_EQ(openCode(dir / "f", c.second), c.code);
    first.reset();
    // The same open that was just tried now succeeds, which shows that any kBusy came from first
    // and ended with it.
    EXPECT_EQ(openCode(dir / "f", c.second), Code::kOk);
  }
}

// While a file is open no other file can be renamed over its path, nor can it be removed: what
// is written through the handle is what the path shows afterwards.
TEST(WindowsEnv, OpenFileCannotBeReplacedOrRemoved) {
  TempDir dir;
  const std::string path = dir / "f";
  const std::wstring wide = std::filesystem::path(path).wstring();
  const std::wstring replacement = std::filesystem::path(dir / "new").wstring();
  for (OpenMode mode : {OpenMode::kReadWrite, OpenMode::kReadOnly, OpenMode::kCreate}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Both files are written anew in each round, because the rename that ends a round moves "new"
    // over path.
    persist_test::writeBytes(path, {1});
    persist_test::writeBytes(dir / "new", {2});
    std::unique_ptr<cfb::File> file;
    ASSERT_EQ(openCode(path, mode, &file), Code::kOk);
    EXPECT_EQ(MoveFileExW(replacement.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING), FALSE);
    EXPECT_EQ(DeleteFileW(wide.c_str()), FALSE);
    if (mode != OpenMode::kReadOnly) {
      ASSERT_TRUE(file->WriteAt(0, "\x07", 1).ok());
    }
    // Closed before reading back, since a writable handle excludes other opens.
    file.reset();
    EXPECT_EQ(persist_test::readBytes(path),
              std::vector<std::uint8_t>{static_cast<std::uint8_t>(mode == OpenMode::kReadOnly ? 1 : 7)});
    // The rename refused above now works, so the open handle was what blocked it.
    EXPECT_NE(MoveFileExW(replacement.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING), FALSE);
  }
}

TEST(WindowsEnv, IdentityChangesWithTheContentAndTellsFilesApart) {
  TempDir dir;
  persist_test::writeBytes(dir / "a", {1});
  persist_test::writeBytes(dir / "b", {1});
  std::unique_ptr<cfb::File> a;
  std::unique_ptr<cfb::File> b;
  ASSERT_EQ(openCode(dir / "a", OpenMode::kReadWrite, &a), Code::kOk);
  ASSERT_EQ(openCode(dir / "b", OpenMode::kReadWrite, &b), Code::kOk);
  const std::string before = a->Identity();
  EXPECT_FALSE(before.empty());
  // Both files hold the same single byte, so the difference must come from the file and not its
  // content.
  EXPECT_NE(before, b->Identity());
  EXPECT_EQ(a->Identity(), before);
  // Writing at offset 1 lengthens the file from one byte to two, so its size changes along with
  // its content.
  ASSERT_TRUE(a->WriteAt(1, "x", 1).ok());
  EXPECT_NE(a->Identity(), before);
}

TEST(WindowsEnv, NonAsciiPathsAndExists) {
  TempDir dir;
  const std::string name = dir / "\xD0\xB6\xE6\x97\xA5";  // ж日 in UTF-8, outside code page 1252
  EXPECT_FALSE(env()->Exists(name));
  std::unique_ptr<cfb::File> file;
  ASSERT_EQ(openCode(name, OpenMode::kCreate, &file), Code::kOk);
  EXPECT_TRUE(env()->Exists(name));
  EXPECT_TRUE(env()->Exists(dir.path()));
  file.reset();
  // The char8_t cast makes std::filesystem decode the name as UTF-8. This confirms the real name
  // on disk independently of Env, whose own Exists would also find a file that it had created
  // under a wrongly converted name.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(reinterpret_cast<const char8_t*>(name.c_str()))));
}

}  // namespace

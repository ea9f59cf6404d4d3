// The Windows side of the platform seam below the stores: names from the ANSI code page, the
// existence test, and the critical sections.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "persist/platform/platform.h"
#include "tests/persist/support/temp_dir.h"

namespace {

namespace platform = persist::platform;

std::wstring wide(const platform::WideName& name) { return std::wstring(name.get()); }

TEST(WindowsPlatform, NarrowNamesConvertFromTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "the cases are those of code page 1252; this is " << GetACP();
  struct Case {
    const char* narrow;
    std::wstring wide;
  };
  const Case cases[] = {
      {"", L""},
      {"vcard", L"vcard"},
      {"\xE9t\xE9", L"\u00E9t\u00E9"},  // été: one byte, one unit each
      {"\x80", L"\u20AC"},              // €
      {"\x9F\xFF", L"\u0178\u00FF"},    // Ÿÿ
      {"\xC3\xA9", L"\u00C3\u00A9"},    // UTF-8 bytes are two characters here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    EXPECT_EQ(wide(platform::WideName(c.narrow)), c.wide);
  }
}

TEST(WindowsPlatform, PathExistsForFilesAndDirectoriesOnly) {
  persist_test::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  persist_test::writeBytes(dir / "file", {1, 2});
  EXPECT_TRUE(platform::pathExists(dir.path().c_str()));
  EXPECT_TRUE(platform::pathExists((dir.path() + "\\sub").c_str()));
  EXPECT_TRUE(platform::pathExists((dir.path() + "\\file").c_str()));
  EXPECT_FALSE(platform::pathExists((dir.path() + "\\missing").c_str()));
  EXPECT_FALSE(platform::pathExists((dir.path() + "\\missing\\file").c_str()));
}

TEST(WindowsPlatform, LocksAreRecursiveForTheOwnerAndExcludeOtherThreads) {
  platform::RecursiveLock* lock = platform::createRecursiveLock();
  ASSERT_NE(lock, nullptr);
  platform::enterLock(lock);
  platform::enterLock(lock);
  std::promise<void> entered;
  std::thread other([&] {
    platform::enterLock(lock);
    entered.set_value();
    platform::leaveLock(lock);
  });
  auto done = entered.get_future();
  platform::leaveLock(lock);
  // Still held once: the other thread cannot have entered.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  platform::leaveLock(lock);
  other.join();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  platform::destroyRecursiveLock(lock);
}

}  // namespace

// persist.dll as a module, as a host sees it: what it exports, that loading it runs no code of
// ours, and that its entry point lets every notification through.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pe_image.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

using persist_test::PeImage;

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

TEST(Module, OnlyTheFactoryMembersAreExported) {
  const PeImage dll(PERSIST_LIBRARY_FILE);
  ASSERT_TRUE(dll.valid()) << PERSIST_LIBRARY_FILE;
  const std::vector<std::string> names = dll.exportedNames();
  ASSERT_FALSE(names.empty());
  std::set<std::string> factoryMembers;
  for (const std::string& name : names) {
    const std::string readable = demangled(name);
    EXPECT_TRUE(startsWith(readable, "LocalDataStorageFactory::")) << "exported: " << readable;
    factoryMembers.insert(readable.substr(0, readable.find('(')));
  }
  const std::set<std::string> expected = {
      "LocalDataStorageFactory::LocalDataStorageFactory",
      "LocalDataStorageFactory::~LocalDataStorageFactory",
      "LocalDataStorageFactory::instance",
      "LocalDataStorageFactory::init",
      "LocalDataStorageFactory::createStorageUser",
      "LocalDataStorageFactory::createStorageQun",
  };
  EXPECT_EQ(factoryMembers, expected);
}

// Nothing of the library is constructed at load: no static initialiser (which the compiler names
// _GLOBAL__sub_I_<first symbol of its source>) made it into the module, not even one of the
// runtime linked in with it.
TEST(Module, NothingRunsWhenTheModuleIsLoaded) {
  const PeImage dll(PERSIST_LIBRARY_FILE);
  ASSERT_TRUE(dll.valid());
  const std::vector<std::string> symbols = dll.symbolNames();
  ASSERT_FALSE(symbols.empty()) << "the test needs the DLL's symbols (an unstripped build)";
  for (const std::string& name : symbols) {
    EXPECT_FALSE(startsWith(name, "_GLOBAL__sub_I_")) << "static initialiser: " << name;
  }
}

TEST(Module, EntryPointReportsSuccessForEveryNotification) {
  const DWORD reasons[] = {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH};
  int reservedValue = 0;
  for (DWORD reason : reasons) {
    for (LPVOID reserved : {static_cast<LPVOID>(nullptr), static_cast<LPVOID>(&reservedValue)}) {
      EXPECT_EQ(DllMain(GetModuleHandleA(PERSIST_LIBRARY_FILE), reason, reserved), TRUE) << reason;
    }
  }
  // The real notifications: the module is loaded (its process attach succeeded), and threads
  // starting and ending in the process pass through its entry point.
  EXPECT_NE(GetModuleHandleA(PERSIST_LIBRARY_FILE), nullptr);
  std::thread([] {}).join();
}

}  // namespace

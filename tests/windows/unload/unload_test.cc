// Loading and unloading persist.dll at run time, as a host that takes it with LoadLibrary does.
// This program is not linked against the library: it reaches the factory through its exported
// names.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/persist/support/temp_dir.h"
#include "persist/local_data_storage_factory.h"

namespace {

// The factory's members as plain functions: the object comes first (after the hidden result
// pointer for a returned handle), as the compiler's C++ calling convention passes it.
struct Module {
  HMODULE handle = nullptr;
  LocalDataStorageFactory* (*instance)() = nullptr;
  void (*init)(LocalDataStorageFactory*, const std::string&, const std::string&) = nullptr;
  Sptr<IStorageUser> (*createStorageUser)(const LocalDataStorageFactory*) = nullptr;
  Sptr<IStorageQun> (*createStorageQun)(const LocalDataStorageFactory*) = nullptr;
};

template <class Fn>
void bind(HMODULE handle, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
  ASSERT_NE(*fn, nullptr) << name << ": error " << GetLastError();
}

void load(Module* m) {
  m->handle = LoadLibraryA(PERSIST_LIBRARY_FILE);
  ASSERT_NE(m->handle, nullptr) << "error " << GetLastError();
  bind(m->handle, "_ZN23LocalDataStorageFactory8instanceEv", &m->instance);
  bind(
      m->handle,
      "_ZN23LocalDataStorageFactory4initERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_",
      &m->init);
  bind(m->handle, "_ZNK23LocalDataStorageFactory17createStorageUserEv", &m->createStorageUser);
  bind(m->handle, "_ZNK23LocalDataStorageFactory16createStorageQunEv", &m->createStorageQun);
}

bool stillLoaded() { return GetModuleHandleA(PERSIST_LIBRARY_FILE) != nullptr; }

TEST(Unload, TeardownAtUnloadLeavesNothingBehindAndAReloadStartsAfresh) {
  persist_test::TempDir dir;
  std::filesystem::create_directory(dir / "s");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first load" : "second load");
    ASSERT_FALSE(stillLoaded());
    Module m;
    load(&m);
    if (HasFatalFailure()) return;
    LocalDataStorageFactory* factory = m.instance();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(m.instance(), factory);

    // A fresh library: nothing is initialised, so nothing is created.
    EXPECT_TRUE(m.createStorageUser(factory).empty());
    EXPECT_TRUE(m.createStorageQun(factory).empty());

    m.init(factory, dir.path(), "s");
    {
      Sptr<IStorageUser> users = m.createStorageUser(factory);
      Sptr<IStorageQun> groups = m.createStorageQun(factory);
      ASSERT_TRUE(users && groups);
      char buffer[8];
      std::uint32_t size = sizeof buffer;
      if (round == 0) {
        EXPECT_EQ(users->writeVersion("id", "kept", 4), 0);
        EXPECT_EQ(groups->writeVcard("g", std::string(QUN_VCARD_SIZE, 'q').data()), 0);
      } else {
        ASSERT_EQ(users->readVersion("id", buffer, &size), 0);
        EXPECT_EQ(std::string(buffer, size), "kept");
      }
      // Threads that start and end while the module is loaded pass through its entry point.
      std::thread([] {}).join();
    }  // every store goes before the library does

    // Teardown runs inside FreeLibrary: the library must really leave the process, and the
    // files must be closed by then (a new store after the reload opens them).
    EXPECT_NE(FreeLibrary(m.handle), FALSE);
    EXPECT_FALSE(stillLoaded());
  }
}

}  // namespace

// Loading and unloading the library at run time, as a host that takes it with dlopen (or, on
// Windows, LoadLibrary) does. This program is not linked against the library: it reaches the
// factory through its exported names.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/temp_dir.h"
#include "module_shim.h"
#include "persist/local_data_storage_factory.h"

namespace {

// The factory's members as plain functions: the object comes first (after the hidden result
// pointer for a returned handle), as the compiler's C++ calling convention passes it.
struct Module {
  unload_shim::Handle handle = nullptr;
  LocalDataStorageFactory* (*instance)() = nullptr;
  void (*init)(LocalDataStorageFactory*, const std::string&, const std::string&) = nullptr;
  Sptr<IStorageUser> (*createStorageUser)(const LocalDataStorageFactory*) = nullptr;
  Sptr<IStorageQun> (*createStorageQun)(const LocalDataStorageFactory*) = nullptr;
};

template <class Fn>
void bind(unload_shim::Handle handle, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(unload_shim::Symbol(handle, name));
  ASSERT_NE(*fn, nullptr) << name << ": " << unload_shim::LastError();
}

void load(Module* m) {
  m->handle = unload_shim::Load(PERSIST_LIBRARY_FILE);
  ASSERT_NE(m->handle, nullptr) << unload_shim::LastError();
  bind(m->handle, "_ZN23LocalDataStorageFactory8instanceEv", &m->instance);
  bind(m->handle, "_ZN23LocalDataStorageFactory4initERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_",
       &m->init);
  bind(m->handle, "_ZNK23LocalDataStorageFactory17createStorageUserEv", &m->createStorageUser);
  bind(m->handle, "_ZNK23LocalDataStorageFactory16createStorageQunEv", &m->createStorageQun);
}

bool stillLoaded() { return unload_shim::StillLoaded(PERSIST_LIBRARY_FILE); }

TEST(Unload, TeardownAtUnloadLeavesNothingBehindAndAReloadStartsAfresh) {
  persist_test::TempDir dir;
  std::filesystem::create_directory(dir / "s");
  const bool rootFilesBefore = std::filesystem::exists("/user.dat") || std::filesystem::exists("/qun.dat");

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
      // Threads that start and end while the module is loaded pass through its entry point on
      // Windows.
      std::thread([] {}).join();
    }  // every store goes before the library does

    // Teardown runs inside the unload: the library must really leave the process, and the files
    // must be closed by then (a new store after the reload opens them).
    EXPECT_TRUE(unload_shim::Unload(m.handle));
    EXPECT_FALSE(stillLoaded());
  }
  const bool rootFilesAfter = std::filesystem::exists("/user.dat") || std::filesystem::exists("/qun.dat");
  EXPECT_EQ(rootFilesAfter, rootFilesBefore);  // no store was made on the empty pair before init
}

}  // namespace

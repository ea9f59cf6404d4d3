// The built library's dynamic interface: the factory's members and nothing else of ours, and no
// code of ours run when the library is loaded.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"

namespace {

// Demangled names of the defined dynamic symbols of the library.
std::vector<std::string> exportedSymbols(const std::string& library) {
  const std::string command = "nm -D --defined-only --demangle '" + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::vector<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "<address> <type> <name>"
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second != std::string::npos) names.push_back(text.substr(second + 1));
  }
  return names;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

TEST(Exports, OnlyTheFactoryMembersAreExported) {
  const std::vector<std::string> symbols = exportedSymbols(PERSIST_LIBRARY_FILE);
  ASSERT_FALSE(symbols.empty()) << "nm found no symbols in " << PERSIST_LIBRARY_FILE;
  std::set<std::string> factoryMembers;
  for (const std::string& name : symbols) {
    if (startsWith(name, "LocalDataStorageFactory::")) {
      factoryMembers.insert(name.substr(0, name.find('(')));
      continue;
    }
    // What the linker or a sanitizer may add on its own.
    const bool toolchain = name == "_init" || name == "_fini" || name == "_edata" || name == "_end" ||
                           name == "__bss_start" || startsWith(name, "__asan") || startsWith(name, "__ubsan") ||
                           startsWith(name, "__tsan") || startsWith(name, "__sanitizer");
    EXPECT_TRUE(toolchain) << "exported: " << name;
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

// The size of a library's start-up list (.init_array), 0 when it has none.
std::uint64_t initArraySize(const std::string& path) {
  const std::vector<std::uint8_t> image = persist_test::readBytes(path);
  if (image.size() < sizeof(Elf64_Ehdr)) return ~0ull;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shoff == 0) return ~0ull;
  auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (std::strcmp(reinterpret_cast<const char*>(image.data() + names.sh_offset + s.sh_name), ".init_array") == 0) {
      return s.sh_size;
    }
  }
  return 0;
}

// Nothing of the library is constructed at load: its start-up list holds no more than the one of
// an empty library built with the same toolchain and flags.
TEST(Exports, NothingRunsWhenTheLibraryIsLoaded) {
#if defined(PERSIST_SANITIZED)
  GTEST_SKIP() << "sanitizers register constructors of their own";
#elif defined(PERSIST_COVERAGE_BUILD)
  GTEST_SKIP() << "coverage instrumentation registers a constructor for every source file";
#endif
  const std::uint64_t reference = initArraySize(PERSIST_EMPTY_MODULE_FILE);
  ASSERT_NE(reference, ~0ull);
  EXPECT_EQ(initArraySize(PERSIST_LIBRARY_FILE), reference);
}

}  // namespace

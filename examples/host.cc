// A minimal host: keeps a user's version stamp and photo in <directory>/demo/user.dat. Built
// against an installed persist (examples/CMakeLists.txt, or pkg-config), and checked so by the
// tests and scripts/check-packages.sh.
//
//   persist_example <directory>
#include <persist/local_data_storage_factory.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  // README: begin (README.md shows this part; scripts/check_readme.py keeps the two the same)
  // The library never creates folders: a store on a missing one answers -1 to everything.
  std::filesystem::create_directories(base + "/demo");

  LocalDataStorageFactory* factory = LocalDataStorageFactory::instance();
  factory->init(base, "demo");  // files go to <base>/demo/

  Sptr<IStorageUser> users = factory->createStorageUser();
  if (!users) return 1;  // only when memory ran out

  // Records are opaque bytes, keyed by the identifier's text before its first '@'.
  const std::string stamp = "2024-05-01";
  if (users->writeVersion("ann@example.org", stamp.data(), std::uint32_t(stamp.size())) != 0) {
    std::fprintf(stderr, "cannot write to %s/demo/user.dat\n", base.c_str());
    return 1;
  }
  const unsigned char photo[] = {0x89, 'P', 'N', 'G'};
  users->writePhoto("ann", photo, sizeof photo);

  char buffer[64];
  std::uint32_t size = sizeof buffer;  // in: capacity; out: bytes read
  if (users->readVersion("ann", buffer, &size) != 0) return 1;
  std::printf("version of ann: %.*s\n", int(size), buffer);

  size = 2;  // too small: -2, and size tells what is needed
  const std::int32_t result = users->readPhoto("ann", buffer, &size);
  std::printf("photo with a 2-byte buffer: %d, needs %u bytes\n", result, unsigned(size));
  // README: end
  return 0;
  // The store closes its file when the last handle goes.
}

// The regression replay of a fuzz target, for builds without libFuzzer: feeds every file of the
// directories (or the files) on the command line to LLVMFuzzerTestOneInput, in name order. A
// fault aborts the process, so ctest reports the input that caused it (printed just before).
// Missing directories count as empty; names starting with '.' are skipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool ReadFile(const std::filesystem::path& p, std::vector<uint8_t>* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  size_t total = 0;
  uint64_t bytes = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& e : fs::directory_iterator(arg, ec)) {
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
        return 2;
      }
    } else if (fs::exists(arg, ec)) {
      files.push_back(arg);
    } else {
      std::printf("%s: missing, nothing to replay\n", argv[i]);
      continue;
    }
    std::sort(files.begin(), files.end());
    size_t count = 0;
    for (const auto& f : files) {
      std::vector<uint8_t> data;
      if (!ReadFile(f, &data)) {
        std::fprintf(stderr, "cannot read %s\n", f.string().c_str());
        return 2;
      }
      std::fprintf(stderr, "replay %s (%zu bytes)\n", f.string().c_str(), data.size());
      LLVMFuzzerTestOneInput(data.data(), data.size());
      ++count;
      bytes += data.size();
    }
    std::printf("%s: %zu inputs replayed\n", argv[i], count);
    total += count;
  }
  std::printf("replayed %zu inputs, %llu bytes, without a fault\n", total, static_cast<unsigned long long>(bytes));
  return 0;
}

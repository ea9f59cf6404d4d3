// Reads what the tests need from a PE image (a DLL) on disk: the names it exports, the size of a
// section, and its COFF symbols.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace persist_test {

class PeImage {
 public:
  explicit PeImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) return;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, bytes_.data(), sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) return;
    const auto at = static_cast<std::size_t>(dos.e_lfanew);
    if (at + sizeof(IMAGE_NT_HEADERS64) > bytes_.size()) return;
    std::memcpy(&nt_, bytes_.data() + at, sizeof nt_);
    if (nt_.Signature != IMAGE_NT_SIGNATURE || nt_.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return;
    }
    const std::size_t sections =
        at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt_.FileHeader.SizeOfOptionalHeader;
    for (unsigned i = 0; i < nt_.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER s;
      if (sections + (i + 1) * sizeof s > bytes_.size()) return;
      std::memcpy(&s, bytes_.data() + sections + i * sizeof s, sizeof s);
      sections_.push_back(s);
    }
    valid_ = true;
  }

  bool valid() const { return valid_; }

  // The names in the export table, as they are stored (mangled).
  std::vector<std::string> exportedNames() const {
    std::vector<std::string> names;
    const IMAGE_DATA_DIRECTORY dir = nt_.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!valid_ || dir.VirtualAddress == 0) return names;
    const auto table = offsetOf(dir.VirtualAddress);
    if (!table || *table + sizeof(IMAGE_EXPORT_DIRECTORY) > bytes_.size()) return names;
    IMAGE_EXPORT_DIRECTORY exports;
    std::memcpy(&exports, bytes_.data() + *table, sizeof exports);
    const auto list = offsetOf(exports.AddressOfNames);
    if (!list) return names;
    // Entries are 32-bit addresses of names; one outside the sections' file data is skipped, so
    // the result can be shorter than NumberOfNames.
    for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
      DWORD rva = 0;
      if (*list + (i + 1) * sizeof rva > bytes_.size()) break;
      std::memcpy(&rva, bytes_.data() + *list + i * sizeof rva, sizeof rva);
      const auto name = offsetOf(rva);
      if (name) names.push_back(cString(*name));
    }
    return names;
  }

  // The size of the named section's content, 0 when there is none.
  std::uint32_t sectionSize(const char* name) const {
    for (const IMAGE_SECTION_HEADER& s : sections_) {
      // An eight-character section name is stored without a terminator, so the comparison must
      // stop there.
      if (std::strncmp(reinterpret_cast<const char*>(s.Name), name, IMAGE_SIZEOF_SHORT_NAME) == 0) {
        return s.Misc.VirtualSize;
      }
    }
    return 0;
  }

  // The names of the COFF symbols that the linker left in the image (none in a stripped one).
  std::vector<std::string> symbolNames() const {
    std::vector<std::string> names;
    const std::size_t table = nt_.FileHeader.PointerToSymbolTable;
    const std::size_t count = nt_.FileHeader.NumberOfSymbols;
    if (!valid_ || table == 0 || table + count * 18 + 4 > bytes_.size()) return names;
    const std::size_t strings = table + count * 18;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* sym = bytes_.data() + table + i * 18;
      std::uint32_t zeros = 0;
      std::memcpy(&zeros, sym, 4);
      // Four zero bytes mean a long name, held in the string table at an offset counted from that
      // table's start; otherwise the record itself holds up to eight characters.
      if (zeros == 0) {
        std::uint32_t offset = 0;
        std::memcpy(&offset, sym + 4, 4);
        if (strings + offset < bytes_.size()) names.push_back(cString(strings + offset));
      } else {
        names.emplace_back(reinterpret_cast<const char*>(sym), strnlen(reinterpret_cast<const char*>(sym), 8));
      }
      // With i = 5 and two of them, i becomes 7 and the loop's ++i moves to 8, the next symbol.
      i += sym[17];  // auxiliary records
    }
    return names;
  }

 private:
  // For a section at address 0x1000 with 0x200 raw bytes at file offset 0x400, 0x1010 gives 0x410
  // and 0x1200 gives nothing.
  std::optional<std::size_t> offsetOf(DWORD rva) const {
    for (const IMAGE_SECTION_HEADER& s : sections_) {
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
        return rva - s.VirtualAddress + s.PointerToRawData;
      }
    }
    return std::nullopt;
  }

  // Stops at the end of the file if no terminator comes first.
  std::string cString(std::size_t offset) const {
    std::string out;
    while (offset < bytes_.size() && bytes_[offset] != 0) out.push_back(static_cast<char>(bytes_[offset++]));
    return out;
  }

  std::vector<std::uint8_t> bytes_;
  IMAGE_NT_HEADERS64 nt_ = {};
  std::vector<IMAGE_SECTION_HEADER> sections_;
  bool valid_ = false;
};

}  // namespace persist_test

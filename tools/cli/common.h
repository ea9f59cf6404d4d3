// Shared pieces of the persist tool: exit codes and the error that carries one, the two kinds of
// entry and three kinds of record, the data folder, and text helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cfb/name.h"
#include "crc32.h"

namespace persist_cli {

using Bytes = std::vector<uint8_t>;

// The tool's exit codes. `persist --help` lists them; keep the two in step.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,   // the library answered -1: no such entry or record, or the change failed
  kExitTooLong = 2,  // the library answered -2: the stored record is longer than it can read
  kExitDamaged = 3,  // the compound file is damaged
  kExitError = 4,    // anything else: a missing or unreadable file, not a compound file, bad input
  kExitBusy = 5,     // the file is open elsewhere
  kExitPartial = 6,  // repair replaced the file, but dropped elements it could not salvage whole
  kExitUsage = 64,   // a wrong command line
};

// Ends the command: main prints "persist: <message>" on standard error and exits with code.
class CliError : public std::runtime_error {
 public:
  CliError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

enum class Kind { kUser, kGroup };

struct KindInfo {
  const char* word;    // "user": the command-line word
  const char* plural;  // "users": the export folder and the --json key
  const char* file;    // "user.dat"
  uint32_t vcard_size;
};

const KindInfo& Info(Kind kind);
inline constexpr Kind kKinds[] = {Kind::kUser, Kind::kGroup};
// "user" or "group" (the CLI checks the word before this is called).
Kind KindFromWord(const std::string& word);

enum class Record { kVersion, kVcard, kPhoto };
inline constexpr Record kRecords[] = {Record::kVersion, Record::kVcard, Record::kPhoto};
const char* RecordName(Record record);
// "version", "vcard" or "photo".
Record RecordFromWord(const std::string& word);
// The record kind a stream of that name holds, matching as the format does (without regard to
// letter case), or none for any other stream.
std::optional<Record> RecordOfStream(std::u16string_view name);

// The folder that holds "user.dat" and "qun.dat". The library gets it as a base directory (the
// parent) and a sub-directory (the last component).
struct DataDir {
  std::filesystem::path absolute;  // where the files are
  std::string shown;               // the folder as the user spelled it, for messages
  std::string base, sub;           // for LocalDataStorageFactory::init

  std::filesystem::path File(Kind kind) const { return absolute / Info(kind).file; }
  std::string Shown(Kind kind) const;  // "<folder>/user.dat", as spelled
};

// Throws a usage error for a folder the library cannot address (empty, "/", a backslash in it).
DataDir ParseDataDir(const std::string& arg);

// UTF-16 to UTF-8 and back, and one code point appended as UTF-8: the engine's, which the
// library uses too (each byte of ill-formed UTF-8 is a lone surrogate U+DC80..U+DCFF).
using cfb::AppendUtf8;
using cfb::Utf16ToUtf8;
using cfb::Utf8ToUtf16;
// An element name for people: UTF-8, with every lone surrogate escaped, \xE9 for the unit that
// the byte 0xE9 became and \uD800 for one that no narrow name gives.
std::string ShownName(std::u16string_view name);

// The entry name of an identifier, as the library cuts it: the text before the first '@'.
std::string EntryNameOf(const std::string& id);
// Why the library cannot use this entry name (empty, too long, a character the format refuses),
// or empty when it can.
std::string EntryNameProblem(const std::string& entry);

// True for bytes that are well-formed UTF-8 without control characters (tab and newline apart):
// safe to show on a terminal.
bool IsPrintableText(const Bytes& bytes);
// True when text holds a C1 control or a bidirectional control (U+202A-U+202E, U+2066-U+2069).
bool HasHiddenControl(std::string_view text);
// 'text' in single quotes, with control characters escaped: C0 controls and DEL as \xHH, C1
// and bidirectional controls as \uHHHH, ill-formed UTF-8 as its bytes \xHH.
std::string Quoted(std::string_view text);
// A line of text from elsewhere (the checker's problems, which may quote names from the file)
// with the same control characters escaped, unquoted.
std::string ShownLine(std::string_view text);
// The number of characters a terminal shows for UTF-8 text (code points; wide characters count
// once), and the text padded with spaces to width.
size_t DisplayWidth(std::string_view text);
std::string PadRight(const std::string& text, size_t width);
std::string PadLeft(const std::string& text, size_t width);
// "1 byte", "2176 bytes", "1.5 MiB (1572864 bytes)".
std::string SizeText(uint64_t bytes);

}  // namespace persist_cli

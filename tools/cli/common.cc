/*
 * Turns command-line words and the DIR argument into typed values, and names, text and byte counts
 * into strings for people. A bad record word or DIR ends in a CliError with the usage exit code,
 * while the entry-name check returns its complaint so that the caller picks the outcome. Escaping
 * works on UTF-16 units, where a byte of ill-formed UTF-8 stands out as a lone surrogate. Nothing
 * here opens a file or keeps changing state between calls.
 */
#include "common.h"

#include <cstdio>

#include "cfb/name.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

// Info returns references to these two, so they must keep static lifetime.
constexpr KindInfo kUserInfo{"user", "users", "user.dat", 2176};
constexpr KindInfo kGroupInfo{"group", "groups", "qun.dat", 3307};

}  // namespace

const KindInfo& Info(Kind kind) { return kind == Kind::kUser ? kUserInfo : kGroupInfo; }

Kind KindFromWord(const std::string& word) { return word == "group" || word == "groups" ? Kind::kGroup : Kind::kUser; }

// These words are both what RecordFromWord accepts and the stream names RecordOfStream matches, so
// renaming one changes the command line and the lookup in files together.
const char* RecordName(Record record) {
  switch (record) {
    case Record::kVersion: return "version";
    case Record::kVcard: return "vcard";
    case Record::kPhoto: return "photo";
  }
  return "?";
}

Record RecordFromWord(const std::string& word) {
  for (Record r : kRecords) {
    if (word == RecordName(r)) return r;
  }
  throw CliError(kExitUsage, "unknown record " + Quoted(word) + " (version, vcard or photo)");
}

std::optional<Record> RecordOfStream(std::u16string_view name) {
  for (Record r : kRecords) {
    if (cfb::CompareNames(name, Utf8ToUtf16(RecordName(r))) == 0) return r;
  }
  return std::nullopt;
}

std::string DataDir::Shown(Kind kind) const {
  // Avoids a double slash. ParseDataDir strips trailing slashes, but a DataDir filled in some
  // other way may still have one.
  if (!shown.empty() && shown.back() == '/') return shown + Info(kind).file;
  return shown + "/" + Info(kind).file;
}

DataDir ParseDataDir(const std::string& arg) {
  if (arg.empty()) throw CliError(kExitUsage, "DIR is empty");
  if (arg.find('\\') != std::string::npos) {
    throw CliError(kExitUsage, Quoted(arg) +
                                   ": the library reads every backslash in a path as a separator, "
                                   "so a folder name with one cannot be used");
  }
  // Made absolute first, so that "." run in /a/b becomes "/a/b/" and has a last component to split
  // off. Normalizing works on the text alone: "x/.." vanishes even where x is a symbolic link.
  fs::path p = fs::absolute(fs::path(arg)).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "/a/b/" names "/a/b"
  if (p.filename().empty() || p == p.root_path()) {
    throw CliError(kExitUsage, Quoted(arg) + ": DIR must be a folder inside another one");
  }
  // For "data/" run in /home/u: absolute is /home/u/data, base /home/u, sub "data" and shown
  // "data".
  DataDir dir;
  dir.absolute = p;
  dir.base = p.parent_path().string();
  dir.sub = p.filename().string();
  dir.shown = arg;
  while (dir.shown.size() > 1 && dir.shown.back() == '/') dir.shown.pop_back();
  return dir;
}

namespace {

// Text is read as the library reads narrow names (Utf8ToUtf16): each byte of an ill-formed
// sequence becomes a unit of its own, U+DC00 + byte, which no well-formed text gives.
bool IsEscapedByte(char16_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// C1 controls and the bidirectional embeddings, overrides and isolates: a terminal acts on them
// (or reorders the line) instead of showing them.
bool IsHiddenControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool HasHiddenControl(std::string_view text) {
  // Single units are enough, as the ranges tested all lie below U+10000. A stray byte 0x85 decodes
  // to U+DC85 and does not count, while a properly encoded U+0085 does.
  for (char16_t unit : Utf8ToUtf16(text)) {
    if (IsHiddenControl(unit)) return true;
  }
  return false;
}

std::string ShownName(std::u16string_view name) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    // Pairs are tested before lone surrogates, or both halves of a character such as D83D DE00
    // would be escaped separately.
    const bool pair =
        unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
    if (pair) {
      out += Utf16ToUtf8(name.substr(i, 2));
      ++i;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(unit - 0xDC00));
      out += buf;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(unit));
      out += buf;
    } else {
      AppendUtf8(&out, unit);
    }
  }
  return out;
}

// Without an '@' the whole identifier is the name. "a@b@c" gives "a", and "@b" gives an empty
// name, which EntryNameProblem reports.
std::string EntryNameOf(const std::string& id) { return id.substr(0, id.find('@')); }

std::string EntryNameProblem(const std::string& entry) {
  if (entry.empty()) return "the entry name (the identifier's text before '@') is empty";
  // Ill-formed UTF-8 is no fault: the library gives each of its bytes a unit of its own.
  const std::u16string wide = Utf8ToUtf16(entry);
  // Counted in UTF-16 units, not bytes: "é" is two bytes but one unit, and an emoji above U+FFFF
  // takes two units.
  if (wide.size() > cfb::kMaxNameUnits) {
    return "the entry name " + Quoted(entry) + " is " + std::to_string(wide.size()) +
           " UTF-16 units long; the format allows 31";
  }
  // A scan by bytes cannot hit the middle of a character, because UTF-8 multi-byte sequences hold
  // no ASCII bytes.
  for (char c : entry) {
    if (c == '/' || c == '\\' || c == ':' || c == '!') {
      return "the entry name " + Quoted(entry) + " holds '" + std::string(1, c) +
             "', which the format does not allow in a name";
    }
  }
  return std::string();
}

bool IsPrintableText(const Bytes& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool exact = false;
  // Ill-formed bytes become units from U+DC80 up, which the range test lets through; the exact
  // flag is what turns them away.
  for (char16_t unit : Utf8ToUtf16(text, &exact)) {
    if ((unit < 0x20 && unit != '\t' && unit != '\n') || (unit >= 0x7F && unit < 0xA0)) return false;
  }
  return exact;
}

namespace {

// Control characters escaped; in quotes, the quote and the backslash too.
std::string Escaped(std::string_view text, bool quoted) {
  std::string out;
  char buf[16];
  const std::u16string units = Utf8ToUtf16(text);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // The low half of a real pair can fall in this range too, but the last branch steps over it,
    // so a unit seen here is a stray byte.
    if (IsEscapedByte(unit)) {
      // A byte of an ill-formed sequence, in hex.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(unit - 0xDC00));
      out += buf;
    } else if (unit < 0x20 || unit == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(unit));
      out += buf;
    } else if (IsHiddenControl(unit)) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(unit));
      out += buf;
    } else if (quoted && (unit == '\'' || unit == '\\')) {
      // In quotes a backslash gets one in front, so text that literally holds \x07 can be told
      // from an escaped control character.
      out += '\\';
      out += static_cast<char>(unit);
    } else {
      // Well-formed text comes back as it was; a pair is one code point.
      const size_t n = unit >= 0xD800 && unit <= 0xDBFF ? 2 : 1;
      out += Utf16ToUtf8(std::u16string_view(units).substr(i, n));
      i += n - 1;
    }
  }
  return out;
}

}  // namespace

std::string Quoted(std::string_view text) { return "'" + Escaped(text, true) + "'"; }

std::string ShownLine(std::string_view text) { return Escaped(text, false); }

size_t DisplayWidth(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9 and counts once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string PadRight(const std::string& text, size_t width) {
  const size_t w = DisplayWidth(text);
  // Text already at or over width comes back whole, never cut, so a long value pushes its line
  // out.
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
  const size_t w = DisplayWidth(text);
  return w >= width ? text : std::string(width - w, ' ') + text;
}

std::string SizeText(uint64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The second condition stops at the last unit, so 2^51 bytes read "2048.0 TiB" instead of
  // running off the table.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s (%llu bytes)", value, kUnits[unit], static_cast<unsigned long long>(bytes));
  return buf;
}

}  // namespace persist_cli

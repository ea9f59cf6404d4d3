// The input format of fuzz_mutate, shared with the seed-corpus generator.
//
//   input    := script-length (2 bytes, little-endian) script image
//   script   := settings op*            (a script-length past the input's end takes all of it)
//   settings := one byte of kSetting* bits
//   op       := opcode (one byte, taken modulo kNumOps) and its argument bytes; missing bytes read 0
//   image    := the file's bytes; none: a file created by the engine
//
// Arguments, by operation (name = one byte: below kChildNames an index into Alphabet(), modulo
// its size; from kChildNames on, the (byte - kChildNames)-th child of the current storage, modulo
// their number):
//   kCd name | kUp | kCreateStorage name | kCreateStream name | kDestroy name
//   kWrite name offset length seed(2) | kSetSize name size | kRead name offset length
//   kList | kCommit | kRevert | kReopen
//   kHold slot name | kUseHeld slot action [arguments of the action]
//   kSetMeta kind value... | kFault call how
// Offsets, lengths and sizes are classes (one byte, sometimes followed by a value); see
// fuzz_mutate.cc for the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz::script {

enum class Op : uint8_t {
  kCd,
  kUp,
  kCreateStorage,
  kCreateStream,
  kDestroy,
  kWrite,
  kSetSize,
  kRead,
  kList,
  kCommit,
  kRevert,
  kReopen,
  kHold,
  kUseHeld,
  kSetMeta,
  kFault,
};
inline constexpr uint8_t kNumOps = 16;
inline constexpr uint8_t kChildNames = 128;

inline constexpr uint8_t kSettingVersion4 = 1;    // a created file has 4096-byte sectors
inline constexpr uint8_t kSettingDurable = 2;     // Options::durable
inline constexpr uint8_t kSettingSmallCache = 4;  // the smallest sector cache
inline constexpr uint8_t kSettingIdentity = 8;    // files with an identity: reopens reuse hints

// Names the script picks from: letter-case variants (ASCII, Latin-1, Greek with its final sigma,
// the dotless i), a surrogate pair, the names the seed files use, the longest valid name, and
// invalid ones (too long, empty, with a forbidden character).
inline const std::vector<std::u16string>& Alphabet() {
  static const std::vector<std::u16string> names = {u"a",
                                                    u"A",
                                                    u"b",
                                                    u"B",
                                                    u"aa",
                                                    u"ab",
                                                    u"\u00E9",
                                                    u"\u00C9",
                                                    u"\u03C3",
                                                    u"\u03A3",
                                                    u"\u03C2",
                                                    u"\u00DF",
                                                    u"\u0131",
                                                    u"I",
                                                    u"i",
                                                    u"\U0001F600",
                                                    u"vcard",
                                                    u"photo",
                                                    u"contacts",
                                                    u"big",
                                                    u"nested",
                                                    u"x",
                                                    u"\u0001CompObj",
                                                    u"\u0005SummaryInformation",
                                                    std::u16string(31, u'n'),
                                                    std::u16string(32, u'n'),
                                                    u"",
                                                    u"a/b",
                                                    u"a!b",
                                                    u"c:d",
                                                    u"e\\f"};
  return names;
}

struct Split {
  const uint8_t* script = nullptr;
  size_t script_size = 0;
  const uint8_t* image = nullptr;
  size_t image_size = 0;
};

inline Split SplitInput(const uint8_t* data, size_t size) {
  Split s;
  if (size < 2) return s;
  size_t n = static_cast<size_t>(data[0] | data[1] << 8);
  if (n > size - 2) n = size - 2;
  s.script = data + 2;
  s.script_size = n;
  s.image = data + 2 + n;
  s.image_size = size - 2 - n;
  return s;
}

// Builds an input: the settings, then operations, then the image.
class ScriptBuilder {
 public:
  explicit ScriptBuilder(uint8_t settings) { bytes_.push_back(settings); }
  ScriptBuilder& Add(Op op, std::initializer_list<uint8_t> args = {}) {
    bytes_.push_back(static_cast<uint8_t>(op));
    bytes_.insert(bytes_.end(), args.begin(), args.end());
    return *this;
  }
  std::vector<uint8_t> Input(const std::vector<uint8_t>& image) const {
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(bytes_.size()));
    out.push_back(static_cast<uint8_t>(bytes_.size() >> 8));
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    out.insert(out.end(), image.begin(), image.end());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace fuzz::script

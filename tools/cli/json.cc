/*
 * Turns a Json tree into indented text and text back into a tree. Writing goes from Dump through
 * DumpTo, which calls itself for nested values and leaves strings to AppendQuoted. Reading goes
 * from Json::Parse to a Parser, whose methods share one position in the text, move it forward as
 * they accept input, and return false up the whole chain at the first fault. AppendQuoted and
 * Parser::String must agree on the escapes, since together they carry bytes that are not valid
 * UTF-8 through a file and back.
 */
#include "json.h"

#include "common.h"

#include <cstdio>
#include <unordered_set>

namespace persist_cli {

// A replaced member keeps its place in the order. The reference returned may dangle once another
// member is added, because object_ is a vector and can move its elements.
Json& Json::set(const std::string& key, Json value) {
  for (auto& [name, member] : object_) {
    if (name == key) {
      member = std::move(value);
      return member;
    }
  }
  object_.emplace_back(key, std::move(value));
  return object_.back().second;
}

// A linear pass over the members. The pointer points into object_, so it is good only until the
// object changes or goes away.
const Json* Json::find(std::string_view key) const {
  for (const auto& [name, member] : object_) {
    if (name == key) return &member;
  }
  return nullptr;
}

namespace {

// Text is UTF-8; a byte of an ill-formed sequence (an identifier's, say) is written as the lone
// surrogate escape \udcXX that the library's conversion gives it, and read back as that byte.
void AppendQuoted(std::string* out, const std::string& s) {
  out->push_back('"');
  const std::u16string units = cfb::Utf8ToUtf16(s);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    // Joins a surrogate pair into one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600. It counts on the conversion putting a low surrogate after each high one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      AppendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
      continue;
    }
    if (c >= 0xDC80 && c <= 0xDCFF) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      *out += buf;
      continue;
    }
    if (c >= 0x80) {
      AppendUtf8(out, c);
      continue;
    }
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          *out += buf;
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

}  // namespace

// Writes no indentation before the value itself, since the caller has already written it or a key
// on that line. At indent 1 the members get four spaces and the closing bracket two.
void Json::DumpTo(std::string* out, int indent) const {
  const std::string pad(static_cast<size_t>(indent) * 2, ' ');
  const std::string inner(static_cast<size_t>(indent + 1) * 2, ' ');
  switch (type_) {
    case Type::kNull: *out += "null"; break;
    case Type::kBool: *out += bool_ ? "true" : "false"; break;
    case Type::kNumber: *out += std::to_string(number_); break;
    case Type::kString: AppendQuoted(out, string_); break;
    case Type::kArray:
      if (array_.empty()) {
        *out += "[]";
        break;
      }
      *out += "[\n";
      for (size_t i = 0; i < array_.size(); ++i) {
        *out += inner;
        array_[i].DumpTo(out, indent + 1);
        *out += i + 1 < array_.size() ? ",\n" : "\n";
      }
      *out += pad + "]";
      break;
    case Type::kObject:
      if (object_.empty()) {
        *out += "{}";
        break;
      }
      *out += "{\n";
      for (size_t i = 0; i < object_.size(); ++i) {
        *out += inner;
        AppendQuoted(out, object_[i].first);
        *out += ": ";
        object_[i].second.DumpTo(out, indent + 1);
        *out += i + 1 < object_.size() ? ",\n" : "\n";
      }
      *out += pad + "}";
      break;
  }
}

std::string Json::Dump() const {
  std::string out;
  DumpTo(&out, 0);
  out += "\n";
  return out;
}

namespace {

// Recursive descent over the whole text; the first fault stops it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // On false, out may already hold part of the document, so it is to be used only after true.
  bool Document(Json* out, std::string* error) {
    SkipSpace();
    if (!Value(out, 0)) {
      *error = error_;
      return false;
    }
    SkipSpace();
    if (pos_ != text_.size()) {
      Fail("text after the end of the document");
      *error = error_;
      return false;
    }
    return true;
  }

 private:
  // Bounds the recursion, and so the stack that nested input can take. The outermost value is at
  // depth 0, so 65 arrays inside one another pass and a 66th is refused.
  static constexpr int kMaxDepth = 64;

  // Works out the line and column only when something fails, by counting again from the start up
  // to pos_. Columns count bytes, so a two-byte UTF-8 character moves the column by two. It
  // returns false so that callers can return its result directly.
  bool Fail(const std::string& what) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
    return false;
  }

  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    // Only the word's own length is compared. In "truex" the x is left over and is refused by
    // whatever reads next.
    if (text_.substr(pos_, word.size()) != word) return Fail("unknown word");
    pos_ += word.size();
    return true;
  }

  bool Value(Json* out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (pos_ >= text_.size()) return Fail("unexpected end of text");
    const char c = text_[pos_];
    if (c == '{') return ObjectValue(out, depth);
    if (c == '[') return ArrayValue(out, depth);
    if (c == '"') {
      std::string s;
      if (!String(&s)) return false;
      *out = Json(std::move(s));
      return true;
    }
    if (c == 't') {
      *out = Json(true);
      return Literal("true");
    }
    if (c == 'f') {
      *out = Json(false);
      return Literal("false");
    }
    if (c == 'n') {
      *out = Json();
      return Literal("null");
    }
    if (c >= '0' && c <= '9') return Number(out);
    if (c == '-') return Fail("negative numbers are not expected here");
    return Fail(std::string("unexpected character '") + c + "'");
  }

  bool Number(Json* out) {
    // A lone 0 passes; 01 is refused.
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
      return Fail("a number may not start with 0");
    }
    uint64_t n = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, as n * 10 + digit could wrap around. With n at
      // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
      // limit to 1844674407370955160 and is refused.
      if (n > (UINT64_MAX - digit) / 10) return Fail("number too large");
      n = n * 10 + digit;
      ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return Fail("only whole numbers are expected here");
    }
    *out = Json(n);
    return true;
  }

  bool Hex4(uint32_t* unit) {
    if (pos_ + 4 > text_.size()) return Fail("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return Fail("bad hex digit in \\u escape");
      }
    }
    *unit = v;
    return true;
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. Bytes from 0x80 up are
  // copied as they are, with no check that they form valid UTF-8.
  bool String(std::string* out) {
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ >= text_.size()) return Fail("unterminated string");
      // Unsigned, because where char is signed a byte from 0x80 up would be negative and be
      // refused below as a control character.
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) return Fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(&unit)) return false;
          if (unit >= 0xDC80 && unit <= 0xDCFF) {  // a byte of ill-formed UTF-8 (see AppendQuoted)
            out->push_back(static_cast<char>(unit - 0xDC00));
            break;
          }
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("lone low surrogate in \\u escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return Fail("lone high surrogate in \\u escape");
            pos_ += 2;
            if (!Hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate in \\u escape");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, static_cast<char32_t>(unit));
          break;
        }
        default: return Fail(std::string("unknown escape \\") + e);
      }
    }
  }

  bool ArrayValue(Json* out, int depth) {
    ++pos_;
    *out = Json::MakeArray();
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    // Each turn needs a value, so the comma in [1,] leads to a fault at the bracket.
    while (true) {
      Json item;
      SkipSpace();
      if (!Value(&item, depth + 1)) return false;
      out->push(std::move(item));
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unterminated array");
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return Fail("expected ',' or ']'");
      ++pos_;
    }
  }

  bool ObjectValue(Json* out, int depth) {
    ++pos_;
    *out = Json::MakeObject();
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // The keys met so far, to find one given twice without a pass over the members per key.
    std::unordered_set<std::string> keys;
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("expected a key in quotes");
      std::string key;
      if (!String(&key)) return false;
      if (!keys.insert(key).second) return Fail("key \"" + key + "\" appears twice");
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      SkipSpace();
      Json value;
      if (!Value(&value, depth + 1)) return false;
      out->append(std::move(key), std::move(value));
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unterminated object");
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return Fail("expected ',' or '}'");
      ++pos_;
    }
  }

  std::string_view text_;
  // Stays at or below text_.size(); substr would throw beyond it.
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

bool Json::Parse(std::string_view text, Json* out, std::string* error) { return Parser(text).Document(out, error); }

}  // namespace persist_cli

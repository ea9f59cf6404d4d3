// A small JSON reader for test fixtures and tool output. Strings come back as UTF-16, the
// format's own name encoding: raw UTF-8 and \u escapes (surrogate pairs included) both decode to
// the same units. Numbers keep their text, so 64-bit integers survive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfb/name.h"

namespace cfb::testing_support {

// Parses JSON text into a tree of Json values by recursive descent and offers lookups that
// tolerate missing keys. ParseJson runs a JsonParser over the text: Value looks at the next
// character and hands over to Object, Array, String or Literal, which move the shared position
// pos_ forward and fill the node they were given. A failure travels back as false through the
// levels, with the first message kept in error_ and the position where parsing stopped. The tree
// owns copies of its text and may outlive the input, while the parser holds just a view.
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  // Declared here and defined below, because a Member holds a Json by value and so needs the
  // complete type; for the same reason the lookups that read its fields are defined after it.
  struct Member;

  Type type = Type::kNull;
  bool boolean = false;
  std::string number;  // the literal text
  std::u16string str;
  std::vector<Json> items;      // kArray
  std::vector<Member> members;  // kObject, in file order

  // The member of that name, or a null value.
  const Json& operator[](std::string_view key) const;
  bool has(std::string_view key) const;
  // Reads the leading digits of the literal and stops at the first other character: 12.5 gives 12,
  // while -5 or a value that is not a number gives 0. Values past 64 bits wrap.
  uint64_t u64() const {
    uint64_t v = 0;
    for (char c : number) {
      if (c < '0' || c > '9') break;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  }
  std::string utf8() const;
};

struct Json::Member {
  std::string key;  // UTF-8
  Json value;
};

// Searches in file order, so the first of two equal keys wins. A value that is not an object has
// no members and also yields the shared null, which lets a chain such as j["a"]["b"] run through a
// missing key.
inline const Json& Json::operator[](std::string_view key) const {
  static const Json kNull;
  for (const Member& m : members) {
    if (m.key == key) return m.value;
  }
  return kNull;
}

inline bool Json::has(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return true;
  }
  return false;
}

// UTF-16 to UTF-8, as the library converts names.
inline std::string ToUtf8(std::u16string_view s) { return Utf16ToUtf8(s); }

inline std::string Json::utf8() const { return ToUtf8(str); }

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  // Needs a new parser and a fresh *out: pos_ is not rewound, and members, items and strings are
  // appended to what the node holds. After a failure *out may be partly filled.
  bool Parse(Json* out, std::string* error) {
    if (!Value(out, 0)) {
      *error = error_ + " at byte " + std::to_string(pos_);
      return false;
    }
    Space();
    if (pos_ != s_.size()) {
      *error = "trailing text at byte " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  bool Fail(const char* what) {
    // The first message is the most exact one: a bad escape inside a key keeps its own text,
    // though Object then calls Fail as well.
    if (error_.empty()) error_ = what;
    return false;
  }
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail("bad literal");
    pos_ += word.size();
    return true;
  }

  bool Value(Json* out, int depth) {
    // Bounds the recursion, since Object and Array pass depth + 1: the outermost value has depth
    // 0, and a value at depth 65 is refused.
    if (depth > 64) return Fail("nested too deep");
    Space();
    if (pos_ >= s_.size()) return Fail("unexpected end");
    char c = s_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out->type = Json::Type::kString;
      return String(&out->str);
    }
    if (c == 't' || c == 'f') {
      out->type = Json::Type::kBool;
      out->boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->type = Json::Type::kNull;
      return Literal("null");
    }
    size_t start = pos_;
    while (pos_ < s_.size() && (std::string_view("+-.eE").find(s_[pos_]) != std::string_view::npos ||
                                (s_[pos_] >= '0' && s_[pos_] <= '9'))) {
      ++pos_;
    }
    if (pos_ == start) return Fail("unexpected character");
    out->type = Json::Type::kNumber;
    out->number = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool Object(Json* out, int depth) {
    out->type = Json::Type::kObject;
    ++pos_;  // {
    Space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      Space();
      std::u16string key;
      // After a comma this demands another key, so {"a":1,} fails here.
      if (pos_ >= s_.size() || s_[pos_] != '"' || !String(&key)) return Fail("expected a key");
      Space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      Json value;
      if (!Value(&value, depth + 1)) return false;
      out->members.push_back(Json::Member{ToUtf8(key), std::move(value)});
      Space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool Array(Json* out, int depth) {
    out->type = Json::Type::kArray;
    ++pos_;  // [
    Space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json value;
      if (!Value(&value, depth + 1)) return false;
      out->items.push_back(std::move(value));
      Space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool Hex4(uint32_t* v) {
    if (pos_ + 4 > s_.size()) return Fail("short \\u escape");
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("bad \\u escape");
      }
      *v = *v << 4 | d;
    }
    return true;
  }

  bool String(std::u16string* out) {
    ++pos_;  // "
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // A backslash as the last byte leaves the loop and ends as an unterminated string.
        if (++pos_ >= s_.size()) break;
        char e = s_[pos_++];
        switch (e) {
          case '"': *out += u'"'; break;
          case '\\': *out += u'\\'; break;
          case '/': *out += u'/'; break;
          case 'b': *out += u'\b'; break;
          case 'f': *out += u'\f'; break;
          case 'n': *out += u'\n'; break;
          case 'r': *out += u'\r'; break;
          case 't': *out += u'\t'; break;
          case 'u': {
            uint32_t unit = 0;
            if (!Hex4(&unit)) return false;
            *out += static_cast<char16_t>(unit);  // surrogates pass through as units
            break;
          }
          default: return Fail("bad escape");
        }
        continue;
      }
      // Raw UTF-8, up to the next quote or escape, as the library converts names.
      const size_t end = std::min(s_.find_first_of("\"\\", pos_), s_.size());
      // The run up to end holds at least one byte, as c is neither quote nor backslash, so the
      // loop advances. Those two bytes cannot occur inside a multi-byte UTF-8 character, hence no
      // character is cut.
      bool exact = false;
      *out += Utf8ToUtf16(s_.substr(pos_, end - pos_), &exact);
      if (!exact) return Fail("bad UTF-8");
      pos_ = end;
    }
    return Fail("unterminated string");
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

inline bool ParseJson(std::string_view text, Json* out, std::string* error) {
  return JsonParser(text).Parse(out, error);
}

}  // namespace cfb::testing_support

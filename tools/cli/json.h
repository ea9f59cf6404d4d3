// A small JSON value with a writer and a strict parser: enough for `ls --json` and the export
// manifest. Objects keep their keys in insertion order; numbers are kept as whole numbers only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace persist_cli {

class Json {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : type_(Type::kBool), bool_(b) {}
  Json(uint64_t n) : type_(Type::kNumber), number_(n) {}
  Json(int n) : Json(static_cast<uint64_t>(n)) {}  // n >= 0
  Json(std::string s) : type_(Type::kString), string_(std::move(s)) {}
  Json(const char* s) : type_(Type::kString), string_(s) {}
  static Json MakeArray() { return Json(Type::kArray); }
  static Json MakeObject() { return Json(Type::kObject); }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool as_bool() const { return bool_; }
  uint64_t as_number() const { return number_; }
  const std::string& as_string() const { return string_; }
  const Array& items() const { return array_; }
  const Object& members() const { return object_; }

  // Arrays: appends. Objects: sets key (replacing an existing one) and returns the value.
  void push(Json value) { array_.push_back(std::move(value)); }
  Json& set(const std::string& key, Json value);
  // Objects: appends a member whose key the caller knows to be new, without looking for it.
  void append(std::string key, Json value) { object_.emplace_back(std::move(key), std::move(value)); }
  // The member of that name, or null when there is none (or this is not an object).
  const Json* find(std::string_view key) const;

  // Two-space indented text with a final newline; non-ASCII characters pass through as UTF-8.
  std::string Dump() const;

  // Parses a whole document. Numbers must be non-negative integers below 2^64 (all the tool
  // writes); anything else is refused with a message giving the line and column.
  static bool Parse(std::string_view text, Json* out, std::string* error);

 private:
  explicit Json(Type t) : type_(t) {}
  void DumpTo(std::string* out, int indent) const;

  Type type_ = Type::kNull;
  bool bool_ = false;
  uint64_t number_ = 0;
  std::string string_;
  Array array_;
  Object object_;
};

}  // namespace persist_cli

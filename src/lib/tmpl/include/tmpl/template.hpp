#pragma once
// The reference platform's HTML template language with contextual auto-escaping.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tmpl {

// Text that the data marks as safe for one kind of context.
enum class Trust { HTML, HTMLAttr, URL, JS, JSStr, CSS, Srcset };
struct Trusted {
  Trust kind;
  std::string text;
  friend bool operator==(const Trusted&, const Trusted&) = default;
};

class Value;
using List = std::vector<Value>;

// Data under string keys, visited in key order by range and printing. The fields sit in
// one vector sorted by key: a page's data holds a handful of them and is made for every
// page, so one allocation and a short search cost less than a tree node per field.
class Map {
 public:
  using Field = std::pair<std::string, Value>;
  using const_iterator = std::vector<Field>::const_iterator;

  Map() = default;
  // A key given more than once keeps its first value.
  Map(std::initializer_list<Field> fields);

  // Sets the key's value, the key's place kept in order.
  void insert_or_assign(std::string key, Value value);
  void reserve(std::size_t fields);

  const_iterator find(std::string_view key) const;
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;

 private:
  std::vector<Field> fields_;
};

class Value {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Trusted, List, Map>;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Trusted t) : v_(std::move(t)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// Defined here, where the fields' type is complete.
inline void Map::reserve(std::size_t fields) { fields_.reserve(fields); }
inline Map::const_iterator Map::begin() const { return fields_.begin(); }
inline Map::const_iterator Map::end() const { return fields_.end(); }
inline std::size_t Map::size() const { return fields_.size(); }
inline bool Map::empty() const { return fields_.empty(); }

// A parsed set of named templates.
class Set {
 public:
  // Parses text into a new set whose main template is mainName; the text outside
  // any define is that template's body. fileName appears in error messages.
  static base::Result<Set> parse(std::string_view mainName, std::string_view text, std::string_view fileName = {});
  // Reads and parses a file (errors name the file).
  static base::Result<Set> parseFile(std::string_view mainName, const std::string& path);

  bool defines(std::string_view name) const;
  // Escapes the named template and those it calls, as its first execution would
  // otherwise do, and gives the outcome that every execution of it will give
  // before running anything. A set escaped before threads share it is only read.
  base::Result<void> escape(std::string_view name) const;
  // Escapes (on first use) and runs the named template, appending to out. On an
  // error, out holds what was written before it.
  base::Result<void> execute(std::string_view name, const Value& data, std::string& out) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tmpl

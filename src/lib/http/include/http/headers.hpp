#pragma once
// Header fields in the order they were added, names compared without regard
// to case. Unlike Beast's fields it holds a field of any size, so a request
// head that fits the header limit always fits here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a field, after any of the same name.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of this name with one, at the end.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  bool has(std::string_view name) const { return findFirst(name) != nullptr; }
  // The first value of name, or empty text.
  std::string_view get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  const Field* findFirst(std::string_view name) const;

  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace http

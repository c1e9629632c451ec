#pragma once
// Form values: each name with its values in submission order; names are kept in
// the order of their first appearance.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace http {

class FormValues {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  void add(std::string name, std::string value);
  // Appends other's values after this one's, name by name.
  void merge(const FormValues& other);

  const std::vector<std::string>* find(std::string_view name) const;
  // The first value of name, or empty text when it has none.
  std::string_view first(std::string_view name) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  std::map<std::string, std::vector<std::string>> toMap() const;

 private:
  std::vector<Entry> entries_;
};

// Parses application/x-www-form-urlencoded text ("a=1&b=2") the way the reference
// platform's query parser does: "+" is a space, every pair is kept that decodes;
// the first bad pair's error is returned (e.g. invalid URL escape "%zz").
// Pairs that parsed are still in values.
struct ParsedQuery {
  FormValues values;
  std::optional<base::Error> error;
};
ParsedQuery parseQuery(std::string_view text);

}  // namespace http

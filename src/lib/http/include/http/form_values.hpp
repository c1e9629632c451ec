#pragma once
// Form values: each name with its values in submission order; names are kept in
// the order of their first appearance. Adding or finding a name costs the same
// however many names there are, whatever names a client chooses.

#include <cstdint>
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
  // An open-addressing index of entries_ under a keyed hash of the names. A slot keeps
  // part of its name's hash, so that probing reads no name but the one that matches.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position = 0;  // 0: empty; else 1 + the entry's index
  };
  struct Probe {
    std::size_t slot;
    std::uint32_t tag;
  };

  // The slot holding name, or the empty slot where it belongs.
  Probe probe(std::string_view name) const;
  // Makes room for one more name.
  void reserveOne();
  void placeNew(const Probe& at, Entry entry);

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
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

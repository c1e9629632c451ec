/*
 * Keeps header fields in a plain list in the order they were added, repeated names included.
 * Lookups scan the list and compare names without regard to ASCII case, so the spelling given to
 * add is preserved.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test also keeps std::equal from reading past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string_view name, std::string_view value) {
  // A head rarely holds more fields: room for them at the first spares the moves of
  // every field at each doubling.
  constexpr std::size_t kUsualFields = 8;
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.push_back({std::string(name), std::string(value)});
}

// Removes every field of that name first, so one remains, placed at the end rather than where the
// old one stood.
void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

// The pointer holds only until the list is next changed.
const Headers::Field* Headers::findFirst(std::string_view name) const {
  auto it = std::ranges::find_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
  return it == fields_.end() ? nullptr : &*it;
}

// An absent field and one with an empty value both give empty text; findFirst tells them apart.
std::string_view Headers::get(std::string_view name) const {
  const Field* field = findFirst(name);
  return field ? std::string_view(field->value) : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (equalsIgnoreCase(f.name, name)) out.emplace_back(f.value);
  return out;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); }));
}

}  // namespace http

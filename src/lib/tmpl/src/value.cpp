#include <algorithm>

#include "tmpl/template.hpp"

namespace tmpl {

namespace {

bool keyBefore(const Map::Field& field, std::string_view key) { return field.first < key; }

}  // namespace

Map::Map(std::initializer_list<Field> fields) : fields_(fields) {
  std::ranges::stable_sort(fields_, {}, &Field::first);
  const auto repeated = std::ranges::unique(fields_, {}, &Field::first);
  fields_.erase(repeated.begin(), repeated.end());
}

void Map::insert_or_assign(std::string key, Value value) {
  const auto at = std::lower_bound(fields_.begin(), fields_.end(), key, keyBefore);
  if (at != fields_.end() && at->first == key)
    at->second = std::move(value);
  else
    fields_.emplace(at, std::move(key), std::move(value));
}

Map::const_iterator Map::find(std::string_view key) const {
  const auto at = std::lower_bound(fields_.begin(), fields_.end(), key, keyBefore);
  return at != fields_.end() && at->first == key ? at : fields_.end();
}

}  // namespace tmpl

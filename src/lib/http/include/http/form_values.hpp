#pragma once
// Form values: each name with its values in submission order; names are kept in
// the order of their first appearance. Adding or finding a name costs the same
// however many names there are, whatever names a client chooses.
//
// What a form holds costs little beside the text it came from: url-encoded text is
// kept as it came (viewed or shared), and only each name and its first value are
// decoded; the other values are decoded from the text when asked for. So a body of
// a million repeated names costs one name, not a million strings.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace http {

struct ParsedQuery;

class FormValues {
 public:
  // The values of one name, in order. Valid while the form is unchanged.
  class Values {
   public:
    bool empty() const { return size() == 0; }
    std::size_t size() const;
    std::string_view front() const;  // the first value
    std::vector<std::string> all() const;

   private:
    friend class FormValues;
    Values(const FormValues& form, std::uint32_t field) : form_(&form), field_(field) {}
    const FormValues* form_;
    std::uint32_t field_;
  };

  using Entry = std::pair<std::string_view, Values>;

  // Names in order of first appearance, each with its values.
  class iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;
    struct pointer {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };

    iterator() = default;
    Entry operator*() const { return form_->entry(field_); }
    pointer operator->() const { return {**this}; }
    iterator& operator++() {
      ++field_;
      return *this;
    }
    iterator operator++(int) { return std::exchange(*this, std::next(*this)); }
    iterator& operator--() {
      --field_;
      return *this;
    }
    iterator operator--(int) { return std::exchange(*this, std::prev(*this)); }
    bool operator==(const iterator& other) const { return field_ == other.field_; }

   private:
    friend class FormValues;
    iterator(const FormValues& form, std::uint32_t field) : form_(&form), field_(field) {}
    const FormValues* form_ = nullptr;
    std::uint32_t field_ = 0;
  };

  void add(std::string_view name, std::string_view value);
  // Appends other's values after this one's, name by name.
  void merge(const FormValues& other);

  std::optional<Values> find(std::string_view name) const;
  // The first value of name, or empty text when it has none.
  std::string_view first(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  iterator begin() const { return {*this, 0}; }
  iterator end() const { return {*this, static_cast<std::uint32_t>(fields_.size())}; }

  std::map<std::string, std::vector<std::string>> toMap() const;

 private:
  friend ParsedQuery parseQuery(std::string_view text);
  friend ParsedQuery viewQuery(std::string_view text);

  // Bytes of bytes_.
  struct Text {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Field {
    Text name;
    Text first;
    std::uint32_t count = 0;
  };
  // A value given to add(), of fields_[field].
  struct Added {
    std::uint32_t field;
    Text value;
  };
  // Where the values came from, in order: url-encoded text, or a run of added_.
  struct Source {
    std::string_view encoded = {};                  // when not empty, this text's pairs
    std::shared_ptr<const std::string> owner = {};  // holds encoded, unless it is viewed
    std::uint32_t addedBegin = 0, addedEnd = 0;     // else these of added_
  };
  // An open-addressing index of fields_ under a keyed hash of the names. A slot keeps
  // part of its name's hash, so that probing reads no name but the one that matches.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position = 0;  // 0: empty; else 1 + the field's index
  };
  struct Probe {
    std::size_t slot;
    std::uint32_t tag;
  };

  std::string_view text(Text t) const { return std::string_view(bytes_).substr(t.at, t.size); }
  Text keep(std::string_view bytes);
  Entry entry(std::uint32_t field) const { return {text(fields_[field].name), Values(*this, field)}; }

  // The slot holding name, or the empty slot where it belongs.
  Probe probe(std::string_view name) const;
  // The index of name's field, made (with this first value) when new; count values more.
  std::uint32_t fieldFor(std::string_view name, std::string_view firstValue, std::uint32_t count);
  std::optional<std::uint32_t> fieldOf(std::string_view name) const;

  // Reads url-encoded text (viewed: it must outlive the form); the first bad pair's error.
  std::optional<base::Error> parse(std::string_view encoded, std::shared_ptr<const std::string> owner);
  // Each value of field (every field when none), in order, with its field.
  template <typename Each>
  void visit(std::optional<std::uint32_t> field, Each&& each) const;

  std::vector<Field> fields_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::string bytes_;        // names and first values, decoded, and added values
  std::vector<Added> added_;
  std::vector<Source> sources_;
};

// Parses application/x-www-form-urlencoded text ("a=1&b=2") the way the reference
// platform's query parser does: "+" is a space, every pair is kept that decodes;
// the first bad pair's error is returned (e.g. invalid URL escape "%zz").
// Pairs that parsed are still in values.
struct ParsedQuery {
  FormValues values;
  std::optional<base::Error> error;
};
// The values keep a copy of text.
ParsedQuery parseQuery(std::string_view text);
// The values view text, which must outlive them and stay unchanged.
ParsedQuery viewQuery(std::string_view text);

}  // namespace http

/*
 * Evaluates the builtins of a template: comparisons, indexing, slicing, length, negation and the
 * functions that make text. callBuiltin switches on the Func, and most comparisons and all
 * indexing first sort a value by which variant alternative it holds. Failures come back as an
 * error result carrying the message. A successful result is a Ref that either owns a fresh value
 * or points into an argument and keeps that argument's owner alive. Text builtins take plain
 * pointers instead and either return a string or append to one. Argument counts are mostly taken
 * on faith, so a caller has to respect the minimums given by funcInfo before calling.
 */
#include "functions.hpp"

#include <vector>

#include "base/percent.hpp"
#include "escape_fns.hpp"
#include "format.hpp"

namespace tmpl::detail {
namespace {

// Comparison classes. Invalid is nil, and Other takes in whatever has no ordering or equality
// here, such as lists and maps.
enum class Kind { Invalid, Bool, Int, Float, String, Other };

// Works on the position of the alternative inside the variant, as len does below, so reordering or
// inserting alternatives in Value changes the meaning of both switches. Positions 4 and 5 are the
// plain string and Trusted, which compare and index alike.
Kind basicKind(const Value& v) {
  switch (v.get().index()) {
    case 0: return Kind::Invalid;
    case 1: return Kind::Bool;
    case 2: return Kind::Int;
    case 3: return Kind::Float;
    case 4:
    case 5: return Kind::String;
    default: return Kind::Other;
  }
}

// Needs a value of Kind::String: for another kind the std::get throws. The reference points into v
// and is good only as long as v is.
const std::string& text(const Value& v) {
  if (auto s = std::get_if<std::string>(&v.get())) return *s;
  return std::get<Trusted>(v.get()).text;
}

std::unexpected<base::Error> badComparison() { return base::fail("incompatible types for comparison"); }
std::unexpected<base::Error> badComparisonType() { return base::fail("invalid type for comparison"); }

// True when the first argument equals at least one of the later ones, tried from left to right
// with an early exit. So eq 1 1 "a" is true without looking at "a", while eq 1 "a" 1 fails on the
// mismatch before it reaches the match.
base::Result<bool> eq(std::span<const Ref> args) {
  const Value& a = *args[0];
  if (args.size() < 2) return base::fail("missing argument for comparison");
  Kind k1 = basicKind(a);
  for (const Ref& r : args.subspan(1)) {
    const Value& b = *r;
    Kind k2 = basicKind(b);
    bool truth = false;
    if (k1 != k2) {
      // Nil against another kind is merely unequal, so the loop goes on. Two different kinds that
      // are both not nil end the whole comparison with an error.
      if (k1 != Kind::Invalid && k2 != Kind::Invalid) return badComparison();
    } else {
      switch (k1) {
        case Kind::Bool: truth = std::get<bool>(a.get()) == std::get<bool>(b.get()); break;
        case Kind::Int: truth = std::get<std::int64_t>(a.get()) == std::get<std::int64_t>(b.get()); break;
        case Kind::Float: truth = std::get<double>(a.get()) == std::get<double>(b.get()); break;
        case Kind::String: truth = text(a) == text(b); break;
        case Kind::Invalid: truth = true; break;
        // Reached only when both sides are Other, for example list against list. A list against a
        // string has already failed as incompatible, and a list against nil is just false.
        case Kind::Other: {
          const Value* shown[] = {&b};
          return base::fail("non-comparable type " + sprintf("%s", shown) + ": " + typeName(b));
        }
      }
    }
    if (truth) return true;
  }
  return false;
}

base::Result<bool> lt(const Value& a, const Value& b) {
  Kind k1 = basicKind(a), k2 = basicKind(b);
  // Nil, lists and maps have no order and are refused before the kinds are compared. Two booleans
  // get past both checks and are refused by the default case below.
  if (k1 == Kind::Invalid || k1 == Kind::Other || k2 == Kind::Invalid || k2 == Kind::Other) return badComparisonType();
  if (k1 != k2) return badComparison();
  switch (k1) {
    case Kind::Int: return std::get<std::int64_t>(a.get()) < std::get<std::int64_t>(b.get());
    case Kind::Float: return std::get<double>(a.get()) < std::get<double>(b.get());
    // Orders by byte value, so "Z" comes before "a" and a shorter string before a longer one that
    // it begins.
    case Kind::String: return text(a) < text(b);
    default: return badComparisonType();
  }
}

base::Result<Ref> boolRef(base::Result<bool> b) {
  if (!b) return std::unexpected(b.error());
  return ownRef(Value(*b));
}

// Lets x equal size, because slice needs that as an end bound; index must refuse it itself. For
// size 3, the values 0 to 3 pass and -1 and 4 fail. The sign is tested first, so the cast to
// unsigned sees no negative number.
base::Result<std::int64_t> indexArg(const Value& index, std::size_t size) {
  std::int64_t x = 0;
  if (auto i = std::get_if<std::int64_t>(&index.get()))
    x = *i;
  else if (std::holds_alternative<std::monostate>(index.get()))
    return base::fail("cannot index slice/array with nil");
  else
    return base::fail("cannot index slice/array with type " + typeName(index));
  if (x < 0 || static_cast<std::uint64_t>(x) > size) return base::fail("index out of range: " + std::to_string(x));
  return x;
}

// Each further argument goes one level deeper into the item found so far: {"a": [10, 20]} with "a"
// and 1 gives the list, then 20. With no index at all the first argument itself comes back.
base::Result<Ref> index(std::span<const Ref> args) {
  Ref item = args[0];
  if (std::holds_alternative<std::monostate>(item->get())) return base::fail("index of untyped nil");
  for (const Ref& idx : args.subspan(1)) {
    const Value& v = *item;
    if (std::holds_alternative<std::monostate>(v.get())) return base::fail("index of nil pointer");
    if (auto l = std::get_if<List>(&v.get())) {
      auto x = indexArg(*idx, l->size());
      if (!x) return std::unexpected(x.error());
      if (static_cast<std::size_t>(*x) == l->size()) return base::fail("reflect: slice index out of range");
      // The new Ref shares ownership with the old item, so replacing item does not free the
      // container that the element lives in.
      item = subRef(item, (*l)[static_cast<std::size_t>(*x)]);
    } else if (basicKind(v) == Kind::String) {
      const std::string& s = text(v);
      auto x = indexArg(*idx, s.size());
      if (!x) return std::unexpected(x.error());
      if (static_cast<std::size_t>(*x) == s.size()) return base::fail("reflect: string index out of range");
      // A string yields the byte as an integer. Going through unsigned char keeps it in 0 to 255
      // where char is signed: byte 0xC3 gives 195, not -61.
      item = ownRef(Value(static_cast<std::int64_t>(static_cast<unsigned char>(s[static_cast<std::size_t>(*x)]))));
    } else if (auto m = std::get_if<Map>(&v.get())) {
      const Value& key = *idx;
      if (std::holds_alternative<std::monostate>(key.get()))
        return base::fail("value is nil; should be of type string");
      // Only a plain string works as a key; a Trusted is refused, although it counts as a string
      // elsewhere.
      if (!std::holds_alternative<std::string>(key.get()))
        return base::fail("value has type " + typeName(key) + "; should be string");
      auto it = m->find(std::get<std::string>(key.get()));
      if (it == m->end()) {
        // A missing key is not an error but gives nil. A further index into that nil does fail, at
        // the check on top of the loop.
        item = ownRef(Value());
      } else {
        item = subRef(item, it->second);
      }
    } else {
      return base::fail("can't index item of type " + typeName(v));
    }
  }
  return item;
}

base::Result<Ref> slice(std::span<const Ref> args) {
  const Value& v = *args[0];
  if (std::holds_alternative<std::monostate>(v.get())) return base::fail("slice of untyped nil");
  auto idx = args.subspan(1);
  if (idx.size() > 3) return base::fail("too many slice indexes: " + std::to_string(idx.size()));
  std::size_t len = 0;
  bool isString = basicKind(v) == Kind::String;
  if (isString) {
    if (idx.size() == 3) return base::fail("cannot 3-index slice a string");
    len = text(v).size();
  } else if (auto l = std::get_if<List>(&v.get())) {
    len = l->size();
  } else {
    return base::fail("can't slice item of type " + typeName(v));
  }
  // Low bound, high bound and capacity, preset so that omitted indexes mean the whole value. For
  // "hello", the indexes 1 and 3 give {1, 3, 5} and so "el"; a lone 2 gives {2, 5, 5} and so
  // "llo".
  std::int64_t bounds[3] = {0, static_cast<std::int64_t>(len), static_cast<std::int64_t>(len)};
  for (std::size_t i = 0; i < idx.size(); ++i) {
    auto x = indexArg(*idx[i], len);
    if (!x) return std::unexpected(x.error());
    bounds[i] = *x;
  }
  if (bounds[0] > bounds[1])
    return base::fail("invalid slice index: " + std::to_string(bounds[0]) + " > " + std::to_string(bounds[1]));
  // The third index is only checked against the second and has no effect on the result.
  if (idx.size() == 3 && bounds[1] > bounds[2])
    return base::fail("invalid slice index: " + std::to_string(bounds[1]) + " > " + std::to_string(bounds[2]));
  auto from = static_cast<std::size_t>(bounds[0]), to = static_cast<std::size_t>(bounds[1]);
  // The cut is a plain string even when v holds a Trusted, so that type is not carried over to a
  // part.
  if (isString) return ownRef(Value(text(v).substr(from, to - from)));
  const List& l = std::get<List>(v.get());
  // Copies the elements into a new list, so the result does not depend on the argument's lifetime.
  return ownRef(
      Value(List(l.begin() + static_cast<std::ptrdiff_t>(from), l.begin() + static_cast<std::ptrdiff_t>(to))));
}

// Strings are measured in bytes, not characters. Nil gets its own message, and numbers and
// booleans end in the default case.
base::Result<Ref> len(const Value& v) {
  switch (v.get().index()) {
    case 0: return base::fail("reflect: call of reflect.Value.Type on zero Value");
    case 4:
    case 5: return ownRef(Value(static_cast<std::int64_t>(text(v).size())));
    case 6: return ownRef(Value(static_cast<std::int64_t>(std::get<List>(v.get()).size())));
    case 7: return ownRef(Value(static_cast<std::int64_t>(std::get<Map>(v.get()).size())));
    default: return base::fail("len of type " + typeName(v));
  }
}

}  // namespace

// The reference is to a static constant, so callers may keep it.
const FuncInfo& funcInfo(Func f) {
  static constexpr FuncInfo kFixed1{1, false, false};
  static constexpr FuncInfo kFixed2{2, false, false};
  static constexpr FuncInfo kAtLeast1{1, true, false};
  static constexpr FuncInfo kAny{0, true, true};
  static constexpr FuncInfo kFormat{1, true, true};
  switch (f) {
    case Func::Not:
    case Func::Len: return kFixed1;
    case Func::Lt:
    case Func::Le:
    case Func::Gt:
    case Func::Ge: return kFixed2;
    case Func::And:
    case Func::Or:
    case Func::Index:
    case Func::Slice:
    case Func::Eq:
    case Func::Ne:
    // Ne is variadic here although it takes exactly two arguments; callBuiltin checks that count
    // itself and words the error.
    case Func::Call: return kAtLeast1;
    case Func::Printf: return kFormat;
    default: return kAny;
  }
}

// Reads args[0], and for the ordering functions args[1], without checking the size.
base::Result<Ref> callBuiltin(Func f, std::span<const Ref> args) {
  switch (f) {
    case Func::Not: return ownRef(Value(!isTrue(*args[0])));
    case Func::Len: return len(*args[0]);
    case Func::Index: return index(args);
    case Func::Slice: return slice(args);
    case Func::Eq: return boolRef(eq(args));
    case Func::Ne: {
      if (args.size() != 2) return base::fail("wrong number of args for ne: want 2 got " + std::to_string(args.size()));
      auto r = eq(args);
      if (!r) return std::unexpected(r.error());
      return ownRef(Value(!*r));
    }
    case Func::Lt: return boolRef(lt(*args[0], *args[1]));
    case Func::Le:
    // Both are built from "less or equal", which is lt, or eq when lt says no; Gt is its negation.
    // For 3 and 2, lt and eq are both false, so Le gives false and Gt gives true.
    case Func::Gt: {
      auto less = lt(*args[0], *args[1]);
      if (!less) return std::unexpected(less.error());
      bool le = *less;
      if (!le) {
        auto e = eq(args);
        if (!e) return std::unexpected(e.error());
        le = *e;
      }
      return ownRef(Value(f == Func::Le ? le : !le));
    }
    case Func::Ge: {
      auto less = lt(*args[0], *args[1]);
      if (!less) return std::unexpected(less.error());
      return ownRef(Value(!*less));
    }
    // No value is callable here, so both paths fail and differ only in the message.
    case Func::Call: {
      if (std::holds_alternative<std::monostate>(args[0]->get())) return base::fail("call of nil");
      return base::fail("non-function of type " + typeName(*args[0]));
    }
    // The temporary Pointers lives until the end of this full expression, so the view it gives
    // stays valid throughout the call.
    default: return ownRef(Value(callTextBuiltin(f, Pointers(args))));
  }
}

// Functions without a case here go to runEscaper, so a new text builtin needs a case of its own.
void appendTextBuiltin(Func f, std::span<const Value* const> args, std::string& out) {
  switch (f) {
    case Func::Print: out += sprint(args); return;
    case Func::Println: out += sprintln(args); return;
    // The format has to be a plain string: for another alternative, Trusted included, std::get
    // throws.
    case Func::Printf: out += sprintf(std::get<std::string>(args[0]->get()), args.subspan(1)); return;
    case Func::Html: out += htmlEscapeString(evalArgs(args)); return;
    case Func::Js: out += jsEscapeString(evalArgs(args)); return;
    case Func::Urlquery: out += base::queryEscape(evalArgs(args)); return;
    case Func::EvalArgs: out += evalArgs(args); return;
    default: runEscaper(f, args, out);
  }
}

// Functions that already return a string are called directly. The rest are written into an empty
// string by appendTextBuiltin, which keeps their handling in one place.
std::string callTextBuiltin(Func f, std::span<const Value* const> args) {
  switch (f) {
    case Func::Print: return sprint(args);
    case Func::Println: return sprintln(args);
    case Func::Printf: return sprintf(std::get<std::string>(args[0]->get()), args.subspan(1));
    case Func::EvalArgs: return evalArgs(args);
    default: {
      std::string out;
      appendTextBuiltin(f, args, out);
      return out;
    }
  }
}

}  // namespace tmpl::detail

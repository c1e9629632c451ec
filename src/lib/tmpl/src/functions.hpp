#pragma once
// The built-in functions of the template language.

#include <memory>
#include <span>
#include <string>

#include "ast.hpp"
#include "base/error.hpp"
#include "fixed_vector.hpp"

namespace tmpl::detail {

// A value during execution: borrowed from the caller's data or owned by the
// reference; a null Ref means "no value" (the absent piped argument).
using Ref = std::shared_ptr<const Value>;
inline Ref borrowRef(const Value& v) { return Ref(Ref(), &v); }
inline Ref ownRef(Value v) { return std::make_shared<const Value>(std::move(v)); }
// A part of a value that lives as long as the whole.
inline Ref subRef(const Ref& whole, const Value& part) { return Ref(whole, &part); }

struct FuncInfo {
  std::size_t minArgs;
  bool variadic;
  bool nilArgs;  // whether a literal nil may be passed
};
const FuncInfo& funcInfo(Func f);

base::Result<Ref> callBuiltin(Func f, std::span<const Ref> args);
// The builtins whose result is always text and never an error: print, the
// escapers and their kin. Their text can go straight to the page.
constexpr bool yieldsText(Func f) {
  return f == Func::Print || f == Func::Println || f == Func::Printf || f == Func::Html || f == Func::Js ||
         f == Func::Urlquery || f >= Func::EvalArgs;
}
std::string callTextBuiltin(Func f, std::span<const Value* const> args);
// callTextBuiltin appending its text to out.
void appendTextBuiltin(Func f, std::span<const Value* const> args, std::string& out);
// The escapers the contextual escaper inserts.
constexpr bool isEscaper(Func f) { return f >= Func::EscHtml; }

// The values that references point at, as the functions on plain values take them.
class Pointers {
 public:
  explicit Pointers(std::span<const Ref> args) : p_(args.size()) {
    for (const Ref& r : args) p_.push_back(r.get());
  }
  operator std::span<const Value* const>() const { return p_.span(); }  // NOLINT(*-explicit-*): a view of itself

 private:
  FixedVector<const Value*, 4> p_;
};

}  // namespace tmpl::detail

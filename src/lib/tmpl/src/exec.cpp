/*
 * Runs a parsed template over a value and appends the resulting page to a string. Control starts
 * in executeTree, passes down the node tree through walk and its helpers, and drops into pipeline
 * evaluation wherever a node needs a value. Values travel as Refs, which may borrow from the
 * caller's data, so that data must outlive the run. Text functions can write straight to the page
 * instead of returning a value. Variables of nested template calls share one stack, which each
 * scope trims back when it ends normally. Errors unwind as an exception that executeTree turns
 * into a failed result.
 */
#include "exec.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <vector>

#include "escape_fns.hpp"
#include "fixed_vector.hpp"
#include "format.hpp"
#include "functions.hpp"

namespace tmpl::detail {
namespace {

// Thrown by Executor::fail and caught in executeTree, so the walking code needs no error returns
// of its own.
struct ExecFailure {
  std::string message;
};

// What a walked node tells its caller: Break and Continue pass up through lists and branches until
// a loop body's iteration takes them.
enum class Flow { Normal, Break, Continue };

// Where a call of a text builtin may put its text rather than make a shared
// value of it: on the page (setting *wrote), or in *held when only the
// pipeline's next command, itself a text builtin, reads it.
struct Sink {
  // With both pointers null the call returns an ordinary value; putText needs one of them set and
  // prefers this one.
  bool* wrote = nullptr;
  std::optional<Value>* held = nullptr;
};

// Reads args[0] unchecked, so a command must have at least one argument node.
bool callsTextBuiltin(const CommandNode& cmd) {
  const Node& first = *cmd.args[0];
  return first.type == NodeType::Identifier && yieldsText(static_cast<const IdentifierNode&>(first).func);
}

// The escaper a command calls on the piped value alone, as the escaper
// inserts them, or nullptr.
const IdentifierNode* bareEscaper(const CommandNode& cmd) {
  if (cmd.args.size() != 1 || cmd.args[0]->type != NodeType::Identifier) return nullptr;
  const auto& id = static_cast<const IdentifierNode&>(*cmd.args[0]);
  return isEscaper(id.func) ? &id : nullptr;
}

// Where the escapers that end a pipeline begin: the commands from there on
// take the piped value alone.
std::size_t escaperRun(const PipeNode& pipe) {
  // Counts back from the end but never below 1, because the first command has no piped value to
  // take. With escapers a and b, .X | a | b gives 1; a pipeline that ends in no escaper gives its
  // full size.
  std::size_t i = pipe.cmds.size();
  while (i > 1 && bareEscaper(*pipe.cmds[i - 1])) --i;
  return i;
}

// The pointer aims into the map. Null means the key is absent, while a key that holds nil still
// gives a pointer.
const Value* findField(const Map& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// A Ref to a nil value, which can be dereferenced. It differs from an empty Ref, which stands for
// no value at all, such as no piped argument.
Ref nilRef() {
  static const Value nil;
  return borrowRef(nil);
}

class Executor {
 public:
  Executor(const TreeMap& trees, const Tree& tree, std::string& out) : trees_(trees), tree_(&tree), out_(out) {}
  Executor(const Executor&) = delete;  // vars_ draws on varMemory_
  Executor& operator=(const Executor&) = delete;

  void run(const Value& data) {
    Ref dot = borrowRef(data);
    // Takes the room for all the inline variables in one step; a monotonic buffer does not reuse
    // what a growing vector gives up, so gradual growth would waste it.
    vars_.reserve(kInlineVars);
    vars_.push_back({"$", dot});
    walk(dot, *tree_->root);
  }

 private:
  struct Variable {
    std::string_view name;
    Ref value;
  };

  // The message is built from node_ and tree_ as they stand, so code must point node_ at the node
  // to blame before anything that can fail.
  [[noreturn]] void fail(const std::string& msg) {
    std::string context = node_ ? node_->str() : std::string();
    std::string location = node_ ? errorLocation(*tree_, *node_) : tree_->parseName;
    throw ExecFailure{"template: " + location + ": executing \"" + tree_->name + "\" at <" + context + ">: " + msg};
  }

  Flow walk(const Ref& dot, const Node& n);
  Flow walkList(const Ref& dot, const ListNode& l);
  Flow walkBranch(const Ref& dot, const BranchNode& n);
  Flow walkRange(const Ref& dot, const BranchNode& n);
  void walkTemplate(const Ref& dot, const TemplateNode& n);

  // Passing wrote allows the text to go straight to the page. If *wrote comes back true, the
  // returned Ref is empty and must not be dereferenced.
  Ref evalPipeline(const Ref& dot, const PipeNode& pipe, bool* wrote = nullptr);
  Ref evalCommand(const Ref& dot, const CommandNode& cmd, const Ref& final, Sink sink = {});
  Ref evalArg(const Ref& dot, const Node& n, bool nilAllowed);
  Ref evalFieldChain(const Ref& receiver, const Node& node, std::span<const std::string_view> idents, std::size_t from,
                     bool hasArgs);
  Ref evalField(const Ref& receiver, std::string_view name, bool hasArgs);
  Ref evalCall(const Ref& dot, const IdentifierNode& fn, const Node& cmd, std::span<Node* const> args, const Ref& final,
               Sink sink = {});
  Ref constant(const Node& n);
  Ref putText(Func f, std::span<const Value* const> args, Sink sink) {
    if (sink.wrote) {
      appendTextBuiltin(f, args, out_);
      *sink.wrote = true;
      return {};
    }
    // The new text is complete before emplace destroys the old one, so args may point at the value
    // already in held. The returned Ref borrows from held and lasts only until the next emplace.
    return borrowRef(sink.held->emplace(callTextBuiltin(f, args)));
  }
  void writeEscaped(const Ref& value, const PipeNode& pipe, std::size_t from);
  void notAFunction(std::span<Node* const> args, const Ref& final) {
    if (args.size() > 1 || final) fail("can't give argument to non-function " + args[0]->str());
  }

  // The running template's variables: those from frame_ on.
  Variable& findVar(std::string_view name) {
    // Searches from the newest variable down, so an inner declaration hides an outer one of the
    // same name. Stopping at frame_ keeps the caller's variables out of reach.
    for (std::size_t i = vars_.size(); i > frame_; --i)
      if (vars_[i - 1].name == name) return vars_[i - 1];
    fail("undefined variable: " + std::string(name));
  }
  Ref lookupVar(std::string_view name) { return findVar(name).value; }
  // Changes the variable where it was declared, so an assignment inside a block is still seen
  // after the block ends.
  void setVar(std::string_view name, Ref v) { findVar(name).value = std::move(v); }

  // Templates rarely hold more variables than this: their list then needs no
  // heap memory.
  static constexpr std::size_t kInlineVars = 8;

  const TreeMap& trees_;
  const Tree* tree_;
  std::string& out_;
  std::array<std::byte, kInlineVars * sizeof(Variable)> varBuffer_;
  // Must stay declared after the buffer and before vars_: members are destroyed in reverse order,
  // so the vector goes before the memory it uses.
  std::pmr::monotonic_buffer_resource varMemory_{varBuffer_.data(), varBuffer_.size()};
  std::pmr::vector<Variable> vars_{&varMemory_};
  // Index in vars_ of the running template's "$".
  std::size_t frame_ = 0;
  // The node being evaluated, kept only for error messages. Evaluating a child moves it, so
  // callers set it again afterwards.
  const Node* node_ = nullptr;
  int depth_ = 0;
  // The texts that escapers hand on to the next escaper of their pipeline,
  // kept for their memory from one action to the next.
  std::array<std::string, 2> scratch_;
};

Flow Executor::walk(const Ref& dot, const Node& n) {
  node_ = &n;
  switch (n.type) {
    case NodeType::Action: {
      const auto& a = static_cast<const ActionNode&>(n);
      // A pipeline that declares or assigns prints nothing. A variable it declares stays on the
      // stack until the enclosing branch, iteration or template call trims it.
      if (!a.pipe->decl.empty()) {
        evalPipeline(dot, *a.pipe);
        return Flow::Normal;
      }
      bool wrote = false;
      Ref v = evalPipeline(dot, *a.pipe, &wrote);
      if (!wrote) appendValue(out_, *v);
      return Flow::Normal;
    }
    case NodeType::Break: return Flow::Break;
    case NodeType::Continue: return Flow::Continue;
    case NodeType::If:
    case NodeType::With: return walkBranch(dot, static_cast<const BranchNode&>(n));
    case NodeType::Range: return walkRange(dot, static_cast<const BranchNode&>(n));
    case NodeType::List: return walkList(dot, static_cast<const ListNode&>(n));
    case NodeType::Template: walkTemplate(dot, static_cast<const TemplateNode&>(n)); return Flow::Normal;
    case NodeType::Text: out_ += static_cast<const TextNode&>(n).text; return Flow::Normal;
    default: return Flow::Normal;
  }
}

Flow Executor::walkList(const Ref& dot, const ListNode& l) {
  for (const Node* n : l.nodes) {
    Flow f = walk(dot, *n);
    // Skips the rest of the list and hands the break or continue on to the enclosing node.
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

Flow Executor::walkBranch(const Ref& dot, const BranchNode& n) {
  // Taken before the pipeline runs, so a variable declared in the condition is visible in both
  // branches and gone after them.
  std::size_t mark = vars_.size();
  Ref v = evalPipeline(dot, *n.pipe);
  Flow f = Flow::Normal;
  // Only a true with changes dot; its else list keeps the outer one.
  if (isTrue(*v))
    f = walkList(n.type == NodeType::With ? v : dot, *n.list);
  else if (n.elseList)
    f = walkList(dot, *n.elseList);
  vars_.resize(mark);
  return f;
}

Flow Executor::walkRange(const Ref& dot, const BranchNode& r) {
  node_ = &r;
  // Two marks are needed: outer lies below the loop's own variables and mark, taken after the
  // pipeline, lies just above them. With one variable on the stack, range $i, $e := .L gives outer
  // 1 and mark 3, so the index goes to slot 1 and the element to slot 2.
  std::size_t outer = vars_.size();
  Ref val = evalPipeline(dot, *r.pipe);
  std::size_t mark = vars_.size();
  const PipeNode& pipe = *r.pipe;
  // Returns false when the loop is to stop.
  auto oneIteration = [&](const Ref& index, const Ref& elem) {
    if (!pipe.decl.empty()) {
      // Assignment pushes nothing, so the named variables are set wherever they live. With one
      // name it receives the element, with two the first receives the index.
      if (pipe.isAssign)
        setVar(pipe.decl[0]->idents[0], pipe.decl.size() > 1 ? index : elem);
      else
        vars_[mark - 1].value = elem;
    }
    if (pipe.decl.size() > 1) {
      if (pipe.isAssign)
        setVar(pipe.decl[1]->idents[0], elem);
      else
        vars_[mark - 2].value = index;
    }
    Flow f = walkList(elem, *r.list);
    // Drops what the body declared but keeps the loop's own variables for the next round.
    vars_.resize(mark);
    return f != Flow::Break;
  };
  bool iterated = false;
  const Value& v = *val;
  // Elements are passed as sub-refs of val, while indexes and map keys are made as fresh values.
  if (const auto* l = std::get_if<List>(&v.get())) {
    for (std::size_t i = 0; i < l->size(); ++i) {
      iterated = true;
      if (!oneIteration(ownRef(Value(static_cast<std::int64_t>(i))), subRef(val, (*l)[i]))) break;
    }
  } else if (const auto* m = std::get_if<Map>(&v.get())) {
    for (const auto& [k, e] : *m) {
      iterated = true;
      if (!oneIteration(ownRef(Value(k)), subRef(val, e))) break;
    }
  } else if (const auto* n = std::get_if<std::int64_t>(&v.get())) {
    // Checked before the loop, so two variables fail even when the count is zero.
    if (pipe.decl.size() > 1) fail("can't use " + toString(v) + " to iterate over more than one variable");
    // A count of 3 yields 0, 1, 2, each as both dot and the loop variable. Zero or a negative
    // count runs no iteration and falls to the else list.
    for (std::int64_t i = 0; i < *n; ++i) {
      iterated = true;
      Ref iv = ownRef(Value(i));
      if (!oneIteration(iv, iv)) break;
    }
  } else if (!std::holds_alternative<std::monostate>(v.get())) {
    node_ = r.pipe;
    if (!r.pipe->cmds.empty()) node_ = r.pipe->cmds.back()->args.empty() ? node_ : r.pipe->cmds.back()->args[0];
    fail("range can't iterate over " + toString(v));
  }
  Flow f = Flow::Normal;
  if (!iterated && r.elseList) f = walkList(dot, *r.elseList);
  vars_.resize(outer);
  (void)f;
  return Flow::Normal;
}

void Executor::walkTemplate(const Ref& dot, const TemplateNode& t) {
  auto it = trees_.find(t.name);
  if (it == trees_.end()) fail("template \"" + std::string(t.name) + "\" not defined");
  // Bounds recursion, so a template that calls itself without end fails with a message instead of
  // exhausting the stack.
  if (depth_ >= kMaxTemplateDepth) fail("exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
  // Evaluated before frame_ and tree_ change, so the argument can use the caller's variables and
  // its errors name the caller. Without an argument dot is nil.
  Ref newDot = t.pipe ? evalPipeline(dot, *t.pipe) : nilRef();
  // No dynamic scoping: the called template sees only its own "$".
  const std::size_t savedFrame = std::exchange(frame_, vars_.size());
  vars_.push_back({"$", newDot});
  const Tree* savedTree = std::exchange(tree_, it->second.get());
  ++depth_;
  walkList(newDot, *tree_->root);
  --depth_;
  tree_ = savedTree;
  // Must run while frame_ is still the callee's, since it cuts the stack back to the caller's
  // size. A failure skips these restores, which does no harm because the Executor is then
  // discarded.
  vars_.resize(frame_);
  frame_ = savedFrame;
}

Ref Executor::evalPipeline(const Ref& dot, const PipeNode& pipe, bool* wrote) {
  node_ = &pipe;
  Ref value;
  // Lent only to a command that has a successor, so the pipeline's final value never borrows from
  // this local.
  std::optional<Value> held;
  // The escapers ending a pipeline whose text goes to the page pass their texts along themselves.
  const std::size_t run = wrote ? escaperRun(pipe) : pipe.cmds.size();
  for (std::size_t i = 0; i < run; ++i) {
    Sink sink;
    if (i + 1 == pipe.cmds.size())
      sink.wrote = wrote;
    else if (callsTextBuiltin(*pipe.cmds[i + 1]))
      sink.held = &held;  // the next call's text never views its arguments
    value = evalCommand(dot, *pipe.cmds[i], value, sink);
  }
  // Returning here skips the declarations below; walk passes wrote only for pipelines that have
  // none.
  if (run != pipe.cmds.size()) {
    writeEscaped(value, pipe, run);
    *wrote = true;
    return {};
  }
  // Variables appear only after the commands have run, so $x := $x reads the outer $x. With two
  // names both get the whole value, and walkRange replaces them per iteration.
  for (const auto& d : pipe.decl) {
    if (pipe.isAssign)
      setVar(d->idents[0], value);
    else
      vars_.push_back({d->idents[0], value});
  }
  return value;
}

void Executor::writeEscaped(const Ref& value, const PipeNode& pipe, std::size_t from) {
  const Value* piped = value.get();
  const std::string* text = nullptr;  // what the escaper before made
  for (std::size_t i = from; i < pipe.cmds.size(); ++i) {
    const Func f = bareEscaper(*pipe.cmds[i])->func;
    // Alternating buffers keep an escaper from reading the string it writes. With three, the first
    // fills scratch_[0], the second reads it and fills scratch_[1], and the third reads that and
    // writes to the page.
    std::string& to = i + 1 == pipe.cmds.size() ? out_ : scratch_[(i - from) % 2];
    // Clears leftovers of an earlier action; the page itself must keep what it already holds.
    if (&to != &out_) to.clear();
    if (text)
      runEscaper(f, std::string_view(*text), to);
    else
      runEscaper(f, piped ? Args(&piped, 1) : Args(), to);
    text = &to;
  }
  node_ = pipe.cmds.back();
}

Ref Executor::constant(const Node& n) {
  switch (n.type) {
    case NodeType::Bool: return ownRef(Value(static_cast<const BoolNode&>(n).value));
    case NodeType::Number: {
      const auto& num = static_cast<const NumberNode&>(n);
      // A number that does not fit carries its message in the node and fails only when it is
      // evaluated.
      if (!num.overflow.empty()) fail(std::string(num.overflow));
      return ownRef(num.value);
    }
    case NodeType::String: return ownRef(Value(std::string(static_cast<const StringNode&>(n).text)));
    default: fail("can't evaluate command " + n.str());
  }
}

Ref Executor::evalCommand(const Ref& dot, const CommandNode& cmd, const Ref& final, Sink sink) {
  const Node& first = *cmd.args[0];
  std::span<Node* const> args(cmd.args);
  // A piped value counts as an argument, so .X | .Y is treated like .Y called with one.
  bool hasArgs = args.size() > 1 || final;
  switch (first.type) {
    case NodeType::Field:
      node_ = &first;
      if (hasArgs) node_ = &first;
      return evalFieldChain(dot, first, static_cast<const FieldNode&>(first).idents, 0, hasArgs);
    case NodeType::Chain: {
      const auto& chain = static_cast<const ChainNode&>(first);
      node_ = &first;
      if (chain.node->type == NodeType::Nil) fail("indirection through explicit nil in " + chain.str());
      Ref base = evalArg(dot, *chain.node, true);
      node_ = &first;
      return evalFieldChain(base, first, chain.fields, 0, hasArgs);
    }
    case NodeType::Identifier:
      return evalCall(dot, static_cast<const IdentifierNode&>(first), cmd, args.subspan(1), final, sink);
    case NodeType::Pipe:
      node_ = &first;
      notAFunction(args, final);
      return evalPipeline(dot, static_cast<const PipeNode&>(first));
    case NodeType::Variable: {
      const auto& var = static_cast<const VariableNode&>(first);
      node_ = &first;
      Ref v = lookupVar(var.idents[0]);
      if (var.idents.size() == 1) {
        notAFunction(args, final);
        return v;
      }
      return evalFieldChain(v, first, var.idents, 1, hasArgs);
    }
    default: break;
  }
  node_ = &first;
  // Runs before the switch, so a literal, dot or nil given arguments fails for that reason first.
  notAFunction(args, final);
  switch (first.type) {
    case NodeType::Dot: return dot;
    case NodeType::Nil: fail("nil is not a command");
    default: return constant(first);
  }
}

Ref Executor::evalFieldChain(const Ref& receiver, const Node& node, std::span<const std::string_view> idents,
                             std::size_t from, bool hasArgs) {
  node_ = &node;
  if (from + 1 == idents.size()) return evalField(receiver, idents.back(), hasArgs);
  Ref r = receiver;
  // Only the last name may be given arguments. For $x.A.B the names are $x, A, B and from is 1, so
  // the loop resolves A and the final call resolves B.
  for (std::size_t i = from; i + 1 < idents.size(); ++i) r = evalField(r, idents[i], false);
  return evalField(r, idents.back(), hasArgs);
}

Ref Executor::evalField(const Ref& receiver, std::string_view name, bool hasArgs) {
  const Value& v = *receiver;
  // Comes before the argument check, so a chain such as .A.B.C with no A gives nil rather than an
  // error.
  if (std::holds_alternative<std::monostate>(v.get())) return nilRef();  // missing data stays missing
  if (const auto* m = std::get_if<Map>(&v.get())) {
    if (hasArgs) fail(std::string(name) + " is not a method but has arguments");
    const Value* field = findField(*m, name);
    return field ? subRef(receiver, *field) : nilRef();
  }
  // Values held in the data are of interface type for the reference platform.
  std::string type = receiver.use_count() == 0 ? "interface {}" : typeName(v);
  fail("can't evaluate field " + std::string(name) + " in type " + type);
}

Ref Executor::evalArg(const Ref& dot, const Node& n, bool nilAllowed) {
  node_ = &n;
  switch (n.type) {
    case NodeType::Dot: return dot;
    case NodeType::Nil:
      // Concerns only a literal nil; a nil that comes from the data is passed on whatever
      // nilAllowed says.
      if (!nilAllowed) fail("cannot assign nil to reflect.Value");
      return nilRef();
    case NodeType::Field: return evalFieldChain(dot, n, static_cast<const FieldNode&>(n).idents, 0, false);
    case NodeType::Variable: {
      const auto& var = static_cast<const VariableNode&>(n);
      Ref v = lookupVar(var.idents[0]);
      if (var.idents.size() == 1) return v;
      return evalFieldChain(v, n, var.idents, 1, false);
    }
    // No wrote is passed, so a nested pipeline returns its text as a value and prints nothing.
    case NodeType::Pipe: return evalPipeline(dot, static_cast<const PipeNode&>(n));
    case NodeType::Identifier: return evalCall(dot, static_cast<const IdentifierNode&>(n), n, {}, Ref());
    case NodeType::Chain: {
      const auto& chain = static_cast<const ChainNode&>(n);
      if (chain.node->type == NodeType::Nil) fail("indirection through explicit nil in " + chain.str());
      Ref base = evalArg(dot, *chain.node, true);
      node_ = &n;
      return evalFieldChain(base, n, chain.fields, 0, false);
    }
    default: return constant(n);
  }
}

Ref Executor::evalCall(const Ref& dot, const IdentifierNode& fn, const Node& cmd, std::span<Node* const> args,
                       const Ref& final, Sink sink) {
  node_ = &fn;
  const FuncInfo& info = funcInfo(fn.func);
  std::size_t numIn = args.size() + (final ? 1 : 0);
  // A variadic function takes minArgs or more, any other exactly minArgs; the piped value is
  // included in the count.
  if (info.variadic ? numIn < info.minArgs : numIn != info.minArgs) {
    fail("wrong number of args for " + std::string(fn.ident) + ": want " + (info.variadic ? "at least " : "") +
         std::to_string(info.minArgs) + " got " + std::to_string(numIn));
  }
  if (fn.func == Func::And || fn.func == Func::Or) {
    // and/or stop at the first argument that decides the answer.
    bool isOr = fn.func == Func::Or;
    Ref v;
    for (const auto& a : args) {
      v = evalArg(dot, *a, false);
      // Later arguments are not evaluated once one decides: or returns its first true argument,
      // and its first false one. If none decides, the last argument is the answer, which is the
      // piped value when there is one.
      if (isTrue(*v) == isOr) return v;
    }
    return final ? final : v;
  }
  const auto checkFormat = [&](const Value& f) {
    if (std::holds_alternative<std::string>(f.get())) return;
    if (std::holds_alternative<std::monostate>(f.get())) fail("invalid value; expected string");
    fail("wrong type for value; expected string; got " + typeName(f));
  };
  const bool sinkText = (sink.wrote || sink.held) && yieldsText(fn.func);
  if (sinkText && args.empty() && final) {
    // The piped value alone, as every escaper the escaper inserts takes it.
    // The format may be the piped value alone, as in {{.N | printf}}.
    if (fn.func == Func::Printf) checkFormat(*final);
    node_ = &cmd;
    const Value* piped = final.get();
    return putText(fn.func, {&piped, 1}, sink);
  }
  // Holds the Refs so that the argument values stay alive until the call is done.
  FixedVector<Ref, 4> values(numIn);
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool isFormat = fn.func == Func::Printf && i == 0;
    values.push_back(evalArg(dot, *args[i], info.nilArgs && !isFormat));
    // Checked at once, so a bad format is reported before later arguments are evaluated and while
    // node_ still points at it.
    if (isFormat) checkFormat(*values.back());
  }
  if (final) values.push_back(final);
  if (fn.func == Func::Printf && args.empty()) checkFormat(*values.front());
  // Evaluating the arguments moved node_; an error in the call itself should show the whole
  // command.
  node_ = &cmd;
  if (sinkText) return putText(fn.func, Pointers(values.span()), sink);
  auto result = callBuiltin(fn.func, values.span());
  if (!result) {
    node_ = &cmd;
    fail("error calling " + std::string(fn.ident) + ": " + result.error().message);
  }
  return std::move(*result);
}

}  // namespace

// Appends to out. On failure the text written up to that point stays there, so the caller must not
// take it for a whole page.
base::Result<void> executeTree(const TreeMap& trees, const Tree& tree, const Value& data, std::string& out) {
  // A page is about as long as its template: one allocation rather than a
  // doubling series of them with copies.
  if (out.empty()) out.reserve(tree.source.size());
  try {
    Executor(trees, tree, out).run(data);
  } catch (const ExecFailure& e) {
    return base::fail(e.message);
  }
  return {};
}

}  // namespace tmpl::detail

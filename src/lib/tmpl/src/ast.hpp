#pragma once
// The parse tree of a template. Nodes live in the set's arena and point at
// each other with plain pointers; their text is viewed in the source or in
// the arena. Positions are byte offsets into the source text, used for error
// locations.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arena.hpp"
#include "tmpl/template.hpp"

namespace tmpl::detail {

enum class NodeType {
  Text,
  Action,
  Comment,
  If,
  Range,
  With,
  Template,
  Break,
  Continue,
  List,
  Pipe,
  Command,
  Field,
  Variable,
  Dot,
  Nil,
  Bool,
  Number,
  String,
  Identifier,
  Chain,
  End,
  Else,  // parser markers; never part of a finished tree
};

struct Node {
  NodeType type;
  std::size_t pos = 0;
  explicit Node(NodeType t, std::size_t p = 0) : type(t), pos(p) {}
  Node(const Node&) = default;
  // Deep copy into arena.
  virtual Node* clone(Arena& arena) const = 0;
  virtual void write(std::string& out) const = 0;
  std::string str() const {
    std::string s;
    write(s);
    return s;
  }

 protected:
  ~Node() = default;  // the arena never destroys nodes
};

template <class T>
T* cloneAs(const T& n, Arena& arena) {
  return static_cast<T*>(n.clone(arena));
}

struct ListNode final : Node {
  ArenaList<Node*, 2> nodes;  // set once, at its full size
  explicit ListNode(std::size_t p) : Node(NodeType::List, p) {}
  Node* clone(Arena& arena) const override;
  void write(std::string& out) const override;
};

struct TextNode final : Node {
  std::string_view text;
  TextNode(std::size_t p, std::string_view t) : Node(NodeType::Text, p), text(t) {}
  Node* clone(Arena& arena) const override { return arena.make<TextNode>(*this); }
  void write(std::string& out) const override { out += text; }
};

struct CommentNode final : Node {
  std::string_view text;
  CommentNode(std::size_t p, std::string_view t) : Node(NodeType::Comment, p), text(t) {}
  Node* clone(Arena& arena) const override { return arena.make<CommentNode>(*this); }
  void write(std::string& out) const override {
    out += "{{";
    out += text;
    out += "}}";
  }
};

// Built-in functions, including the escapers the contextual escaper inserts.
enum class Func {
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Print,
  Printf,
  Println,
  Html,
  Js,
  Urlquery,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Call,
  EvalArgs,
  EscHtml,
  EscAttr,
  EscRcdata,
  EscNospace,
  EscHtmlName,
  EscComment,
  EscUrlFilter,
  EscUrlNormalizer,
  EscUrlEscaper,
  EscSrcset,
  EscJsVal,
  EscJsStr,
  EscJsTmplLit,
  EscJsRegexp,
  EscCss,
  EscCssValue,  // the last: the escaper sizes its table of names by it
};

struct IdentifierNode final : Node {
  std::string_view ident;
  Func func;
  IdentifierNode(std::size_t p, std::string_view i, Func f) : Node(NodeType::Identifier, p), ident(i), func(f) {}
  Node* clone(Arena& arena) const override { return arena.make<IdentifierNode>(*this); }
  void write(std::string& out) const override { out += ident; }
};

struct DotNode final : Node {
  explicit DotNode(std::size_t p) : Node(NodeType::Dot, p) {}
  Node* clone(Arena& arena) const override { return arena.make<DotNode>(*this); }
  void write(std::string& out) const override { out += '.'; }
};

struct NilNode final : Node {
  explicit NilNode(std::size_t p) : Node(NodeType::Nil, p) {}
  Node* clone(Arena& arena) const override { return arena.make<NilNode>(*this); }
  void write(std::string& out) const override { out += "nil"; }
};

struct BoolNode final : Node {
  bool value;
  BoolNode(std::size_t p, bool v) : Node(NodeType::Bool, p), value(v) {}
  Node* clone(Arena& arena) const override { return arena.make<BoolNode>(*this); }
  void write(std::string& out) const override { out += value ? "true" : "false"; }
};

// A numeric constant; its value as an argument is precomputed (int or float),
// or the reason it cannot be one. A number's Value holds no heap memory.
struct NumberNode final : Node {
  std::string_view text;
  Value value;
  std::string_view overflow;  // non-empty: using the constant is an error
  NumberNode(std::size_t p, std::string_view t) : Node(NodeType::Number, p), text(t) {}
  Node* clone(Arena& arena) const override { return arena.make<NumberNode>(*this); }
  void write(std::string& out) const override { out += text; }
};

struct StringNode final : Node {
  std::string_view quoted;
  std::string_view text;
  StringNode(std::size_t p, std::string_view q, std::string_view t) : Node(NodeType::String, p), quoted(q), text(t) {}
  Node* clone(Arena& arena) const override { return arena.make<StringNode>(*this); }
  void write(std::string& out) const override { out += quoted; }
};

// .A.B
struct FieldNode final : Node {
  ArenaList<std::string_view, 2> idents;
  explicit FieldNode(std::size_t p) : Node(NodeType::Field, p) {}
  Node* clone(Arena& arena) const override;
  void write(std::string& out) const override {
    for (auto i : idents) {
      out += '.';
      out += i;
    }
  }
};

// $x.A.B: idents[0] is the variable name with its "$".
struct VariableNode final : Node {
  ArenaList<std::string_view, 2> idents;
  explicit VariableNode(std::size_t p) : Node(NodeType::Variable, p) {}
  Node* clone(Arena& arena) const override;
  void write(std::string& out) const override {
    for (std::size_t k = 0; k < idents.size(); ++k) {
      if (k) out += '.';
      out += idents[k];
    }
  }
};

struct CommandNode final : Node {
  ArenaList<Node*, 3> args;
  explicit CommandNode(std::size_t p) : Node(NodeType::Command, p) {}
  Node* clone(Arena& arena) const override;
  void write(std::string& out) const override;
};

struct PipeNode final : Node {
  bool isAssign = false;
  ArenaList<VariableNode*, 2> decl;
  ArenaList<CommandNode*, 4> cmds;  // room for the escapers added to an action
  explicit PipeNode(std::size_t p) : Node(NodeType::Pipe, p) {}
  Node* clone(Arena& arena) const override;
  void write(std::string& out) const override;
};

// (pipeline).Field or similar: fields applied to the value of a term.
struct ChainNode final : Node {
  Node* node;
  ArenaList<std::string_view, 2> fields;
  ChainNode(std::size_t p, Node* n) : Node(NodeType::Chain, p), node(n) {}
  Node* clone(Arena& arena) const override;
  void write(std::string& out) const override;
};

struct ActionNode final : Node {
  PipeNode* pipe;
  ActionNode(std::size_t p, PipeNode* pp) : Node(NodeType::Action, p), pipe(pp) {}
  Node* clone(Arena& arena) const override { return arena.make<ActionNode>(pos, cloneAs(*pipe, arena)); }
  void write(std::string& out) const override {
    out += "{{";
    pipe->write(out);
    out += "}}";
  }
};

// if, range and with.
struct BranchNode final : Node {
  PipeNode* pipe = nullptr;
  ListNode* list = nullptr;
  ListNode* elseList = nullptr;  // may be null
  BranchNode(NodeType t, std::size_t p) : Node(t, p) {}
  const char* keyword() const { return type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with"; }
  Node* clone(Arena& arena) const override;
  void write(std::string& out) const override;
};

struct TemplateNode final : Node {
  std::string_view name;
  PipeNode* pipe;  // may be null
  TemplateNode(std::size_t p, std::string_view n, PipeNode* pp) : Node(NodeType::Template, p), name(n), pipe(pp) {}
  Node* clone(Arena& arena) const override {
    return arena.make<TemplateNode>(pos, name, pipe ? cloneAs(*pipe, arena) : nullptr);
  }
  void write(std::string& out) const override;
};

struct LoopControlNode final : Node {
  LoopControlNode(NodeType t, std::size_t p) : Node(t, p) {}
  Node* clone(Arena& arena) const override { return arena.make<LoopControlNode>(*this); }
  void write(std::string& out) const override { out += type == NodeType::Break ? "{{break}}" : "{{continue}}"; }
};

// One named template: its body and where its text came from. The body lives
// in the arena of the set that holds the tree.
struct Tree {
  std::string name;
  ListNode* root = nullptr;
  std::string_view source;  // the parsed text, for line and column
  std::string parseName;    // file name shown in messages
};

// The line of text that pos lies on, counting from 1. Nodes and tokens keep
// only their offsets: lines are counted when a message needs one.
int lineAt(std::string_view text, std::size_t pos);

// "name:line:col" of a node inside a tree's source.
std::string errorLocation(const Tree& tree, const Node& node);
std::string errorLocation(const Tree& tree, std::size_t pos);

// True when a body holds nothing but white space and comments.
bool isEmptyTree(const Node* node);

}  // namespace tmpl::detail

#pragma once
// The parse tree of a template: nodes own their children; positions are byte
// offsets into the source text, used for error locations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tmpl/template.hpp"

namespace tmpl::detail {

enum class NodeType {
  Text, Action, Comment, If, Range, With, Template, Break, Continue, List,
  Pipe, Command, Field, Variable, Dot, Nil, Bool, Number, String, Identifier, Chain,
  End, Else,  // parser markers; never part of a finished tree
};

struct Node {
  NodeType type;
  std::size_t pos = 0;
  int line = 0;
  explicit Node(NodeType t, std::size_t p = 0, int l = 0) : type(t), pos(p), line(l) {}
  virtual ~Node() = default;
  virtual std::unique_ptr<Node> clone() const = 0;
  virtual void write(std::string& out) const = 0;
  std::string str() const {
    std::string s;
    write(s);
    return s;
  }
};
using NodePtr = std::unique_ptr<Node>;

template <class T>
std::unique_ptr<T> cloneAs(const T& n) {
  return std::unique_ptr<T>(static_cast<T*>(n.clone().release()));
}

struct ListNode final : Node {
  std::vector<NodePtr> nodes;
  explicit ListNode(std::size_t p = 0) : Node(NodeType::List, p) {}
  NodePtr clone() const override;
  void write(std::string& out) const override;
};

struct TextNode final : Node {
  std::string text;
  TextNode(std::size_t p, std::string t) : Node(NodeType::Text, p), text(std::move(t)) {}
  NodePtr clone() const override { return std::make_unique<TextNode>(*this); }
  void write(std::string& out) const override { out += text; }
};

struct CommentNode final : Node {
  std::string text;
  CommentNode(std::size_t p, std::string t) : Node(NodeType::Comment, p), text(std::move(t)) {}
  NodePtr clone() const override { return std::make_unique<CommentNode>(*this); }
  void write(std::string& out) const override { out += "{{" + text + "}}"; }
};

// Built-in functions, including the escapers the contextual escaper inserts.
enum class Func {
  And, Or, Not, Len, Index, Slice, Print, Printf, Println, Html, Js, Urlquery,
  Eq, Ne, Lt, Le, Gt, Ge, Call, EvalArgs,
  EscHtml, EscAttr, EscRcdata, EscNospace, EscHtmlName, EscComment, EscUrlFilter,
  EscUrlNormalizer, EscUrlEscaper, EscSrcset, EscJsVal, EscJsStr, EscJsTmplLit,
  EscJsRegexp, EscCss, EscCssValue,
};

struct IdentifierNode final : Node {
  std::string ident;
  Func func;
  IdentifierNode(std::size_t p, std::string i, Func f) : Node(NodeType::Identifier, p), ident(std::move(i)), func(f) {}
  NodePtr clone() const override { return std::make_unique<IdentifierNode>(*this); }
  void write(std::string& out) const override { out += ident; }
};

struct DotNode final : Node {
  explicit DotNode(std::size_t p) : Node(NodeType::Dot, p) {}
  NodePtr clone() const override { return std::make_unique<DotNode>(*this); }
  void write(std::string& out) const override { out += '.'; }
};

struct NilNode final : Node {
  explicit NilNode(std::size_t p) : Node(NodeType::Nil, p) {}
  NodePtr clone() const override { return std::make_unique<NilNode>(*this); }
  void write(std::string& out) const override { out += "nil"; }
};

struct BoolNode final : Node {
  bool value;
  BoolNode(std::size_t p, bool v) : Node(NodeType::Bool, p), value(v) {}
  NodePtr clone() const override { return std::make_unique<BoolNode>(*this); }
  void write(std::string& out) const override { out += value ? "true" : "false"; }
};

// A numeric constant; its value as an argument is precomputed (int or float),
// or the reason it cannot be one.
struct NumberNode final : Node {
  std::string text;
  Value value;
  std::string overflow;  // non-empty: using the constant is an error
  NumberNode(std::size_t p, std::string t) : Node(NodeType::Number, p), text(std::move(t)) {}
  NodePtr clone() const override { return std::make_unique<NumberNode>(*this); }
  void write(std::string& out) const override { out += text; }
};

struct StringNode final : Node {
  std::string quoted;
  std::string text;
  StringNode(std::size_t p, std::string q, std::string t)
      : Node(NodeType::String, p), quoted(std::move(q)), text(std::move(t)) {}
  NodePtr clone() const override { return std::make_unique<StringNode>(*this); }
  void write(std::string& out) const override { out += quoted; }
};

// .A.B
struct FieldNode final : Node {
  std::vector<std::string> idents;
  FieldNode(std::size_t p, std::vector<std::string> i) : Node(NodeType::Field, p), idents(std::move(i)) {}
  NodePtr clone() const override { return std::make_unique<FieldNode>(*this); }
  void write(std::string& out) const override {
    for (const auto& i : idents) out += "." + i;
  }
};

// $x.A.B: idents[0] is the variable name with its "$".
struct VariableNode final : Node {
  std::vector<std::string> idents;
  VariableNode(std::size_t p, std::vector<std::string> i) : Node(NodeType::Variable, p), idents(std::move(i)) {}
  NodePtr clone() const override { return std::make_unique<VariableNode>(*this); }
  void write(std::string& out) const override {
    for (std::size_t k = 0; k < idents.size(); ++k) out += (k ? "." : "") + idents[k];
  }
};

struct PipeNode;

struct CommandNode final : Node {
  std::vector<NodePtr> args;
  explicit CommandNode(std::size_t p) : Node(NodeType::Command, p) {}
  NodePtr clone() const override;
  void write(std::string& out) const override;
};

struct PipeNode final : Node {
  bool isAssign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  PipeNode(std::size_t p, int l) : Node(NodeType::Pipe, p, l) {}
  NodePtr clone() const override;
  void write(std::string& out) const override;
};

// (pipeline).Field or similar: fields applied to the value of a term.
struct ChainNode final : Node {
  NodePtr node;
  std::vector<std::string> fields;
  ChainNode(std::size_t p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
  NodePtr clone() const override;
  void write(std::string& out) const override;
};

struct ActionNode final : Node {
  std::unique_ptr<PipeNode> pipe;
  ActionNode(std::size_t p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::Action, p, l), pipe(std::move(pp)) {}
  NodePtr clone() const override { return std::make_unique<ActionNode>(pos, line, cloneAs(*pipe)); }
  void write(std::string& out) const override {
    out += "{{";
    pipe->write(out);
    out += "}}";
  }
};

// if, range and with.
struct BranchNode final : Node {
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // may be null
  BranchNode(NodeType t, std::size_t p, int l) : Node(t, p, l) {}
  const char* keyword() const { return type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with"; }
  NodePtr clone() const override;
  void write(std::string& out) const override;
};

struct TemplateNode final : Node {
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
  TemplateNode(std::size_t p, int l, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Template, p, l), name(std::move(n)), pipe(std::move(pp)) {}
  NodePtr clone() const override {
    return std::make_unique<TemplateNode>(pos, line, name, pipe ? cloneAs(*pipe) : nullptr);
  }
  void write(std::string& out) const override;
};

struct LoopControlNode final : Node {
  LoopControlNode(NodeType t, std::size_t p, int l) : Node(t, p, l) {}
  NodePtr clone() const override { return std::make_unique<LoopControlNode>(*this); }
  void write(std::string& out) const override { out += type == NodeType::Break ? "{{break}}" : "{{continue}}"; }
};

// One named template: its body and where its text came from.
struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
  std::shared_ptr<const std::string> source;  // the parsed text, for line and column
  std::string parseName;                       // file name shown in messages
};

// "name:line:col" of a node inside a tree's source.
std::string errorLocation(const Tree& tree, const Node& node);
std::string errorLocation(const Tree& tree, std::size_t pos);

// True when a body holds nothing but white space and comments.
bool isEmptyTree(const Node* node);

}  // namespace tmpl::detail

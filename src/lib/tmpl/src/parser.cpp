#include "parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "lexer.hpp"
#include "strconv.hpp"

namespace tmpl::detail {
namespace {

struct ParseError {
  std::string message;
};

struct FuncName {
  std::string_view name;
  Func func;
};
constexpr std::array<FuncName, 19> kFuncs{{
    {"and", Func::And}, {"or", Func::Or}, {"not", Func::Not}, {"len", Func::Len},
    {"index", Func::Index}, {"slice", Func::Slice}, {"print", Func::Print}, {"printf", Func::Printf},
    {"println", Func::Println}, {"html", Func::Html}, {"js", Func::Js}, {"urlquery", Func::Urlquery},
    {"eq", Func::Eq}, {"ne", Func::Ne}, {"lt", Func::Lt}, {"le", Func::Le}, {"gt", Func::Gt},
    {"ge", Func::Ge}, {"call", Func::Call},
}};

// Recursive descent over the token stream, with three tokens of look-ahead.
class Parser {
 public:
  Parser(std::shared_ptr<const std::string> text, std::string_view parseName, TreeMap& trees)
      : text_(std::move(text)), parseName_(parseName), lex_(*text_), trees_(trees) {}

  void parseAll(std::string_view mainName);

 private:
  // Per-tree state: the variables in scope and the range nesting.
  struct Scope {
    std::vector<std::string> vars{"$"};
    int rangeDepth = 0;
  };

  [[noreturn]] void fail(const std::string& msg) {
    throw ParseError{"template: " + parseName_ + ":" + std::to_string(tokens_[0].line) + ": " + msg};
  }
  [[noreturn]] void unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::Error) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != t.line) {
        extra = " in action started at " + parseName_ + ":" + std::to_string(actionLine_);
        if (t.val.ends_with(" action")) extra = extra.substr(10);  // not "action in action"
      }
      fail(std::string(t.val) + extra);
    }
    fail("unexpected " + t.describe() + " in " + std::string(context));
  }

  Token next() {
    if (peekCount_ > 0)
      --peekCount_;
    else
      tokens_[0] = lex_.next();
    return tokens_[peekCount_];
  }
  void backup() { ++peekCount_; }
  void backup2(const Token& t1) {
    tokens_[1] = t1;
    peekCount_ = 2;
  }
  void backup3(const Token& t2, const Token& t1) {
    tokens_[1] = t1;
    tokens_[2] = t2;
    peekCount_ = 3;
  }
  Token peek() {
    if (peekCount_ > 0) return tokens_[peekCount_ - 1];
    peekCount_ = 1;
    tokens_[0] = lex_.next();
    return tokens_[0];
  }
  Token nextNonSpace() {
    Token t;
    do t = next();
    while (t.type == Tok::Space);
    return t;
  }
  Token peekNonSpace() {
    Token t = nextNonSpace();
    backup();
    return t;
  }
  Token expect(Tok type, std::string_view context) {
    Token t = nextNonSpace();
    if (t.type != type) unexpected(t, context);
    return t;
  }

  void addTree(std::string name, std::unique_ptr<ListNode> root);
  void parseDefinition();
  std::unique_ptr<ListNode> itemList(NodePtr* end);
  NodePtr textOrAction();
  NodePtr action();
  std::unique_ptr<PipeNode> pipeline(std::string_view context, Tok end);
  void checkPipeline(const PipeNode& pipe, std::string_view context);
  std::unique_ptr<CommandNode> command();
  NodePtr operand();
  NodePtr term();
  NodePtr useVar(std::size_t pos, std::string_view name);
  NodePtr newNumber(const Token& t);
  std::string unquote(const Token& t);
  NodePtr control(NodeType type, std::string_view context);
  NodePtr loopControl(NodeType type, const Token& t);
  NodePtr templateControl();
  NodePtr blockControl();
  std::string templateName(const Token& t, std::string_view context);

  // Bounds the recursion of nested parentheses and blocks.
  struct Nesting {
    explicit Nesting(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxNesting) parser.fail("max expression depth exceeded");
    }
    ~Nesting() { --parser.depth_; }
    Parser& parser;
  };
  static constexpr int kMaxNesting = 1000;

  std::shared_ptr<const std::string> text_;
  std::string parseName_;
  int depth_ = 0;
  Lexer lex_;
  TreeMap& trees_;
  std::array<Token, 3> tokens_{};
  int peekCount_ = 0;
  int actionLine_ = 0;
  Scope scope_;
};

// What textOrAction returns for {{end}} and {{else}}.
struct MarkerNode final : Node {
  MarkerNode(NodeType t, std::size_t p, int l) : Node(t, p, l) {}
  NodePtr clone() const override { return std::make_unique<MarkerNode>(*this); }
  void write(std::string& out) const override { out += type == NodeType::End ? "{{end}}" : "{{else}}"; }
};
bool isMarker(const Node& n) { return n.type == NodeType::End || n.type == NodeType::Else; }
bool isEnd(const Node& n) { return n.type == NodeType::End; }
bool isElse(const Node& n) { return n.type == NodeType::Else; }

void Parser::addTree(std::string name, std::unique_ptr<ListNode> root) {
  auto it = trees_.find(name);
  if (it == trees_.end() || isEmptyTree(it->second->root.get())) {
    auto tree = std::make_shared<Tree>(Tree{name, std::move(root), text_, parseName_});
    trees_.insert_or_assign(std::move(name), std::move(tree));
    return;
  }
  if (!isEmptyTree(root.get())) fail("template: multiple definition of template \"" + name + "\"");
}

void Parser::parseAll(std::string_view mainName) {
  auto root = std::make_unique<ListNode>(0);
  while (peek().type != Tok::Eof) {
    if (peek().type == Tok::LeftDelim) {
      Token delim = next();
      if (nextNonSpace().type == Tok::Define) {
        Scope saved = std::exchange(scope_, Scope{});
        parseDefinition();
        scope_ = std::move(saved);
        continue;
      }
      backup2(delim);
    }
    NodePtr n = textOrAction();
    if (isMarker(*n)) fail("unexpected " + n->str());
    root->nodes.push_back(std::move(n));
  }
  addTree(std::string(mainName), std::move(root));
}

void Parser::parseDefinition() {
  constexpr std::string_view context = "define clause";
  Token name = nextNonSpace();
  if (name.type != Tok::String && name.type != Tok::RawString) unexpected(name, context);
  std::string treeName = unquote(name);
  expect(Tok::RightDelim, context);
  NodePtr end;
  auto root = itemList(&end);
  if (!isEnd(*end)) fail("unexpected " + end->str() + " in " + std::string(context));
  addTree(std::move(treeName), std::move(root));
}

std::unique_ptr<ListNode> Parser::itemList(NodePtr* end) {
  auto list = std::make_unique<ListNode>(peekNonSpace().pos);
  while (peekNonSpace().type != Tok::Eof) {
    NodePtr n = textOrAction();
    if (isMarker(*n)) {
      *end = std::move(n);
      return list;
    }
    list->nodes.push_back(std::move(n));
  }
  fail("unexpected EOF");
}

NodePtr Parser::textOrAction() {
  Token t = nextNonSpace();
  switch (t.type) {
    case Tok::Text:
      return std::make_unique<TextNode>(t.pos, std::string(t.val));
    case Tok::LeftDelim: {
      actionLine_ = t.line;
      NodePtr n = action();
      actionLine_ = 0;
      return n;
    }
    case Tok::Comment:
      return std::make_unique<CommentNode>(t.pos, std::string(t.val));
    default:
      unexpected(t, "input");
  }
}

NodePtr Parser::action() {
  Token t = nextNonSpace();
  switch (t.type) {
    case Tok::Block:
      return blockControl();
    case Tok::Break:
      return loopControl(NodeType::Break, t);
    case Tok::Continue:
      return loopControl(NodeType::Continue, t);
    case Tok::Else: {
      Token p = peekNonSpace();
      if (p.type == Tok::If || p.type == Tok::With) return std::make_unique<MarkerNode>(NodeType::Else, p.pos, p.line);
      Token d = expect(Tok::RightDelim, "else");
      return std::make_unique<MarkerNode>(NodeType::Else, d.pos, d.line);
    }
    case Tok::End: {
      Token d = expect(Tok::RightDelim, "end");
      return std::make_unique<MarkerNode>(NodeType::End, d.pos, d.line);
    }
    case Tok::If:
      return control(NodeType::If, "if");
    case Tok::Range:
      return control(NodeType::Range, "range");
    case Tok::With:
      return control(NodeType::With, "with");
    case Tok::Template:
      return templateControl();
    default:
      break;
  }
  backup();
  Token start = peek();
  auto pipe = pipeline("command", Tok::RightDelim);
  return std::make_unique<ActionNode>(start.pos, start.line, std::move(pipe));
}

NodePtr Parser::loopControl(NodeType type, const Token& t) {
  const char* name = type == NodeType::Break ? "{{break}}" : "{{continue}}";
  Token d = nextNonSpace();
  if (d.type != Tok::RightDelim) unexpected(d, name);
  if (scope_.rangeDepth == 0) fail(std::string(name) + " outside {{range}}");
  return std::make_unique<LoopControlNode>(type, t.pos, t.line);
}

NodePtr Parser::control(NodeType type, std::string_view context) {
  Nesting guard(*this);
  std::size_t varMark = scope_.vars.size();
  auto pipe = pipeline(context, Tok::RightDelim);
  auto node = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
  if (type == NodeType::Range) ++scope_.rangeDepth;
  NodePtr next;
  node->list = itemList(&next);
  if (type == NodeType::Range) --scope_.rangeDepth;
  if (isElse(*next)) {
    // {{else if}} and {{else with}} nest a new branch that shares our {{end}}.
    if (type == NodeType::If && peek().type == Tok::If) {
      this->next();
      node->elseList = std::make_unique<ListNode>(next->pos);
      node->elseList->nodes.push_back(control(NodeType::If, "if"));
    } else if (type == NodeType::With && peek().type == Tok::With) {
      this->next();
      node->elseList = std::make_unique<ListNode>(next->pos);
      node->elseList->nodes.push_back(control(NodeType::With, "with"));
    } else {
      NodePtr end;
      node->elseList = itemList(&end);
      if (!isEnd(*end)) fail("expected end; found " + end->str());
    }
  }
  node->pipe = std::move(pipe);
  scope_.vars.resize(varMark);
  return node;
}

std::string Parser::templateName(const Token& t, std::string_view context) {
  if (t.type != Tok::String && t.type != Tok::RawString) unexpected(t, context);
  return unquote(t);
}

NodePtr Parser::templateControl() {
  constexpr std::string_view context = "template clause";
  Token t = nextNonSpace();
  std::string name = templateName(t, context);
  std::unique_ptr<PipeNode> pipe;
  if (nextNonSpace().type != Tok::RightDelim) {
    backup();
    pipe = pipeline(context, Tok::RightDelim);
  }
  return std::make_unique<TemplateNode>(t.pos, t.line, std::move(name), std::move(pipe));
}

NodePtr Parser::blockControl() {
  constexpr std::string_view context = "block clause";
  Token t = nextNonSpace();
  std::string name = templateName(t, context);
  auto pipe = pipeline(context, Tok::RightDelim);
  Scope saved = std::exchange(scope_, Scope{});
  NodePtr end;
  auto root = itemList(&end);
  if (!isEnd(*end)) fail("unexpected " + end->str() + " in " + std::string(context));
  addTree(name, std::move(root));
  scope_ = std::move(saved);
  return std::make_unique<TemplateNode>(t.pos, t.line, std::move(name), std::move(pipe));
}

std::unique_ptr<PipeNode> Parser::pipeline(std::string_view context, Tok end) {
  Token first = peekNonSpace();
  auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
  for (;;) {  // declarations
    Token v = peekNonSpace();
    if (v.type != Tok::Variable) break;
    next();
    Token after = peek();
    Token n = peekNonSpace();
    if (n.type == Tok::Assign || n.type == Tok::Declare) {
      pipe->isAssign = n.type == Tok::Assign;
      nextNonSpace();
      pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{std::string(v.val)}));
      scope_.vars.emplace_back(v.val);
    } else if (n.type == Tok::Char && n.val == ",") {
      nextNonSpace();
      pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{std::string(v.val)}));
      scope_.vars.emplace_back(v.val);
      if (context == "range" && pipe->decl.size() < 2) {
        Tok p = peekNonSpace().type;
        if (p == Tok::Variable || p == Tok::RightDelim || p == Tok::RightParen) continue;
        fail("range can only initialize variables");
      }
      fail("too many declarations in " + std::string(context));
    } else if (after.type == Tok::Space) {
      backup3(v, after);
    } else {
      backup2(v);
    }
    break;
  }
  for (;;) {
    Token t = nextNonSpace();
    if (t.type == end) {
      checkPipeline(*pipe, context);
      return pipe;
    }
    switch (t.type) {
      case Tok::Bool: case Tok::CharConstant: case Tok::Complex: case Tok::Dot: case Tok::Field:
      case Tok::Identifier: case Tok::Number: case Tok::Nil: case Tok::RawString: case Tok::String:
      case Tok::Variable: case Tok::LeftParen:
        backup();
        pipe->cmds.push_back(command());
        break;
      default:
        unexpected(t, context);
    }
  }
}

void Parser::checkPipeline(const PipeNode& pipe, std::string_view context) {
  if (pipe.cmds.empty()) fail("missing value for " + std::string(context));
  for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
    switch (pipe.cmds[i]->args[0]->type) {
      case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number: case NodeType::String:
        fail("non executable command in pipeline stage " + std::to_string(i + 1));
      default:
        break;
    }
  }
}

std::unique_ptr<CommandNode> Parser::command() {
  auto cmd = std::make_unique<CommandNode>(peekNonSpace().pos);
  for (;;) {
    peekNonSpace();
    if (NodePtr op = operand()) cmd->args.push_back(std::move(op));
    Token t = next();
    if (t.type == Tok::Space) continue;
    if (t.type == Tok::RightDelim || t.type == Tok::RightParen)
      backup();
    else if (t.type != Tok::Pipe)
      unexpected(t, "operand");
    break;
  }
  if (cmd->args.empty()) fail("empty command");
  return cmd;
}

NodePtr Parser::operand() {
  NodePtr node = term();
  if (!node) return nullptr;
  if (peek().type != Tok::Field) return node;
  auto chain = std::make_unique<ChainNode>(peek().pos, nullptr);
  while (peek().type == Tok::Field) chain->fields.emplace_back(next().val.substr(1));
  switch (node->type) {
    case NodeType::Field: {
      auto* f = static_cast<FieldNode*>(node.get());
      f->idents.insert(f->idents.end(), chain->fields.begin(), chain->fields.end());
      f->pos = chain->pos;
      return node;
    }
    case NodeType::Variable: {
      auto* v = static_cast<VariableNode*>(node.get());
      v->idents.insert(v->idents.end(), chain->fields.begin(), chain->fields.end());
      v->pos = chain->pos;
      return node;
    }
    case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
      fail("unexpected . after term " + goQuoteString(node->str()));
    default:
      chain->pos = node->pos;
      chain->node = std::move(node);
      return chain;
  }
}

NodePtr Parser::term() {
  Token t = nextNonSpace();
  switch (t.type) {
    case Tok::Identifier: {
      Func f;
      if (!lookupFunction(t.val, &f)) fail("function " + goQuoteString(t.val) + " not defined");
      return std::make_unique<IdentifierNode>(t.pos, std::string(t.val), f);
    }
    case Tok::Dot:
      return std::make_unique<DotNode>(t.pos);
    case Tok::Nil:
      return std::make_unique<NilNode>(t.pos);
    case Tok::Variable:
      return useVar(t.pos, t.val);
    case Tok::Field:
      return std::make_unique<FieldNode>(t.pos, std::vector<std::string>{std::string(t.val.substr(1))});
    case Tok::Bool:
      return std::make_unique<BoolNode>(t.pos, t.val == "true");
    case Tok::CharConstant: case Tok::Complex: case Tok::Number:
      return newNumber(t);
    case Tok::LeftParen: {
      Nesting guard(*this);
      return pipeline("parenthesized pipeline", Tok::RightParen);
    }
    case Tok::String: case Tok::RawString:
      return std::make_unique<StringNode>(t.pos, std::string(t.val), unquote(t));
    default:
      backup();
      return nullptr;
  }
}

NodePtr Parser::useVar(std::size_t pos, std::string_view name) {
  std::vector<std::string> idents;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      idents.emplace_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const auto& v : scope_.vars)
    if (v == idents[0]) return std::make_unique<VariableNode>(pos, std::move(idents));
  fail("undefined variable " + goQuoteString(idents[0]));
}

std::string Parser::unquote(const Token& t) {
  auto s = unquoteGo(t.val);
  if (!s) fail(s.error().message);
  return *s;
}

NodePtr Parser::newNumber(const Token& t) {
  auto node = std::make_unique<NumberNode>(t.pos, std::string(t.val));
  if (t.type == Tok::Complex) fail("complex constants are not supported: " + std::string(t.val));
  if (t.type == Tok::CharConstant) {
    auto r = unquoteChar(t.val);
    if (!r) fail(r.error().message);
    node->value = Value(static_cast<std::int64_t>(*r));
    return node;
  }
  auto n = parseNumber(t.val);
  if (!n) fail(n.error().message);
  node->value = n->value;
  node->overflow = n->overflow;
  return node;
}

}  // namespace

bool lookupFunction(std::string_view name, Func* out) {
  for (const auto& f : kFuncs) {
    if (f.name == name) {
      *out = f.func;
      return true;
    }
  }
  return false;
}

base::Result<TreeMap> parseTemplates(std::string_view mainName, std::shared_ptr<const std::string> text,
                                     std::string_view parseName) {
  TreeMap trees;
  try {
    Parser p(std::move(text), parseName, trees);
    p.parseAll(mainName);
  } catch (const ParseError& e) {
    return base::fail(e.message);
  }
  return trees;
}

}  // namespace tmpl::detail

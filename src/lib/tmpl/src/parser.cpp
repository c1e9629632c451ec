/*
 * Turns a template's token stream into trees of arena nodes, checking names as it reads.
 * parseTemplates runs Parser::parseAll, which handles the top level and its defines; below it,
 * control goes from itemList through textOrAction and action to pipeline, command, operand and
 * term, and term goes back to pipeline at a parenthesis. A body ends at a marker node for {{end}}
 * or {{else}}, which itemList hands to its caller to judge. All levels share the token look-ahead,
 * the declared variables and one stack of pending items. Errors unwind as ParseError, which
 * parseTemplates turns into a failed Result.
 */
#include "parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory_resource>
#include <optional>
#include <span>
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
// The size is written by hand and must match the rows: too small does not compile, and too large
// leaves entries with an empty name at the end.
constexpr std::array<FuncName, 19> kFuncs{{
    {"and", Func::And},         {"or", Func::Or},       {"not", Func::Not},     {"len", Func::Len},
    {"index", Func::Index},     {"slice", Func::Slice}, {"print", Func::Print}, {"printf", Func::Printf},
    {"println", Func::Println}, {"html", Func::Html},   {"js", Func::Js},       {"urlquery", Func::Urlquery},
    {"eq", Func::Eq},           {"ne", Func::Ne},       {"lt", Func::Lt},       {"le", Func::Le},
    {"gt", Func::Gt},           {"ge", Func::Ge},       {"call", Func::Call},
}};

// Recursive descent over the token stream, with three tokens of look-ahead.
class Parser {
 public:
  Parser(std::string_view text, std::string_view parseName, TreeMap& trees, Arena& arena)
      : text_(text), parseName_(parseName), lex_(text_), trees_(trees), arena_(arena) {}

  void parseAll(std::string_view mainName);

 private:
  // Per-tree state: where the tree's variables start in vars_, and the range
  // nesting. "$" is always in scope and not kept.
  struct Scope {
    std::size_t varsBase = 0;
    int rangeDepth = 0;
  };
  Scope newScope() const { return Scope{vars_.size(), 0}; }

  // The line comes from tokens_[0], the token last read from the lexer, so after look-ahead it can
  // lie past the token that msg is about.
  [[noreturn]] void fail(const std::string& msg) {
    throw ParseError{"template: " + parseName_ + ":" + std::to_string(lineAt(text_, tokens_[0].pos)) + ": " + msg};
  }
  [[noreturn]] void unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::Error) {
      std::string extra;
      if (actionPos_ && lineAt(text_, *actionPos_) != lineAt(text_, t.pos)) {
        extra = " in action started at " + parseName_ + ":" + std::to_string(lineAt(text_, *actionPos_));
        // Drops the ten characters of " in action", so a message ending in "action" goes on with "
        // started at page:3" rather than naming the action twice.
        if (t.val.ends_with(" action")) extra = extra.substr(10);  // not "action in action"
      }
      fail(std::string(t.val) + extra);
    }
    fail("unexpected " + t.describe() + " in " + std::string(context));
  }

  // The token functions return views of the look-ahead: a token that must
  // outlive the next one read is copied.
  const Token& next() {
    if (peekCount_ > 0)
      --peekCount_;
    else
      tokens_[0] = lex_.next();
    // tokens_ is a stack with the newest token at index 0. With peekCount_ at 2, next gives
    // tokens_[1], then tokens_[0], and only then asks the lexer again.
    return tokens_[peekCount_];
  }
  void backup() { ++peekCount_; }
  // Puts t1 back in front of the token just read, which must still be in tokens_[0]; next then
  // returns t1 first. The slot is overwritten, so t1 should be a copy, not a reference into
  // tokens_.
  void backup2(const Token& t1) {
    tokens_[1] = t1;
    peekCount_ = 2;
  }
  // The arguments are in source order: next returns t2, then t1, then the token still in
  // tokens_[0]. This uses all three slots, so nothing else may be pending.
  void backup3(const Token& t2, const Token& t1) {
    tokens_[1] = t1;
    tokens_[2] = t2;
    peekCount_ = 3;
  }
  const Token& peek() {
    if (peekCount_ > 0) return tokens_[peekCount_ - 1];
    peekCount_ = 1;
    tokens_[0] = lex_.next();
    return tokens_[0];
  }
  const Token& nextNonSpace() {
    const Token* t = nullptr;
    do t = &next();
    while (t->type == Tok::Space);
    return *t;
  }
  // Spaces before the token are consumed for good, since only the token itself is put back. A
  // caller that needs to know whether a space was there must peek first, as declarations does. The
  // reference stays good after backup, which changes only the count.
  const Token& peekNonSpace() {
    const Token& t = nextNonSpace();
    backup();
    return t;
  }
  const Token& expect(Tok type, std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.type != type) unexpected(t, context);
    return t;
  }
  // The items read since mark, as the nodes of list.
  void takeItems(ListNode* list, std::size_t mark) {
    list->nodes.assign(arena_, std::span(items_).subspan(mark));
    // Cuts the stack back to the parent's items. If the parent has two pending and the nested list
    // pushed three, mark is 2: items 2 to 4 go to list and the first two stay.
    items_.resize(mark);
  }

  void addTree(std::string_view name, ListNode* root);
  void parseDefinition();
  ListNode* itemList(Node** end);
  Node* textOrAction();
  Node* action();
  PipeNode* pipeline(std::string_view context, Tok end);
  // The variables a pipeline starting with one declares, if it does.
  void declarations(PipeNode& pipe, std::string_view context);
  void checkPipeline(const PipeNode& pipe, std::string_view context);
  // The command whose first token, at pos, is next.
  CommandNode* command(std::size_t pos);
  Node* operand();
  Node* term();
  Node* useVar(std::size_t pos, std::string_view name);
  VariableNode* variable(const Token& t);
  Node* newNumber(const Token& t);
  std::string_view unquote(const Token& t);
  Node* control(NodeType type, std::string_view context);
  Node* loopControl(NodeType type, Token t);
  Node* templateControl();
  Node* blockControl();
  std::string_view templateName(const Token& t, std::string_view context);

  // Bounds the recursion of nested parentheses and blocks.
  struct Nesting {
    explicit Nesting(Parser& p) : parser(p) {
      // When fail throws here the destructor does not run and depth_ stays one too high. That does
      // no harm, as the error ends the whole parse.
      if (++parser.depth_ > kMaxNesting) parser.fail("max expression depth exceeded");
    }
    ~Nesting() { --parser.depth_; }
    Parser& parser;
  };
  static constexpr int kMaxNesting = 1000;

  // Declaration order matters from here on: lex_ is built from text_, and further down items_
  // draws on itemsResource_, which draws on itemsBuffer_. Members are built in this order and
  // destroyed in reverse.
  std::string_view text_;
  std::string parseName_;
  int depth_ = 0;
  Lexer lex_;
  TreeMap& trees_;
  Arena& arena_;
  std::array<Token, 3> tokens_{};
  int peekCount_ = 0;
  std::optional<std::size_t> actionPos_;  // where the action being parsed starts
  std::vector<std::string_view> vars_;    // declared variables of the trees being parsed
  Scope scope_;
  // The items of the lists being parsed, a nested list's above its parent's:
  // each list is copied to the arena once, at its full size, instead of
  // growing there. Most pages fit the first buffer.
  std::array<std::byte, 1024> itemsBuffer_;
  std::pmr::monotonic_buffer_resource itemsResource_{itemsBuffer_.data(), itemsBuffer_.size()};
  std::pmr::vector<Node*> items_{&itemsResource_};
};

// What textOrAction returns for {{end}} and {{else}}.
struct MarkerNode final : Node {
  MarkerNode(NodeType t, std::size_t p) : Node(t, p) {}
  Node* clone(Arena& arena) const override { return arena.make<MarkerNode>(*this); }
  void write(std::string& out) const override { out += type == NodeType::End ? "{{end}}" : "{{else}}"; }
};
bool isMarker(const Node& n) { return n.type == NodeType::End || n.type == NodeType::Else; }
bool isEnd(const Node& n) { return n.type == NodeType::End; }
bool isElse(const Node& n) { return n.type == NodeType::Else; }

// A name may be given twice as long as one of the bodies is empty: the non-empty one wins,
// whichever came first. Two non-empty bodies are an error. parseAll adds the main tree last, so a
// define with the main name stands if the text outside it is empty.
void Parser::addTree(std::string_view name, ListNode* root) {
  auto it = trees_.find(name);
  if (it != trees_.end() && !isEmptyTree(it->second->root)) {
    if (!isEmptyTree(root)) fail("template: multiple definition of template \"" + std::string(name) + "\"");
    return;
  }
  auto tree = std::make_shared<Tree>(std::string(name), root, text_, parseName_);
  if (it == trees_.end())
    trees_.emplace_hint(it, name, std::move(tree));
  else
    it->second = std::move(tree);
}

void Parser::parseAll(std::string_view mainName) {
  auto* root = arena_.make<ListNode>(0);
  // Takes half the buffer at once, 64 entries with 8-byte pointers. A monotonic resource does not
  // reuse what a growing vector gives back, so growing from one element would use up the buffer on
  // outgrown copies.
  items_.reserve(itemsBuffer_.size() / 2 / sizeof(Node*));
  while (peek().type != Tok::Eof) {
    if (peek().type == Tok::LeftDelim) {
      Token delim = next();
      if (nextNonSpace().type == Tok::Define) {
        // A define sees no variables of the text around it and starts outside any range. The old
        // scope comes back afterwards, so top-level variables declared earlier remain usable after
        // the define.
        Scope saved = std::exchange(scope_, newScope());
        parseDefinition();
        vars_.resize(scope_.varsBase);
        scope_ = saved;
        continue;
      }
      // Not a define: the delimiter goes back in front of the token just read, so that
      // textOrAction sees the action from its start. Spaces between the two are lost, which is
      // harmless because action skips them too.
      backup2(delim);
    }
    Node* n = textOrAction();
    if (isMarker(*n)) fail("unexpected " + n->str());
    items_.push_back(n);
  }
  takeItems(root, 0);
  addTree(mainName, root);
}

void Parser::parseDefinition() {
  constexpr std::string_view context = "define clause";
  Token name = nextNonSpace();
  if (name.type != Tok::String && name.type != Tok::RawString) unexpected(name, context);
  const std::string_view treeName = unquote(name);
  expect(Tok::RightDelim, context);
  Node* end = nullptr;
  auto* root = itemList(&end);
  if (!isEnd(*end)) fail("unexpected " + end->str() + " in " + std::string(context));
  addTree(treeName, root);
}

// Reads items up to the first {{end}} or {{else}}, which goes to *end and not into the list; the
// caller decides which of the two it accepts. Running out of text first is an error, so *end is
// set whenever this returns. Nested bodies are read by recursion, so the marker found belongs to
// this list.
ListNode* Parser::itemList(Node** end) {
  const Token& first = peekNonSpace();
  auto* list = arena_.make<ListNode>(first.pos);
  const std::size_t mark = items_.size();
  for (Tok type = first.type; type != Tok::Eof; type = peekNonSpace().type) {
    Node* n = textOrAction();
    if (isMarker(*n)) {
      *end = n;
      takeItems(list, mark);
      return list;
    }
    items_.push_back(n);
  }
  fail("unexpected EOF");
}

Node* Parser::textOrAction() {
  const Token& t = nextNonSpace();
  switch (t.type) {
    case Tok::Text: return arena_.make<TextNode>(t.pos, t.val);
    case Tok::LeftDelim: {
      // Kept for unexpected, which names the starting line when the lexer reports an error on a
      // later line of the same action.
      actionPos_ = t.pos;
      Node* n = action();
      actionPos_.reset();
      return n;
    }
    case Tok::Comment: return arena_.make<CommentNode>(t.pos, t.val);
    default: unexpected(t, "input");
  }
}

Node* Parser::action() {
  const Token& t = nextNonSpace();
  switch (t.type) {
    case Tok::Block: return blockControl();
    case Tok::Break: return loopControl(NodeType::Break, t);
    case Tok::Continue: return loopControl(NodeType::Continue, t);
    case Tok::Else: {
      const Token& p = peekNonSpace();
      // The if or with is only peeked at: it stays in the look-ahead, where control finds it and
      // decides whether to nest a branch. No closing delimiter is expected yet, because the
      // condition still follows.
      if (p.type == Tok::If || p.type == Tok::With) return arena_.make<MarkerNode>(NodeType::Else, p.pos);
      const Token& d = expect(Tok::RightDelim, "else");
      return arena_.make<MarkerNode>(NodeType::Else, d.pos);
    }
    case Tok::End: {
      const Token& d = expect(Tok::RightDelim, "end");
      return arena_.make<MarkerNode>(NodeType::End, d.pos);
    }
    case Tok::If: return control(NodeType::If, "if");
    case Tok::Range: return control(NodeType::Range, "range");
    case Tok::With: return control(NodeType::With, "with");
    case Tok::Template: return templateControl();
    default: break;
  }
  backup();
  const std::size_t pos = t.pos;
  auto* pipe = pipeline("command", Tok::RightDelim);
  return arena_.make<ActionNode>(pos, pipe);
}

// Takes the token by value, since reading the closing delimiter overwrites the look-ahead slot and
// t.pos is needed after that.
Node* Parser::loopControl(NodeType type, Token t) {
  const char* name = type == NodeType::Break ? "{{break}}" : "{{continue}}";
  const Token& d = nextNonSpace();
  if (d.type != Tok::RightDelim) unexpected(d, name);
  if (scope_.rangeDepth == 0) fail(std::string(name) + " outside {{range}}");
  return arena_.make<LoopControlNode>(type, t.pos);
}

Node* Parser::control(NodeType type, std::string_view context) {
  Nesting guard(*this);
  // Variables declared in the pipeline or in either list stay visible until the matching {{end}},
  // where vars_ is cut back to this size.
  const std::size_t varMark = vars_.size();
  auto* pipe = pipeline(context, Tok::RightDelim);
  auto* node = arena_.make<BranchNode>(type, pipe->pos);
  if (type == NodeType::Range) ++scope_.rangeDepth;
  Node* next = nullptr;
  node->list = itemList(&next);
  // Lowered before the else list is read: that list is not part of the loop, so a {{break}} in it
  // needs an outer range.
  if (type == NodeType::Range) --scope_.rangeDepth;
  if (isElse(*next)) {
    // {{else if}} and {{else with}} nest a new branch that shares our {{end}}.
    if (type == NodeType::If && peek().type == Tok::If) {
      this->next();
      node->elseList = arena_.make<ListNode>(next->pos);
      node->elseList->nodes.push_back(arena_, control(NodeType::If, "if"));
    } else if (type == NodeType::With && peek().type == Tok::With) {
      this->next();
      node->elseList = arena_.make<ListNode>(next->pos);
      node->elseList->nodes.push_back(arena_, control(NodeType::With, "with"));
    } else {
      Node* end = nullptr;
      node->elseList = itemList(&end);
      if (!isEnd(*end)) fail("expected end; found " + end->str());
    }
  }
  node->pipe = pipe;
  vars_.resize(varMark);
  return node;
}

std::string_view Parser::templateName(const Token& t, std::string_view context) {
  if (t.type != Tok::String && t.type != Tok::RawString) unexpected(t, context);
  return unquote(t);
}

// The argument is optional: {{template "x"}} leaves pipe null, while {{template "x" .}} puts the
// token read back and parses a pipeline.
Node* Parser::templateControl() {
  constexpr std::string_view context = "template clause";
  Token t = nextNonSpace();
  std::string_view name = templateName(t, context);
  PipeNode* pipe = nullptr;
  if (nextNonSpace().type != Tok::RightDelim) {
    backup();
    pipe = pipeline(context, Tok::RightDelim);
  }
  return arena_.make<TemplateNode>(t.pos, name, pipe);
}

Node* Parser::blockControl() {
  constexpr std::string_view context = "block clause";
  Token t = nextNonSpace();
  std::string_view name = templateName(t, context);
  // Read before the scope changes, so the argument can use the surrounding variables while the
  // block's body cannot. The body becomes a tree of its own, and what stays in place is a call to
  // it with this argument.
  auto* pipe = pipeline(context, Tok::RightDelim);
  Scope saved = std::exchange(scope_, newScope());
  Node* end = nullptr;
  auto* root = itemList(&end);
  if (!isEnd(*end)) fail("unexpected " + end->str() + " in " + std::string(context));
  addTree(name, root);
  vars_.resize(scope_.varsBase);
  scope_ = saved;
  return arena_.make<TemplateNode>(t.pos, name, pipe);
}

// Reads commands until end, which is consumed. A command swallows the | after it but leaves a
// closing delimiter or parenthesis, so this loop sees it: the wrong kind of closer, such as }}
// inside parentheses, falls to the default case and fails.
PipeNode* Parser::pipeline(std::string_view context, Tok end) {
  const Token& first = peekNonSpace();
  auto* pipe = arena_.make<PipeNode>(first.pos);
  if (first.type == Tok::Variable) declarations(*pipe, context);
  for (;;) {
    const Token& t = nextNonSpace();
    if (t.type == end) {
      checkPipeline(*pipe, context);
      return pipe;
    }
    switch (t.type) {
      case Tok::Bool:
      case Tok::CharConstant:
      case Tok::Complex:
      case Tok::Dot:
      case Tok::Field:
      case Tok::Identifier:
      case Tok::Number:
      case Tok::Nil:
      case Tok::RawString:
      case Tok::String:
      case Tok::Variable:
      case Tok::LeftParen:
        backup();
        pipe->cmds.push_back(arena_, command(t.pos));
        break;
      default: unexpected(t, context);
    }
  }
}

// Tells {{$x := 1}} from {{$x}} by reading past the variable. When neither := nor = nor a comma
// follows, the tokens go back and the pipeline starts with the variable as an ordinary operand.
void Parser::declarations(PipeNode& pipe, std::string_view context) {
  for (;;) {
    if (peekNonSpace().type != Tok::Variable) break;
    Token v = next();
    Token after = peek();
    Token n = peekNonSpace();
    if (n.type == Tok::Assign || n.type == Tok::Declare) {
      pipe.isAssign = n.type == Tok::Assign;
      nextNonSpace();
      pipe.decl.push_back(arena_, variable(v));
      vars_.push_back(v.val);
    } else if (n.type == Tok::Char && n.val == ",") {
      nextNonSpace();
      pipe.decl.push_back(arena_, variable(v));
      vars_.push_back(v.val);
      // The context text also steers the parse here: only "range", as action passes it, allows a
      // second variable. In {{range $i, $e := .L}} the comma after $i finds one declaration and
      // loops; a comma after $e finds two and fails.
      if (context == "range" && pipe.decl.size() < 2) {
        Tok p = peekNonSpace().type;
        if (p == Tok::Variable || p == Tok::RightDelim || p == Tok::RightParen) continue;
        fail("range can only initialize variables");
      }
      fail("too many declarations in " + std::string(context));
    } else if (after.type == Tok::Space) {
      // The space must go back as well. It separates arguments: without it operand would take the
      // field in {{$x .Y}} as a field of $x, not as a second argument.
      backup3(v, after);
    } else {
      backup2(v);
    }
    break;
  }
}

// A literal, nil or dot may only open a pipeline, since later stages receive the previous result
// and must be callable: {{1 | 2}} fails at stage 2. The loop starts at index 1, and args[0] exists
// because command refuses to return an empty command.
void Parser::checkPipeline(const PipeNode& pipe, std::string_view context) {
  if (pipe.cmds.empty()) fail("missing value for " + std::string(context));
  for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
    switch (pipe.cmds[i]->args[0]->type) {
      case NodeType::Bool:
      case NodeType::Dot:
      case NodeType::Nil:
      case NodeType::Number:
      case NodeType::String: fail("non executable command in pipeline stage " + std::to_string(i + 1));
      default: break;
    }
  }
}

CommandNode* Parser::command(std::size_t pos) {
  auto* cmd = arena_.make<CommandNode>(pos);
  for (;;) {
    // The operand's look-ahead passes over white space before it.
    if (Node* op = operand()) cmd->args.push_back(arena_, op);
    // In {{f .A }} the space after .A leads to one more round, where operand puts the delimiter
    // back and returns null; this call then reads it and ends the command.
    const Token& t = next();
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

Node* Parser::operand() {
  Node* node = term();
  if (!node) return nullptr;
  if (peek().type != Tok::Field) return node;
  const std::size_t pos = peek().pos;
  // .A.B and $x.A extend the field or variable; other terms become a chain.
  ArenaList<std::string_view, 2>* idents = nullptr;
  if (node->type == NodeType::Field) idents = &static_cast<FieldNode*>(node)->idents;
  if (node->type == NodeType::Variable) idents = &static_cast<VariableNode*>(node)->idents;
  if (idents) {
    while (peek().type == Tok::Field) idents->push_back(arena_, next().val.substr(1));
    // An extended field or variable takes the position of the first field added to it, not of its
    // own start.
    node->pos = pos;
    return node;
  }
  auto* chain = arena_.make<ChainNode>(pos, nullptr);
  while (peek().type == Tok::Field) chain->fields.push_back(arena_, next().val.substr(1));
  // A chain needs a term that can have fields, such as a parenthesized pipeline or a function
  // name; constants, nil and dot are refused.
  switch (node->type) {
    case NodeType::Bool:
    case NodeType::String:
    case NodeType::Number:
    case NodeType::Nil:
    case NodeType::Dot: fail("unexpected . after term " + goQuoteString(node->str()));
    default:
      chain->pos = node->pos;
      chain->node = node;
      return chain;
  }
}

// Returns null, with the token put back, when no operand starts here, and leaves it to command to
// decide whether that token may follow. Function names are resolved now, so an unknown one fails
// the parse and not the execution.
Node* Parser::term() {
  const Token& t = nextNonSpace();
  switch (t.type) {
    case Tok::Identifier: {
      Func f;
      if (!lookupFunction(t.val, &f)) fail("function " + goQuoteString(t.val) + " not defined");
      return arena_.make<IdentifierNode>(t.pos, t.val, f);
    }
    case Tok::Dot: return arena_.make<DotNode>(t.pos);
    case Tok::Nil: return arena_.make<NilNode>(t.pos);
    case Tok::Variable: return useVar(t.pos, t.val);
    case Tok::Field: {
      auto* field = arena_.make<FieldNode>(t.pos);
      field->idents.push_back(arena_, t.val.substr(1));
      return field;
    }
    case Tok::Bool: return arena_.make<BoolNode>(t.pos, t.val == "true");
    case Tok::CharConstant:
    case Tok::Complex:
    case Tok::Number: return newNumber(t);
    case Tok::LeftParen: {
      Nesting guard(*this);
      return pipeline("parenthesized pipeline", Tok::RightParen);
    }
    case Tok::String:
    case Tok::RawString: return arena_.make<StringNode>(t.pos, t.val, unquote(t));
    default: backup(); return nullptr;
  }
}

VariableNode* Parser::variable(const Token& t) {
  auto* var = arena_.make<VariableNode>(t.pos);
  var->idents.push_back(arena_, t.val);
  return var;
}

// Splits the name at its dots: "$x.A.B" gives "$x", "A" and "B". Only the first part is looked up,
// and from varsBase on, which hides the variables of an enclosing tree.
Node* Parser::useVar(std::size_t pos, std::string_view name) {
  auto* var = arena_.make<VariableNode>(pos);
  std::size_t start = 0;
  for (std::size_t i = 1; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      var->idents.push_back(arena_, name.substr(start, i - start));
      start = i + 1;
    }
  }
  if (var->idents[0] == "$") return var;
  for (std::size_t i = scope_.varsBase; i < vars_.size(); ++i)
    if (vars_[i] == var->idents[0]) return var;
  fail("undefined variable " + goQuoteString(var->idents[0]));
}

std::string_view Parser::unquote(const Token& t) {
  // Most quoted text is plain ASCII without escapes: its value is a view of the source.
  if (t.type == Tok::String || t.type == Tok::RawString) {
    std::string_view body = t.val.substr(1, t.val.size() - 2);
    // The test holds for signed and unsigned char alike: a byte above 0x7f is either negative, and
    // so below the space, or too large. Raw strings with line breaks also take the slower path.
    if (std::ranges::all_of(body, [](char c) { return c >= ' ' && c < 0x7f && c != '\\'; })) return body;
  }
  auto s = unquoteGo(t.val);
  if (!s) fail(s.error().message);
  // The decoded string is a local, so the node needs a copy that lives as long as the arena.
  return arena_.copy(*s);
}

Node* Parser::newNumber(const Token& t) {
  auto* node = arena_.make<NumberNode>(t.pos, t.val);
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
  // An integer too large for an int is not an error here; the text is kept in the node, copied
  // because n ends with this call.
  node->overflow = arena_.copy(n->overflow);
  return node;
}

}  // namespace

// Leaves *out untouched when the name is unknown, so the result must be checked before it is read.
bool lookupFunction(std::string_view name, Func* out) {
  for (const auto& f : kFuncs) {
    if (f.name == name) {
      *out = f.func;
      return true;
    }
  }
  return false;
}

base::Result<TreeMap> parseTemplates(std::string_view mainName, std::string_view text, std::string_view parseName,
                                     Arena& arena) {
  TreeMap trees;
  // Only ParseError is turned into a Result; other exceptions, such as a failed allocation, pass
  // through. On an error the trees gathered so far are dropped with the map, while nodes already
  // made stay in the caller's arena.
  try {
    Parser p(text, parseName, trees, arena);
    p.parseAll(mainName);
  } catch (const ParseError& e) {
    return base::fail(e.message);
  }
  return trees;
}

}  // namespace tmpl::detail

#include "escaper.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string_view>

#include "bytes.hpp"

namespace tmpl::detail {
namespace {

// These are the escapers an author may write in a pipeline. escapeAction restricts where they
// stand, and ensurePipelineContains merges them with the inserted ones.
bool isPredefinedEscaper(Func f) { return f == Func::Html || f == Func::Urlquery; }

// The predefined escaper an inserted escaper may be merged with.
Func normalizeEscaper(Func f) {
  switch (f) {
    case Func::EscAttr:
    case Func::EscHtml:
    case Func::EscRcdata: return Func::Html;
    case Func::EscUrlEscaper:
    case Func::EscUrlNormalizer: return Func::Urlquery;
    default: return f;
  }
}

// The names an escaper call shows, by function: read at every inserted call.
constexpr auto kEscaperNames = [] {
  using namespace std::string_view_literals;
  // Sized by the value of EscCssValue. A function numbered higher would be written outside the
  // array, which stops compilation because this runs as a constant expression; one without a name
  // here reads as empty.
  std::array<std::string_view, static_cast<std::size_t>(Func::EscCssValue) + 1> names{};
  auto set = [&names](Func f, std::string_view name) { names[static_cast<std::size_t>(f)] = name; };
  set(Func::Html, "html"sv);
  set(Func::Urlquery, "urlquery"sv);
  set(Func::EscHtml, "_html_template_htmlescaper"sv);
  set(Func::EscAttr, "_html_template_attrescaper"sv);
  set(Func::EscRcdata, "_html_template_rcdataescaper"sv);
  set(Func::EscNospace, "_html_template_nospaceescaper"sv);
  set(Func::EscHtmlName, "_html_template_htmlnamefilter"sv);
  set(Func::EscComment, "_html_template_commentescaper"sv);
  set(Func::EscUrlFilter, "_html_template_urlfilter"sv);
  set(Func::EscUrlNormalizer, "_html_template_urlnormalizer"sv);
  set(Func::EscUrlEscaper, "_html_template_urlescaper"sv);
  set(Func::EscSrcset, "_html_template_srcsetescaper"sv);
  set(Func::EscJsVal, "_html_template_jsvalescaper"sv);
  set(Func::EscJsStr, "_html_template_jsstrescaper"sv);
  set(Func::EscJsTmplLit, "_html_template_jstmpllitescaper"sv);
  set(Func::EscJsRegexp, "_html_template_jsregexpescaper"sv);
  set(Func::EscCss, "_html_template_cssescaper"sv);
  set(Func::EscCssValue, "_html_template_cssvaluefilter"sv);
  set(Func::EvalArgs, "_eval_args_"sv);
  return names;
}();

std::string_view escaperName(Func f) { return kEscaperNames[static_cast<std::size_t>(f)]; }

// A command calling an escaper on the piped value, made with its identifier.
struct EscaperCall {
  // cmd.args holds the address of id, so the pair has to stay where it is built; both ways of
  // making one place it in the arena.
  EscaperCall(Arena& arena, Func f, std::size_t pos) : id(pos, escaperName(f), f), cmd(pos) {
    cmd.args.push_back(arena, &id);
  }
  IdentifierNode id;
  CommandNode cmd;
};

// Makes the escaper calls of one commit from a block of the arena sized for
// all of them, rather than two arena allocations for each.
class EscaperCalls {
 public:
  EscaperCalls(Arena& arena, std::size_t expected) : arena_(arena), left_(expected) {
    // With nothing expected next_ stays null, and make does not touch it because left_ is zero.
    if (expected)
      next_ =
          static_cast<EscaperCall*>(arena.resource()->allocate(expected * sizeof(EscaperCall), alignof(EscaperCall)));
  }

  CommandNode* make(Func f, std::size_t pos) {
    // Going past the estimate is allowed. Splitting a call such as html with two arguments in
    // ensurePipelineContains takes a call that commit does not count, and the surplus is allocated
    // singly.
    if (left_ == 0) return &arena_.make<EscaperCall>(arena_, f, pos)->cmd;
    --left_;
    return &(::new (next_++) EscaperCall(arena_, f, pos))->cmd;
  }

 private:
  Arena& arena_;
  EscaperCall* next_ = nullptr;
  std::size_t left_;
};

// Null for a command that starts with something other than a function name, such as a field, so
// callers must test the result.
const IdentifierNode* firstIdent(const CommandNode& cmd) {
  if (cmd.args.empty() || cmd.args[0]->type != NodeType::Identifier) return nullptr;
  return static_cast<const IdentifierNode*>(cmd.args[0]);
}

// Appends the escapers to the pipeline, merging with a predefined escaper
// (html, urlquery) the author already ended it with.
void ensurePipelineContains(Arena& arena, EscaperCalls& calls, PipeNode& p, std::span<Func> s) {
  if (s.empty()) return;
  std::size_t pipelineLen = p.cmds.size();
  if (pipelineLen > 0) {
    CommandNode& last = *p.cmds.back();
    if (auto* id = firstIdent(last); id && isPredefinedEscaper(id->func)) {
      // Read before args[0] is replaced below, as the new command still needs the function.
      Func esc = id->func;
      if (p.cmds.size() == 1 && last.args.size() > 1) {
        // {{html a b}} becomes {{_eval_args_ a b | html}} so html can merge.
        last.args[0] = arena.make<IdentifierNode>(last.args[0]->pos, escaperName(Func::EvalArgs), Func::EvalArgs);
        p.cmds.push_back(arena, calls.make(esc, p.pos));
        ++pipelineLen;
      }
      // An author's escaper equal to a needed one is cut from its place and added again in the
      // right order. For ".X | urlquery" needing EscUrlFilter, EscUrlNormalizer and EscAttr, the
      // second becomes Urlquery and pipelineLen drops from 2 to 1, which gives .X, the filter,
      // urlquery and the attribute escaper.
      bool dup = false;
      for (Func& e : s) {
        if (normalizeEscaper(e) == esc) {
          e = esc;
          dup = true;
        }
      }
      if (dup) --pipelineLen;
    }
  }
  auto alreadyThere = [&](Func f) {
    // The span is taken anew at each call, because push_back below may move the commands to a
    // larger buffer.
    return std::ranges::any_of(std::span(p.cmds).first(pipelineLen), [f](const CommandNode* cmd) {
      const IdentifierNode* id = firstIdent(*cmd);
      return id && normalizeEscaper(id->func) == normalizeEscaper(f);
    });
  };
  // The escapers go after the first pipelineLen commands, which alone are
  // searched: the pipeline is edited in place.
  p.cmds.truncate(pipelineLen);
  for (Func f : s) {
    if (!alreadyThere(f)) p.cmds.push_back(arena, calls.make(f, p.pos));
  }
}

// Applies edits, the last one of each node only.
template <class N, class E, class Apply>
void applyLastEdits(std::vector<std::pair<N*, E>>& edits, Apply apply) {
  // Nodes are usually edited once each, in the order the arena made them:
  // then the edits are in order already.
  auto byNode = [](const auto& e) { return e.first; };
  // Equal neighbours count as out of order too, though sorting them changes nothing. The sort must
  // be stable: edits of one node keep the order they were made in, so the last is still the latest
  // decision.
  if (std::ranges::adjacent_find(edits, std::greater_equal<>{}, byNode) != edits.end())
    std::ranges::stable_sort(edits, std::less<>{}, byNode);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Compares neighbours only, which finds a node's last edit because all of its edits now stand
    // together.
    if (i + 1 == edits.size() || edits[i + 1].first != edits[i].first) apply(*edits[i].first, edits[i].second);
  }
  edits.clear();
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  if (to.empty())
    to = std::move(from);
  else
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// The caller's own trees come first; derived_ holds the copies made for other contexts that commit
// has yet to publish.
Tree* Escaper::lookup(const std::string& name) {
  if (auto it = trees_->find(name); it != trees_->end()) return it->second.get();
  if (auto it = derived_.find(name); it != derived_.end()) return it->second.get();
  return nullptr;
}

int Escaper::lineOf(const Node& n) const {
  // All trees of a set come from one text.
  return trees_->empty() ? 0 : lineAt(trees_->begin()->second->source, n.pos);
}

// Uses the most exact place the error has: a position in the source text, else a line, else just
// the template's name.
std::string Escaper::describe(const EscapeError& e, const std::string& name) const {
  if (e.pos) {
    // All trees of a set come from one text.
    const Tree* any = trees_->empty() ? nullptr : trees_->begin()->second.get();
    if (any) return "html/template:" + errorLocation(*any, *e.pos) + ": " + e.description;
  }
  if (e.line) return "html/template:" + name + ":" + std::to_string(e.line) + ": " + e.description;
  return "html/template:" + name + ": " + e.description;
}

base::Result<void> Escaper::escapeTemplate(const std::string& name) {
  Tree* t = lookup(name);
  auto [c, dname] = escapeTree(Context{}, t ? t->root : nullptr, name);
  if (c.err) return base::fail(describe((*errors_)[c.err], name));
  if (c.state != State::Text)
    return base::fail("html/template:" + name + ": ends in a non-text context: " + c.str(*errors_));
  commit();
  return {};
}

void Escaper::commit() {
  // Derived trees are entered under their mangled names, which the edited template calls refer to.
  // The map shares each tree, so the node edits below show in it as well.
  for (auto& [name, tree] : derived_) trees_->insert_or_assign(name, tree);
  // Counts superseded edits too, so it may exceed what is used.
  std::size_t expected = 0;
  for (const auto& edit : actionEdits_) expected += edit.second.size;
  EscaperCalls calls(*arena_, expected);
  applyLastEdits(actionEdits_, [&](ActionNode& node, Escapers& fns) {
    ensurePipelineContains(*arena_, calls, *node.pipe, std::span(fns.fns).first(fns.size));
  });
  applyLastEdits(templateEdits_, [](TemplateNode& node, std::string_view name) { node.name = name; });
  applyLastEdits(textEdits_, [](TextNode& node, std::string_view text) { node.text = text; });
  // Calls matter only within one walk. output_ is kept, so later walks do not escape the same
  // templates again.
  called_.clear();
}

Context Escaper::escape(const Context& c, Node* n) {
  switch (n->type) {
    case NodeType::Action: return escapeAction(c, static_cast<ActionNode*>(n));
    case NodeType::Break:
    case NodeType::Continue: {
      // The context is filed with the innermost range for joinRange, together with its node for
      // error messages. rangeContext_ is used unchecked, so these nodes may be visited only inside
      // a range.
      Context at = c;
      at.node = n;
      (n->type == NodeType::Break ? rangeContext_->breaks : rangeContext_->continues).push_back(at);
      // Nothing after a break or continue runs in this list. Dead makes escapeList stop, and join
      // then takes the other branch's context.
      Context dead;
      dead.state = State::Dead;
      return dead;
    }
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: return escapeBranch(c, static_cast<BranchNode*>(n));
    case NodeType::List: return escapeList(c, static_cast<ListNode*>(n));
    case NodeType::Template: return escapeTemplateCall(c, static_cast<TemplateNode*>(n));
    case NodeType::Text: return escapeText(c, static_cast<TextNode*>(n));
    default:  // comments
      return c;
  }
}

Context Escaper::escapeList(Context c, ListNode* n) {
  // A branch without an else has no list and leaves the context as it was.
  if (!n) return c;
  for (Node* m : n->nodes) {
    c = escape(c, m);
    if (c.state == State::Dead) break;
  }
  return c;
}

Context Escaper::escapeListConditionally(const Context& c, ListNode* n, const std::string* filterName,
                                         const Context* assumed, bool* ok) {
  // The trial works on copies, so dropping e1 undoes all it learned and recorded.
  Escaper e1(*trees_, *arena_);
  // Shared by pointer rather than copied: breaks and continues met in the trial reach the caller's
  // lists even when the trial is dropped.
  e1.rangeContext_ = rangeContext_;
  e1.treeNesting_ = treeNesting_;
  e1.errors_ = errors_;
  e1.output_ = output_;
  e1.derived_ = derived_;
  // With a null filterName ok is false whatever happens, so the caller gets the resulting context
  // and the edits are thrown away.
  Context r = e1.escapeList(c, n);
  // The trial's results hold when they do not depend on an assumed output
  // context, or when that assumption turned out right.
  *ok = filterName && r.state != State::Error && (!e1.called_.contains(*filterName) || assumed->eq(r));
  if (*ok) {
    // The trial started from copies of these two and only added to them.
    output_ = std::move(e1.output_);
    derived_ = std::move(e1.derived_);
    // The caller's own recursion check needs to know which templates the trial called, however
    // deep.
    for (auto& [k, v] : e1.called_) called_[k] = v;
    append(actionEdits_, std::move(e1.actionEdits_));
    append(templateEdits_, std::move(e1.templateEdits_));
    append(textEdits_, std::move(e1.textEdits_));
  }
  return r;
}

Context Escaper::escapeAction(Context c, ActionNode* n) {
  if (!n->pipe->decl.empty()) return c;  // an assignment prints nothing
  c = nudge(c);
  for (std::size_t pos = 0; pos < n->pipe->cmds.size(); ++pos) {
    const IdentifierNode* id = firstIdent(*n->pipe->cmds[pos]);
    if (!id || !isPredefinedEscaper(id->func)) continue;
    if (pos < n->pipe->cmds.size() - 1 ||
        (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && id->func == Func::Html))
      return errorContext(*errors_, "predefined escaper \"" + std::string(id->ident) + "\" disallowed in template",
                          n->pos);
  }
  Escapers s;
  switch (c.state) {
    case State::Error: return c;
    case State::URL:
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL:
      switch (c.urlPart) {
        case UrlPart::None: s.push_back(Func::EscUrlFilter); [[fallthrough]];
        case UrlPart::PreQuery:
          s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Func::EscCss : Func::EscUrlNormalizer);
          break;
        case UrlPart::QueryOrFrag: s.push_back(Func::EscUrlEscaper); break;
        case UrlPart::Unknown:
          return errorContext(*errors_, n->str() + " appears in an ambiguous context within a URL", n->pos);
      }
      break;
    case State::JS:
      s.push_back(Func::EscJsVal);
      c.jsCtx = JsCtx::DivOp;  // a slash after a value divides
      break;
    case State::JSDqStr:
    case State::JSSqStr: s.push_back(Func::EscJsStr); break;
    case State::JSTmplLit: s.push_back(Func::EscJsTmplLit); break;
    case State::JSRegexp: s.push_back(Func::EscJsRegexp); break;
    case State::CSS: s.push_back(Func::EscCssValue); break;
    case State::Text: s.push_back(Func::EscHtml); break;
    case State::RCDATA: s.push_back(Func::EscRcdata); break;
    case State::Attr: break;  // the delimiter decides below
    case State::AttrName:
    case State::Tag:
      c.state = State::AttrName;
      s.push_back(Func::EscHtmlName);
      break;
    case State::Srcset: s.push_back(Func::EscSrcset); break;
    default:
      if (isComment(c.state)) {
        s.push_back(Func::EscComment);
        break;
      }
      return errorContext(*errors_, "unexpected state " + c.str(*errors_), n->pos);
  }
  switch (c.delim) {
    case Delim::None: break;
    case Delim::SpaceOrTagEnd: s.push_back(Func::EscNospace); break;
    default: s.push_back(Func::EscAttr);
  }
  if (actionEdits_.empty()) actionEdits_.reserve(16);  // pages hold a few dozen actions: fewer regrowths
  actionEdits_.emplace_back(n, s);
  return c;
}

Context Escaper::join(const Context& a, const Context& b, const Node* node, const char* nodeName) {
  // An error outranks everything, so the first one found is the one reported. A dead branch yields
  // to the other, since no output follows it.
  if (a.state == State::Error) return a;
  if (b.state == State::Error) return b;
  if (a.state == State::Dead) return b;
  if (b.state == State::Dead) return a;
  if (a.eq(b)) return a;
  // Borrows one field from b: if the contexts are then equal, that field was their only
  // difference. It becomes Unknown, which is an error only if a later value depends on it.
  Context c = a;
  c.urlPart = b.urlPart;
  if (c.eq(b)) {
    c.urlPart = UrlPart::Unknown;
    return c;
  }
  c = a;
  c.jsCtx = b.jsCtx;
  if (c.eq(b)) {
    c.jsCtx = JsCtx::Unknown;
    return c;
  }
  // A nudged context may join an unnudged one: <p title={{if .C}}{{.}}{{end}}.
  Context na = nudge(a), nb = nudge(b);
  // Recursion goes on only while nudging changes one of the two. A failed nudged join falls
  // through, so the message shows the contexts as they were.
  if (!(na.eq(a) && nb.eq(b))) {
    Context e = join(na, nb, node, nodeName);
    if (e.state != State::Error) return e;
  }
  return errorContext(*errors_,
                      "{{" + std::string(nodeName) + "}} branches end in different contexts: " + a.str(*errors_) +
                          ", " + b.str(*errors_),
                      node->pos);
}

Context Escaper::joinRange(Context c0, RangeContext* rc) {
  // Breaks and continues both lead back to the loop's start.
  for (const auto& [exits, word] : {std::pair{&rc->breaks, "break"}, std::pair{&rc->continues, "continue"}}) {
    for (const auto& c : *exits) {
      c0 = join(c0, c, static_cast<const Node*>(c.node), "range");
      if (c0.state == State::Error) {
        (*errors_)[c0.err].line = lineOf(*static_cast<const Node*>(c.node));
        (*errors_)[c0.err].description = std::string("at range loop ") + word + ": " + (*errors_)[c0.err].description;
        return c0;
      }
    }
  }
  return c0;
}

Context Escaper::escapeBranch(const Context& c, BranchNode* n) {
  const char* nodeName = n->keyword();
  bool isRange = n->type == NodeType::Range;
  Context c0;
  if (isRange) {
    RangeContext rc;
    rc.outer = rangeContext_;
    rangeContext_ = &rc;
    c0 = escapeList(c, n->list);
    if (c0.state != State::Error) c0 = joinRange(c0, &rc);
    rangeContext_ = rc.outer;
    if (c0.state == State::Error) return c0;
    // The body may run again: once more from where it ended must end alike.
    RangeContext rc2;
    rc2.outer = rangeContext_;
    rangeContext_ = &rc2;
    bool ok = false;
    Context c1 = escapeListConditionally(c0, n->list, nullptr, nullptr, &ok);
    c0 = join(c0, c1, n, nodeName);
    if (c0.state == State::Error) {
      rangeContext_ = rc2.outer;
      (*errors_)[c0.err].line = lineOf(*n);
      (*errors_)[c0.err].description = "on range loop re-entry: " + (*errors_)[c0.err].description;
      return c0;
    }
    c0 = joinRange(c0, &rc2);
    rangeContext_ = rc2.outer;
    if (c0.state == State::Error) return c0;
  } else {
    c0 = escapeList(c, n->list);
  }
  Context c1 = escapeList(c, n->elseList);
  return join(c0, c1, n, nodeName);
}

Context Escaper::escapeTemplateCall(const Context& c, TemplateNode* n) {
  auto [out, name] = escapeTree(c, n, std::string(n->name));
  if (name != n->name) templateEdits_.emplace_back(n, arena_->copy(name));
  return out;
}

std::pair<Context, std::string> Escaper::escapeTree(const Context& c, const Node* node, const std::string& name) {
  std::string dname = c.mangle(name);
  called_[dname] = true;
  if (auto it = output_.find(dname); it != output_.end()) return {it->second, dname};
  Tree* t = lookup(name);
  if (!t)
    return {errorContext(*errors_, "no such template \"" + name + "\"", node ? std::optional(node->pos) : std::nullopt),
            dname};
  if (dname != name) {
    Tree* dt = lookup(dname);
    if (!dt) {
      auto copy = std::make_shared<Tree>(Tree{dname, cloneAs(*t->root, *arena_), t->source, t->parseName});
      dt = copy.get();
      derived_[dname] = std::move(copy);
    }
    t = dt;
  }
  // A context that grows at every call (a template literal left open before a recursive
  // call) never reaches a fixed point; give up long before the stack would.
  constexpr int kMaxTreeNesting = 100;
  if (treeNesting_ >= kMaxTreeNesting)
    return {errorContext(*errors_, "cannot compute output context for template " + t->name, t->root->pos), dname};
  ++treeNesting_;
  Context out = computeOutCtx(c, t);
  --treeNesting_;
  return {out, dname};
}

// Tries at most two assumptions. The first is that the template ends in the context it starts in,
// which must hold only if it calls itself.
Context Escaper::computeOutCtx(const Context& c, Tree* t) {
  bool ok = false;
  Context c1 = escapeTemplateBody(c, t, &ok);
  if (!ok) {
    // Look for a fixed point by assuming c1 as the output context.
    bool ok2 = false;
    // This time c1 is both the start and the assumed end, so for a recursive template success
    // means the body leads from c1 back to c1.
    Context c2 = escapeTemplateBody(c1, t, &ok2);
    if (ok2) {
      c1 = c2;
      ok = true;
    }
  }
  // An error already in c1 is returned as it is, being more exact than this message.
  if (!ok && c1.state != State::Error)
    return errorContext(*errors_, "cannot compute output context for template " + t->name, t->root->pos);
  return c1;
}

Context Escaper::escapeTemplateBody(const Context& c, Tree* t, bool* ok) {
  // Assume the output context equals the input so recursive calls end.
  output_.insert_or_assign(t->name, c);
  return escapeListConditionally(c, t->root, &t->name, &c, ok);
}

Context Escaper::escapeText(Context c, TextNode* n) {
  std::string_view s = n->text;
  std::size_t written = 0, i = 0;
  std::string b;
  EndTagCache endTags;
  while (i != s.size()) {
    // The context moves in place; the loop needs only these of the one it
    // left. The state is held word-wide: a byte spilled and read back as a word
    // would stall on its own store, at every step.
    const State from = c.state;
    const auto fromWord = static_cast<unsigned>(from);
    const bool fromText = from == State::Text || from == State::RCDATA;
    const bool fromComment = isComment(from) && c.delim == Delim::None;
    const bool fromScriptLiteral = isInScriptLiteral(from);
    std::size_t i1 = i + contextAfterText(c, s.substr(i), *errors_, endTags);
    auto moved = [&] { return static_cast<unsigned>(c.state) != fromWord; };
    // Most steps are in tags, scripts and styles, and enter no comment: no text of theirs changes.
    if (!fromText && !fromComment && !fromScriptLiteral && !isComment(c.state)) {
      if (i == i1 && !moved()) break;  // a fault of the stepper: reported below
      i = i1;
      continue;
    }
    if (fromText) {
      // Escape each '<' that opens nothing; the one that starts the next
      // context is left as it is.
      const std::size_t end = moved() ? textEndBefore(s, i, i1) : i1;
      for (std::size_t j = s.find('<', i); j < end; j = s.find('<', j + 1)) {
        if (!equalsLower(s.substr(j, 9), "<!doctype")) {
          b.append(s.substr(written, j - written));
          b += "&lt;";
          written = j + 1;
        }
      }
    } else if (fromComment) {
      // Comments are dropped; in scripts and styles they still separate tokens.
      if (from == State::JSBlockCmt) {
        std::string_view body = s.substr(written, i1 - written);
        bool nl = body.find_first_of("\n\r") != std::string_view::npos ||
                  body.find("\u2028") != std::string_view::npos || body.find("\u2029") != std::string_view::npos;
        b += nl ? '\n' : ' ';
      } else if (from == State::CSSBlockCmt) {
        b += ' ';
      }
      written = i1;
    }
    if (moved() && isComment(c.state) && c.delim == Delim::None) {
      // Keep the text before the comment's opening token.
      std::size_t cs = i1 - 2;
      if (c.state == State::HTMLCmt || c.state == State::JSHTMLOpenCmt)
        cs -= 2;
      else if (c.state == State::JSHTMLCloseCmt)
        cs -= 1;
      b.append(s.substr(written, cs - written));
      written = i1;
    }
    if (fromScriptLiteral && containsSpecialScriptTag(s.substr(i, i1 - i))) {
      b.append(s.substr(written, i - std::min(written, i)));
      b += escapeSpecialScriptTags(s.substr(i, i1 - i));
      written = i1;
    }
    if (i == i1 && !moved()) break;
    i = i1;
  }
  if (i != s.size()) {
    // No progress: a context machine fault; refuse rather than loop.
    return errorContext(*errors_, "internal error: no progress escaping text in " + c.str(*errors_), n->pos);
  }
  if (written != 0 && c.state != State::Error) {
    if (!isComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
    textEdits_.emplace_back(n, arena_->copy(b));
  }
  return c;
}

}  // namespace tmpl::detail

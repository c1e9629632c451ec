#pragma once
// Contextual auto-escaping: walks a template from the start of an HTML
// document, works out the context of every action and inserts the escaping
// functions that context needs; templates called in other contexts are
// escaped as derived copies.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arena.hpp"
#include "ast.hpp"
#include "base/error.hpp"
#include "context.hpp"
#include "parser.hpp"

namespace tmpl::detail {

class Escaper {
 public:
  // trees is the set's template map; commits add derived templates to it.
  // Derived templates and rewritten text live in arena.
  Escaper(TreeMap& trees, Arena& arena) : trees_(&trees), arena_(&arena) {}
  Escaper(const Escaper&) = delete;  // errors_ may point into it
  Escaper& operator=(const Escaper&) = delete;

  // Escapes the named template and everything it calls; on success the
  // changes are applied to the trees.
  base::Result<void> escapeTemplate(const std::string& name);

 private:
  // The escapers an action's pipeline is to end with (at most three apply).
  struct Escapers {
    std::array<Func, 4> fns{};
    std::size_t size = 0;
    void push_back(Func f) { fns[size++] = f; }
  };
  // Edits found while escaping, applied only when the whole walk succeeds. A
  // node escaped again (a loop body, a template's second attempt) is edited
  // again: the last edit of a node wins.
  template <class N, class E>
  using Edits = std::vector<std::pair<N*, E>>;

  struct RangeContext {
    RangeContext* outer = nullptr;
    std::vector<Context> breaks;
    std::vector<Context> continues;
  };

  Context escape(const Context& c, Node* n);
  Context escapeList(Context c, ListNode* n);
  Context escapeListConditionally(const Context& c, ListNode* n, const std::string* filterName, const Context* assumed,
                                  bool* ok);
  Context escapeAction(Context c, ActionNode* n);
  Context escapeBranch(const Context& c, BranchNode* n);
  Context escapeTemplateCall(const Context& c, TemplateNode* n);
  std::pair<Context, std::string> escapeTree(const Context& c, const Node* node, const std::string& name);
  Context computeOutCtx(const Context& c, Tree* t);
  Context escapeTemplateBody(const Context& c, Tree* t, bool* ok);
  Context escapeText(Context c, TextNode* n);
  Context join(const Context& a, const Context& b, const Node* node, const char* nodeName);
  Context joinRange(Context c0, RangeContext* rc);
  Tree* lookup(const std::string& name);
  void commit();
  std::string describe(const EscapeError& e, const std::string& name) const;
  // The line of the set's text a node starts on.
  int lineOf(const Node& n) const;

  TreeMap* trees_;
  Arena* arena_;
  std::map<std::string, Context> output_;
  std::map<std::string, std::shared_ptr<Tree>> derived_;
  std::map<std::string, bool> called_;
  Edits<ActionNode, Escapers> actionEdits_;
  Edits<TemplateNode, std::string_view> templateEdits_;
  Edits<TextNode, std::string_view> textEdits_;
  EscapeErrors ownErrors_;
  // Its own, or those of the escaper whose trial (escapeListConditionally) it is.
  EscapeErrors* errors_ = &ownErrors_;
  RangeContext* rangeContext_ = nullptr;
  int treeNesting_ = 0;  // escapeTree calls in progress
};

}  // namespace tmpl::detail

#pragma once
// Contextual auto-escaping: walks a template from the start of an HTML
// document, works out the context of every action and inserts the escaping
// functions that context needs; templates called in other contexts are
// escaped as derived copies.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ast.hpp"
#include "base/error.hpp"
#include "context.hpp"
#include "parser.hpp"

namespace tmpl::detail {

class Escaper {
 public:
  // trees is the set's template map; commits add derived templates to it.
  explicit Escaper(TreeMap& trees) : trees_(&trees) {}

  // Escapes the named template and everything it calls; on success the
  // changes are applied to the trees.
  base::Result<void> escapeTemplate(const std::string& name);

 private:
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
  std::pair<Context, std::string> escapeTree(const Context& c, const Node* node, const std::string& name, int line);
  Context computeOutCtx(const Context& c, Tree* t);
  Context escapeTemplateBody(const Context& c, Tree* t, bool* ok);
  Context escapeText(Context c, TextNode* n);
  Context join(const Context& a, const Context& b, const Node* node, const char* nodeName);
  Context joinRange(Context c0, RangeContext* rc);
  Tree* lookup(const std::string& name);
  void commit();
  std::string describe(const EscapeError& e, const std::string& name) const;

  TreeMap* trees_;
  std::map<std::string, Context> output_;
  std::map<std::string, std::shared_ptr<Tree>> derived_;
  std::map<std::string, bool> called_;
  std::unordered_map<ActionNode*, std::vector<Func>> actionEdits_;
  std::unordered_map<TemplateNode*, std::string> templateEdits_;
  std::unordered_map<TextNode*, std::string> textEdits_;
  RangeContext* rangeContext_ = nullptr;
};

}  // namespace tmpl::detail

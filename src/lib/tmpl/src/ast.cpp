/*
 * Copies parse trees into an arena, writes them back as template source, and turns byte offsets
 * into the positions that error messages show. Cloning and writing both recurse: a node handles
 * its own values and punctuation and leaves the rest to its children. A copy keeps each node's
 * pos, so an error in it is reported at the same place in the source as one in the original.
 */
#include "ast.hpp"

#include <algorithm>

namespace tmpl::detail {

Node* ListNode::clone(Arena& arena) const {
  auto* copy = arena.make<ListNode>(pos);
  // Reserving first means at most one allocation; the arena never frees, so a list outgrown along
  // the way would stay behind as waste.
  copy->nodes.reserve(arena, nodes.size());
  for (const Node* n : nodes) copy->nodes.push_back(arena, n->clone(arena));
  return copy;
}

void ListNode::write(std::string& out) const {
  for (const Node* n : nodes) n->write(out);
}

Node* FieldNode::clone(Arena& arena) const {
  auto* copy = arena.make<FieldNode>(pos);
  // Only the list is copied: its elements are plain values that own no text, so the characters
  // behind the names must outlive the copy too.
  copy->idents.assign(arena, idents);
  return copy;
}

Node* VariableNode::clone(Arena& arena) const {
  auto* copy = arena.make<VariableNode>(pos);
  copy->idents.assign(arena, idents);
  return copy;
}

Node* CommandNode::clone(Arena& arena) const {
  auto* copy = arena.make<CommandNode>(pos);
  copy->args.reserve(arena, args.size());
  for (const Node* a : args) copy->args.push_back(arena, a->clone(arena));
  return copy;
}

void CommandNode::write(std::string& out) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // Without the parentheses, the nested pipeline in f (g x) would read back as two more
    // arguments, f g x.
    if (args[i]->type == NodeType::Pipe) {
      out += '(';
      args[i]->write(out);
      out += ')';
    } else {
      args[i]->write(out);
    }
  }
}

Node* PipeNode::clone(Arena& arena) const {
  auto* copy = arena.make<PipeNode>(pos);
  copy->isAssign = isAssign;
  copy->decl.reserve(arena, decl.size());
  for (const auto* d : decl) copy->decl.push_back(arena, cloneAs(*d, arena));
  copy->cmds.reserve(arena, cmds.size());
  for (const auto* c : cmds) copy->cmds.push_back(arena, cloneAs(*c, arena));
  return copy;
}

void PipeNode::write(std::string& out) const {
  for (std::size_t i = 0; i < decl.size(); ++i) {
    if (i) out += ", ";
    decl[i]->write(out);
  }
  if (!decl.empty()) out += isAssign ? " = " : " := ";
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (i) out += " | ";
    cmds[i]->write(out);
  }
}

Node* ChainNode::clone(Arena& arena) const {
  auto* copy = arena.make<ChainNode>(pos, node->clone(arena));
  copy->fields.assign(arena, fields);
  return copy;
}

void ChainNode::write(std::string& out) const {
  // The parentheses keep the fields on the pipeline's result: (f .X).Y would otherwise become f
  // .X.Y.
  if (node->type == NodeType::Pipe) {
    out += '(';
    node->write(out);
    out += ')';
  } else {
    node->write(out);
  }
  for (auto f : fields) {
    out += '.';
    out += f;
  }
}

Node* BranchNode::clone(Arena& arena) const {
  auto* copy = arena.make<BranchNode>(type, pos);
  copy->pipe = cloneAs(*pipe, arena);
  copy->list = cloneAs(*list, arena);
  // A missing else stays null, which write tells apart from an empty one: only the latter gives
  // {{else}}.
  if (elseList) copy->elseList = cloneAs(*elseList, arena);
  return copy;
}

void BranchNode::write(std::string& out) const {
  out += "{{";
  out += keyword();
  out += ' ';
  pipe->write(out);
  out += "}}";
  list->write(out);
  if (elseList) {
    out += "{{else}}";
    elseList->write(out);
  }
  out += "{{end}}";
}

void TemplateNode::write(std::string& out) const {
  out += "{{template \"";
  out += name;
  out += '"';
  if (pipe) {
    out += ' ';
    pipe->write(out);
  }
  out += "}}";
}

// Lines count from 1, and a newline at pos itself still belongs to the line it ends: in "a\nb",
// pos 1 gives 1 and pos 2 gives 2.
int lineAt(std::string_view text, std::size_t pos) {
  const std::string_view before = text.substr(0, std::min(pos, text.size()));
  return 1 + static_cast<int>(std::ranges::count(before, '\n'));
}

std::string errorLocation(const Tree& tree, const Node& node) { return errorLocation(tree, node.pos); }

std::string errorLocation(const Tree& tree, std::size_t at) {
  std::string_view text = tree.source;
  std::size_t pos = std::min(at, text.size());
  std::string_view before = text.substr(0, pos);
  std::size_t nl = before.rfind('\n');
  std::size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  return tree.parseName + ":" + std::to_string(lineAt(text, pos)) + ":" + std::to_string(col);
}

// True for null, comments, whitespace text and lists of nothing else, the empty list included. Any
// other node counts as content, even if it would print nothing.
bool isEmptyTree(const Node* node) {
  if (!node) return true;
  switch (node->type) {
    case NodeType::Comment: return true;
    case NodeType::List:
      return std::ranges::all_of(static_cast<const ListNode*>(node)->nodes,
                                 [](const Node* n) { return isEmptyTree(n); });
    case NodeType::Text: {
      const auto& t = static_cast<const TextNode*>(node)->text;
      return std::ranges::all_of(
          t, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
    }
    default: return false;
  }
}

}  // namespace tmpl::detail

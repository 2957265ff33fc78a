/*
 * Every public method holds mutex_ for its whole body and raises version_ after any change, so the
 * front end can poll version() and copy snapshot() only when the number differs.
 */
#include "core/bad_page_tree.h"

namespace kvx {

void BadPageTree::clear() {
  std::lock_guard lock(mutex_);
  nodes_.clear();
  ++version_;
}

void BadPageTree::removePort(int port) {
  std::lock_guard lock(mutex_);
  const auto gone = std::erase_if(nodes_, [port](const Node& n) { return n.port == port; });
  if (gone) ++version_;
}

BadPageTree::NodeId BadPageTree::addRoot(int port, const std::string& text) {
  std::lock_guard lock(mutex_);
  nodes_.push_back({nextId_, port, text, {}});
  ++version_;
  // nextId_ is never reset, not even by clear(), so an id kept by a job never matches a node
  // created later.
  return nextId_++;
}

// Takes no lock of its own: only the public methods call it, with mutex_ already held.
BadPageTree::Node* BadPageTree::find(NodeId id) {
  for (auto& n : nodes_)
    if (n.id == id) return &n;
  return nullptr;
}

bool BadPageTree::addLine(NodeId node, const std::string& text, int level) {
  std::lock_guard lock(mutex_);
  Node* n = find(node);
  if (!n) return false;
  n->lines.push_back({level < 1 ? 1 : level, text});
  ++version_;
  return true;
}

bool BadPageTree::appendToRootText(NodeId node, const std::string& suffix) {
  std::lock_guard lock(mutex_);
  Node* n = find(node);
  if (!n) return false;
  n->text += suffix;
  ++version_;
  return true;
}

std::vector<BadPageTree::Node> BadPageTree::snapshot() const {
  std::lock_guard lock(mutex_);
  return nodes_;
}

std::uint64_t BadPageTree::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

}  // namespace kvx

/*
 * Walks the directory from entry 0 with explicit stacks instead of recursion, so deep or damaged
 * trees cannot exhaust the call stack. Run takes storages off a queue; WalkStorage collects one
 * storage's siblings into nodes_ and hands them to the shape checks; Follow is the gate each link
 * passes, marking entries as reached and queueing the storages it finds. CheckOrphans relies on
 * those marks, so it belongs after Run.
 */
#include "checker/tree.h"

#include <string>
#include <utility>

#include "checker/layout.h"
#include "checker/printable.h"
#include "checker/text.h"

namespace cfb::checker {

void TreeWalk::Run() {
  if (entries_.Type(0) != kTypeRoot) return;
  entries_.Reach(0, kNoStream);
  storages_.assign(1, 0);
  while (!storages_.empty()) {
    uint32_t storage = storages_.back();
    storages_.pop_back();
    WalkStorage(storage);
  }
}

void TreeWalk::WalkStorage(uint32_t storage) {
  // Node links are indexes into this list, so they hold for one storage's walk.
  nodes_.clear();
  int32_t top = Follow(storage, storage, entries_.Child(storage));
  if (top < 0) return;
  // Over the siblings; Follow refuses every entry seen before, so this ends.
  std::vector<int32_t> stack(1, top);
  while (!stack.empty()) {
    int32_t n = stack.back();
    stack.pop_back();
    // The id is copied and the links are stored by index after both calls, because Follow appends
    // to nodes_ and may move its elements.
    uint32_t id = nodes_[n].id;
    int32_t left = Follow(storage, id, entries_.Left(id));
    int32_t right = Follow(storage, id, entries_.Right(id));
    nodes_[n].left = left;
    nodes_[n].right = right;
    if (left >= 0) stack.push_back(left);
    if (right >= 0) stack.push_back(right);
  }
  CheckOrder(entries_, storage, nodes_, top, out_);
  if (options_.require_red_black) CheckRedBlack(entries_, storage, nodes_, top, out_);
}

int32_t TreeWalk::Follow(uint32_t storage, uint32_t from, uint32_t link) {
  if (link == kNoStream) return -1;
  std::string problem = LinkProblem(storage, from, link);
  if (!problem.empty()) {
    out_->Problem(std::move(problem));
    return -1;
  }
  // Marking the entry before its own links are followed is what makes a link back to it fail in
  // LinkProblem.
  entries_.Reach(link, storage);
  if (entries_.Type(link) == kTypeStorage) storages_.push_back(link);
  nodes_.push_back(Node{link});
  return static_cast<int32_t>(nodes_.size() - 1);
}

std::string TreeWalk::LinkProblem(uint32_t storage, uint32_t from, uint32_t link) const {
  // A storage is reached before its tree is walked and so never becomes a node in it; from equal
  // to storage therefore means the child link.
  std::string origin = from == storage ? "the child link of " : "a sibling link of ";
  std::string where = "directory: " + origin + (from == 0 ? std::string("the root entry") : entries_.Describe(from));
  // The range test comes first because the later ones look the entry up by link.
  if (link >= entries_.count()) {
    return where + Format(" points to entry %u, beyond the directory's %u entries", link, entries_.count());
  }
  uint8_t type = entries_.Type(link);
  if (type == kTypeUnused) return where + Format(" points to unused entry %u", link);
  if (entries_.reached(link)) {
    return Format("directory: entry %u ('", link) + Printable(entries_.Name(link)) + "') is reached twice, from '" +
           entries_.Path(storage) + "' and from '" +
           (link == 0 ? std::string("(start)") : entries_.Path(entries_.parent(link))) +
           "' (a cycle or a shared subtree)";
  }
  if (type != kTypeStorage && type != kTypeStream) {
    return where + Format(" points to entry %u of object type %u", link, type);
  }
  return std::string();
}

void CheckOrphans(const Entries& entries, Reporter* out) {
  // Without a root entry Run reaches nothing, and each storage and stream would be reported here.
  if (entries.Type(0) != kTypeRoot) return;
  for (uint32_t i = 1; i < entries.count(); ++i) {
    uint8_t type = entries.Type(i);
    if (!entries.reached(i) && (type == kTypeStorage || type == kTypeStream)) {
      out->Problem("directory: " + entries.Describe(i) + " is not reachable from the root");
    }
  }
}

}  // namespace cfb::checker

// The result: the tree of kept elements for the packer, with readers of their bytes, and the list
// of every element with its fate.
#include <algorithm>
#include <cstring>

#include "salvager.h"

namespace persist_cli::salvaging {

void Salvager::Build() {
  out_.root.storage = true;
  // The root's CLSID, state bits and times go along when entry 0 is the root.
  if (Type(0) == kRoot) {
    memcpy(out_.root.clsid.data(), E(0) + kEntryClsid, 16);
    out_.root.state_bits = Load32(E(0) + kEntryStateBits);
    out_.root.modification_time = Load64(E(0) + kEntryModified);
  }
  BuildTree();
  ListElements();
}

// The kept items as nodes for the packer, storages with their entry's CLSID, state bits and times.
void Salvager::BuildTree() {
  // Children before their storages' nodes move: gather indices per parent first.
  std::vector<std::vector<int>> kids(items_.size());
  std::vector<int> top;
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (!it.kept) continue;
    (it.parent < 0 ? top : kids[it.parent]).push_back(int(i));
  }
  struct Pending {
    const std::vector<int>* list;
    PackNode* node;
  };
  std::vector<Pending> stack{{&top, &out_.root}};
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    p.node->children.resize(p.list->size());
    for (size_t k = 0; k < p.list->size(); ++k) {
      const Item& it = items_[(*p.list)[k]];
      PackNode& node = p.node->children[k];
      node.name = it.name;
      node.storage = it.storage;
      if (it.storage) {
        memcpy(node.clsid.data(), E(it.entry) + kEntryClsid, 16);
        node.state_bits = Load32(E(it.entry) + kEntryStateBits);
        node.creation_time = Load64(E(it.entry) + kEntryCreated);
        node.modification_time = Load64(E(it.entry) + kEntryModified);
        stack.push_back({&kids[(*p.list)[k]], &node});
      } else {
        node.size = Size(it.entry);
        node.read = Reader(it);
      }
    }
  }
}

void Salvager::ListElements() {
  for (const Item& it : items_) {
    SalvagedElement el;
    el.entry = it.entry;
    el.path = it.path;
    el.storage = it.storage;
    el.unread = it.placeholder;
    el.size = it.storage || it.placeholder ? 0 : Size(it.entry);
    el.kept = it.kept;
    el.why = it.why;
    out_.elements.push_back(std::move(el));
  }
  std::sort(out_.elements.begin(), out_.elements.end(),
            [](const SalvagedElement& a, const SalvagedElement& b) { return a.entry < b.entry; });
}

std::function<void(uint64_t, uint8_t*, size_t)> Salvager::Reader(const Item& it) const {
  std::shared_ptr<Source> src = src_;
  std::shared_ptr<std::vector<uint32_t>> chain = it.chain;
  const uint32_t shift = shift_;
  if (!it.mini) {
    return [src, chain, shift](uint64_t offset, uint8_t* buf, size_t n) {
      const uint64_t ssize = uint64_t{1} << shift;
      while (n > 0) {
        const uint64_t index = offset >> shift, within = offset & (ssize - 1);
        const size_t len = size_t(std::min<uint64_t>(n, ssize - within));
        src->Read(((uint64_t((*chain)[index]) + 1) << shift) + within, buf, len);
        buf += len;
        n -= len;
        offset += len;
      }
    };
  }
  std::shared_ptr<std::vector<uint32_t>> mini = ministream_;
  return [src, chain, mini, shift](uint64_t offset, uint8_t* buf, size_t n) {
    const uint64_t ssize = uint64_t{1} << shift;
    while (n > 0) {
      const uint64_t index = offset / kMiniSectorSize, within = offset % kMiniSectorSize;
      const size_t len = size_t(std::min<uint64_t>(n, kMiniSectorSize - within));
      const uint64_t at = uint64_t((*chain)[index]) * kMiniSectorSize + within;  // in the mini stream
      src->Read(((uint64_t((*mini)[at >> shift]) + 1) << shift) + (at & (ssize - 1)), buf, len);
      buf += len;
      n -= len;
      offset += len;
    }
  };
}

}  // namespace persist_cli::salvaging

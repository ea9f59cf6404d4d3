#include "txn/open_hints.h"

#include <algorithm>

namespace cfb::internal {

HintCache& HintCache::Instance() {
  // Created on first use, destroyed with the module; engines must be closed before that.
  static HintCache cache;
  return cache;
}

void HintCache::Put(OpenHints hints) {
  if (hints.identity.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  items_.erase(
      std::remove_if(items_.begin(), items_.end(), [&](const OpenHints& h) { return h.identity == hints.identity; }),
      items_.end());
  items_.insert(items_.begin(), std::move(hints));
  if (items_.size() > kCapacity) items_.pop_back();
}

std::optional<OpenHints> HintCache::Take(const std::string& identity, const std::array<uint8_t, 512>& header,
                                         uint64_t sequence) {
  if (identity.empty()) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->identity == identity && it->header == header && it->sequence == sequence) {
      OpenHints h = std::move(*it);
      items_.erase(it);
      return h;
    }
  }
  return std::nullopt;
}

}  // namespace cfb::internal

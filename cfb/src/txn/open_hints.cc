#include "txn/open_hints.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace cfb::internal {

HintCache& HintCache::Instance() {
  // Created on first use, destroyed with the module; engines must be closed before that.
  static HintCache cache;
  return cache;
}

namespace {

// The part of an identity that names the file (device and inode: up to the second ':'); the rest
// tells its state.
std::string_view FileOf(std::string_view identity) {
  const size_t first = identity.find(':');
  const size_t second = first == std::string_view::npos ? first : identity.find(':', first + 1);
  return identity.substr(0, second);
}

}  // namespace

void HintCache::Put(OpenHints hints) {
  if (hints.identity.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  // Only the newest hints of a file can match again: older ones would only push out other files'.
  const std::string_view file = FileOf(hints.identity);
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const OpenHints& h) { return FileOf(h.identity) == file; }),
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

bool HintCache::RecordChecked(const std::string& identity, const uint8_t* header,
                              const std::vector<uint8_t>& record) {
  if (identity.empty() || record.empty()) return false;
  std::lock_guard<std::mutex> l(mu_);
  for (const OpenHints& h : items_)
    if (h.identity == identity)
      return h.record == record && std::memcmp(h.header.data(), header, h.header.size()) == 0;
  return false;
}

bool HintCache::KnownRecord(const std::string& identity, const uint8_t* header, std::vector<uint8_t>* record) {
  if (identity.empty()) return false;
  std::lock_guard<std::mutex> l(mu_);
  for (const OpenHints& h : items_) {
    if (h.identity != identity) continue;
    if (h.record.empty() || std::memcmp(h.header.data(), header, h.header.size()) != 0) return false;
    *record = h.record;
    return true;
  }
  return false;
}

}  // namespace cfb::internal

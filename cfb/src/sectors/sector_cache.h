// A bounded LRU cache of sector contents as they are in the committed file.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <unordered_map>
#include <vector>

namespace cfb::internal {

class SectorCache {
 public:
  explicit SectorCache(size_t capacity = 1) : capacity_(capacity ? capacity : 1) {}

  size_t capacity() const { return capacity_; }
  void SetCapacity(size_t capacity) {
    capacity_ = capacity ? capacity : 1;
    while (map_.size() > capacity_) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  const std::vector<uint8_t>* Find(uint32_t sector) {
    auto it = map_.find(sector);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // For a change the file gets as well: the cached copy stays what the file holds.
  std::vector<uint8_t>* FindMutable(uint32_t sector) {
    auto it = map_.find(sector);
    return it == map_.end() ? nullptr : &it->second->second;
  }

  // Stores data and returns the cached copy, valid until the next Put, Erase or Clear.
  const std::vector<uint8_t>* Put(uint32_t sector, std::vector<uint8_t> data) {
    auto it = map_.find(sector);
    if (it != map_.end()) {
      it->second->second = std::move(data);
      order_.splice(order_.begin(), order_, it->second);
      return &it->second->second;
    }
    while (map_.size() >= capacity_) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(sector, std::move(data));
    map_[sector] = order_.begin();
    return &order_.front().second;
  }

  // Stores a copy of n bytes; when the cache is full, the least recently used sector's buffer is
  // reused for it, so that a stream of new sectors costs no allocation each.
  const std::vector<uint8_t>* Put(uint32_t sector, const uint8_t* bytes, size_t n) {
    auto it = map_.find(sector);
    if (it != map_.end()) {
      it->second->second.assign(bytes, bytes + n);
      order_.splice(order_.begin(), order_, it->second);
      return &it->second->second;
    }
    if (map_.size() >= capacity_) {
      while (map_.size() > capacity_) {
        map_.erase(order_.back().first);
        order_.pop_back();
      }
      auto last = std::prev(order_.end());
      map_.erase(last->first);
      last->first = sector;
      last->second.assign(bytes, bytes + n);
      order_.splice(order_.begin(), order_, last);
    } else {
      order_.emplace_front(sector, std::vector<uint8_t>(bytes, bytes + n));
    }
    map_[sector] = order_.begin();
    return &order_.front().second;
  }

  void Erase(uint32_t sector) {
    auto it = map_.find(sector);
    if (it == map_.end()) return;
    order_.erase(it->second);
    map_.erase(it);
  }

  void Clear() {
    map_.clear();
    order_.clear();
  }

 private:
  using Item = std::pair<uint32_t, std::vector<uint8_t>>;
  size_t capacity_;
  std::list<Item> order_;
  std::unordered_map<uint32_t, std::list<Item>::iterator> map_;
};

}  // namespace cfb::internal

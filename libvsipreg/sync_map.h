// A sorted map behind one mutex; values are copied in and out so that no
// reference into the map outlives the lock.
#pragma once

#include <map>
#include <mutex>
#include <vector>

template <typename K, typename V>
class sync_map {
 public:
  // 1 when the key existed and its value was replaced, 0 when the pair was added.
  int insert(const K& key, const V& value) {
    std::lock_guard<std::mutex> hold(lock_);
    auto result = map_.insert_or_assign(key, value);
    return result.second ? 0 : 1;
  }

  int find(const K& key, V& value) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = map_.find(key);
    if (found == map_.end()) return -1;
    value = found->second;
    return 0;
  }

  int find_erase(const K& key, V& value) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = map_.find(key);
    if (found == map_.end()) return -1;
    value = found->second;
    map_.erase(found);
    return 0;
  }

  int erase(const K& key) {
    std::lock_guard<std::mutex> hold(lock_);
    return map_.erase(key) ? 0 : -1;
  }

  // Appends every value in key order; returns the list's size.
  size_t get_all_val(std::vector<V>& values) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& pair : map_) values.push_back(pair.second);
    return values.size();
  }

 private:
  mutable std::mutex lock_;
  std::map<K, V> map_;
};

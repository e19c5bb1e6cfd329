#pragma once
// Lock-guarded maps: every pool of the roles. The lock is held for one lookup or change only,
// never across I/O.
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bn::util {

template <class V>
class Locker {
 public:
  std::optional<V> get(const std::string& key) const {
    std::shared_lock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  bool contains(const std::string& key) const {
    std::shared_lock lk(mu_);
    return m_.count(key) != 0;
  }
  // Stores the value; returns false (and stores nothing) when the key is taken and replace is false.
  bool set(const std::string& key, V v, bool replace = true) {
    std::unique_lock lk(mu_);
    if (!replace && m_.count(key)) {
      return false;
    }
    m_[key] = std::move(v);
    return true;
  }
  std::optional<V> take(const std::string& key) {
    std::unique_lock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      return std::nullopt;
    }
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }
  void erase(const std::string& key) {
    std::unique_lock lk(mu_);
    m_.erase(key);
  }
  size_t size() const {
    std::shared_lock lk(mu_);
    return m_.size();
  }
  // A copy of the entries, taken under the read lock; work on it without the lock.
  std::vector<std::pair<std::string, V>> snapshot() const {
    std::shared_lock lk(mu_);
    return {m_.begin(), m_.end()};
  }
  // Runs fn on one entry under the write lock (for small in-place updates).
  template <class Fn>
  bool update(const std::string& key, Fn fn) {
    std::unique_lock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      return false;
    }
    fn(it->second);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, V> m_;
};

}  // namespace bn::util

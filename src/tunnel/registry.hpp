#pragma once
// The registry of a role: its live sessions, pending binds and clients, and super connections, each
// kind in a table of its own. An entry belongs to the coroutine that inserted it: insert returns a
// handle, and the entry leaves the table when the handle is destroyed, so every way out of that
// coroutine (an end, a failure, a cancellation) removes it, and nothing else does. Health, usage and
// metrics read snapshots.
//
// The lock is held for one lookup or change only, never across I/O.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bn::tunnel {

template <class V>
class Table {
  struct Inner {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<V>> m;
  };

 public:
  using Ptr = std::shared_ptr<V>;

  // Membership of one entry; destroying (or resetting) it erases the entry. It holds the table's
  // state, not the table, so an owner that outlives its role still removes nothing but its own.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& o) noexcept : inner_(std::move(o.inner_)), key_(std::move(o.key_)), value_(std::move(o.value_)) {}
    Handle& operator=(Handle&& o) noexcept {
      if (this != &o) {
        reset();
        inner_ = std::move(o.inner_);
        key_ = std::move(o.key_);
        value_ = std::move(o.value_);
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    // Leaves the table now (an entry whose owner goes on, such as a client whose pairing time ran out).
    void reset() {
      if (auto inner = std::exchange(inner_, nullptr)) {
        std::unique_lock lk(inner->mu);
        auto it = inner->m.find(key_);
        if (it != inner->m.end() && it->second == value_) {
          inner->m.erase(it);
        }
      }
      value_.reset();
    }
    explicit operator bool() const { return inner_ != nullptr; }
    const std::string& key() const { return key_; }
    V& operator*() const { return *value_; }
    V* operator->() const { return value_.get(); }
    const Ptr& value() const { return value_; }

   private:
    friend class Table;
    Handle(std::shared_ptr<Inner> inner, std::string key, Ptr value)
        : inner_(std::move(inner)), key_(std::move(key)), value_(std::move(value)) {}
    std::shared_ptr<Inner> inner_;
    std::string key_;
    Ptr value_;
  };

  // Adds value under key; nullopt (and nothing added) when the key is taken.
  std::optional<Handle> insert(const std::string& key, Ptr value) {
    std::unique_lock lk(inner_->mu);
    if (!inner_->m.emplace(key, value).second) {
      return std::nullopt;
    }
    return Handle(inner_, key, std::move(value));
  }
  // Adds value under key in place of what is there (whose owner, when it ends, removes nothing).
  Handle replace(const std::string& key, Ptr value) {
    std::unique_lock lk(inner_->mu);
    inner_->m[key] = value;
    return Handle(inner_, key, std::move(value));
  }
  Ptr find(const std::string& key) const {
    std::shared_lock lk(inner_->mu);
    auto it = inner_->m.find(key);
    return it == inner_->m.end() ? nullptr : it->second;
  }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  size_t size() const {
    std::shared_lock lk(inner_->mu);
    return inner_->m.size();
  }
  // A copy of the entries taken under the read lock; work on it without the lock.
  std::vector<std::pair<std::string, Ptr>> snapshot() const {
    std::shared_lock lk(inner_->mu);
    return {inner_->m.begin(), inner_->m.end()};
  }

 private:
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

// One registry per role, with the tables the role keeps.
template <class SessionT, class PendingT, class SuperT>
struct Registry {
  Table<SessionT> sessions;
  Table<PendingT> pending;  // pending binds (server), pooled clients (gateway), requests (client)
  Table<SuperT> supers;
};

}  // namespace bn::tunnel

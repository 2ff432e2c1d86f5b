#pragma once

// What an interrupt clears: one registry shape for the runs it stops and the temporaries it
// removes.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace support::detail {

// Every live entry, from the moment it exists until its owner is done with it. close() marks
// the interrupt: the entries registered then are the ones clear() hands over, and every later
// add sees closed() and decides for itself (a run is stopped at once, a temporary never made).
template <typename Key, typename Value>
class LiveRegistry {
 public:
  using Entries = std::vector<std::pair<Key, Value>>;

  // Holds the registry's lock while its owner makes what it registers, so that nothing exists
  // unregistered.
  class Adding {
   public:
    bool closed() const { return registry_.closed_; }
    void add(Key key, Value value) {
      registry_.entries_.insert_or_assign(std::move(key), std::move(value));
    }

   private:
    friend LiveRegistry;
    explicit Adding(LiveRegistry& registry) : registry_(registry), lock_(registry.mutex_) {}
    LiveRegistry& registry_;
    std::unique_lock<std::mutex> lock_;
  };

  Adding adding() { return Adding(*this); }

  void remove(const Key& key) noexcept {
    const std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

  // Removes key unless the interrupt has begun, when it stays to be cleared with the rest;
  // returns whether it was removed.
  bool remove_unless_closed(const Key& key) noexcept {
    const std::lock_guard lock(mutex_);
    if (closed_)
      return false;
    entries_.erase(key);
    return true;
  }

  void close() noexcept {
    const std::lock_guard lock(mutex_);
    close_locked();
  }

  // Closes, if that has not happened yet, and calls clear(entries at close, still registered)
  // under the lock, so that no owner ends an entry meanwhile; returns what clear returns.
  template <typename Clear>
  auto clear(const Clear& clear) noexcept {
    const std::lock_guard lock(mutex_);
    close_locked();
    const auto registered = [this](const Key& key) { return entries_.contains(key); };
    return clear(std::as_const(at_close_), registered);
  }

  // Undoes close() for what registers afterwards.
  void reopen() {
    const std::lock_guard lock(mutex_);
    closed_ = false;
    at_close_.clear();
  }

 private:
  void close_locked() noexcept {
    if (!closed_) {
      closed_ = true;
      at_close_.assign(entries_.begin(), entries_.end());
    }
  }

  std::mutex mutex_;
  std::map<Key, Value> entries_;
  Entries at_close_;
  bool closed_ = false;
};

}  // namespace support::detail

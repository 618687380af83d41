#pragma once
// The managed states, one of each type, registered while the program starts and looked up by
// type. Registration closes when the event loop starts; from then on the registry does not
// change and lookups take no lock.
//
// Registering a type twice, registering after the close, or `get` of a type never registered
// stops the program with a message naming the type: each is a programming error.

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <string_view>
#include <vector>

namespace vantrel::shell {

namespace detail {
// One object per type: its address identifies the type.
template <class T>
inline constexpr char kStateKey = 0;

template <class T>
constexpr std::string_view type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  const auto at = p.find("T = ");
  if (at == std::string_view::npos) return p;
  p.remove_prefix(at + 4);
  const auto end = p.find_first_of(";]");
  return p.substr(0, end);
}

// Panics with "<what>: <type>".
[[noreturn]] void stop_program(std::string_view what, std::string_view type,
                               std::source_location where = std::source_location::current());
}  // namespace detail

class StateRegistry {
 public:
  template <class T>
  void add(std::shared_ptr<T> state) {
    add_entry(&detail::kStateKey<T>, detail::type_name<T>(), std::move(state));
  }

  // The state of type T; a type never registered stops the program.
  template <class T>
  T& get() const {
    T* s = find<T>();
    if (s == nullptr) detail::stop_program("state not managed", detail::type_name<T>());
    return *s;
  }

  // The state of type T, or null. Once closed the entries never change: the lookup is a walk of
  // them here, with no lock and no call.
  template <class T>
  T* find() const {
    const void* key = &detail::kStateKey<T>;
    return static_cast<T*>(closed() ? scan(key) : find_entry(key));
  }

  // The registered types' names, in registration order.
  std::vector<std::string_view> names() const;

  // The event loop starts: no further registration.
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    const void* key;
    std::string_view name;
    std::shared_ptr<void> state;
  };
  void add_entry(const void* key, std::string_view name, std::shared_ptr<void> state);
  // The lookup while registration is open: `scan` under the lock.
  void* find_entry(const void* key) const;
  // The state registered for `key`, or null.
  void* scan(const void* key) const noexcept {
    for (const Entry& e : entries_) {
      if (e.key == key) return e.state.get();
    }
    return nullptr;
  }

  mutable std::mutex m_;  // while registration is open
  std::atomic<bool> closed_{false};
  std::vector<Entry> entries_;
};

}  // namespace vantrel::shell

/*
 * Keeps the program's shared states by key and stops the program on a misuse of the registry.
 * States are added before the registry closes, and each later lookup takes the same lock.
 */
#include "vantrel/shell/ipc/states.hpp"

#include <cstdio>
#include <string>

#include "vantrel/proto/base/panic.hpp"

namespace vantrel::shell {

namespace detail {
void stop_program(std::string_view what, std::string_view type, std::source_location where) {
  std::string text;
  text.reserve(what.size() + 2 + type.size());
  text.append(what).append(": ").append(type);
  proto::panic(text, where);
}
}  // namespace detail

void StateRegistry::add_entry(const void* key, std::string_view name, std::shared_ptr<void> state) {
  std::lock_guard lk(m_);
  if (closed()) detail::stop_program("state registered after the event loop started", name);
  // Uniqueness goes by key; the name serves the message and names(), so two entries may share one.
  for (const Entry& e : entries_) {
    if (e.key == key) detail::stop_program("state registered twice", name);
  }
  entries_.push_back({key, name, std::move(state)});
}

std::vector<std::string_view> StateRegistry::names() const {
  std::lock_guard lk(m_);
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

void* StateRegistry::find_entry(const void* key) const {
  std::lock_guard lk(m_);
  return scan(key);
}

}  // namespace vantrel::shell

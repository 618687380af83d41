#pragma once
// The derived cells of the mailbox are shared with its copies: a change goes to a private copy
// unless the cell is held here alone. Every cell value is made non-const (`make_shared<T>`), so
// the cast below only restores the object's own mutability.

#include <memory>

namespace vantrel::mail::cells {

template <class T>
T& writable(std::shared_ptr<const T>& cell) {
  if (cell.use_count() > 1) {
    auto fresh = std::make_shared<T>(*cell);
    T& ref = *fresh;
    cell = std::move(fresh);
    return ref;
  }
  return const_cast<T&>(*cell);
}

}  // namespace vantrel::mail::cells

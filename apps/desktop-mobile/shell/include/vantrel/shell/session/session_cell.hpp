#pragma once
// The shared set-once cell that refers to the `SessionSlot` once the shell has filled it. Kept
// apart from the mail reader so that the states which only hold the cell need not see a session.

#include <memory>
#include <mutex>

namespace vantrel::api {
struct SessionSlot;
}  // namespace vantrel::api

namespace vantrel::shell {

class SessionCell {
 public:
  // The first fill wins; later ones are ignored (answers whether this one was taken).
  bool set(std::shared_ptr<api::SessionSlot> slot);
  std::shared_ptr<api::SessionSlot> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<api::SessionSlot> slot_;
};

}  // namespace vantrel::shell

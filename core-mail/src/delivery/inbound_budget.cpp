/*
 * Caps the bytes held at one time, overall and for each peer. reserve checks both limits and books
 * the amount under one lock, and the Lease it returns carries that amount until release hands it
 * back through give_back.
 */
#include "vantrel/mail/delivery/inbound_budget.hpp"

namespace vantrel::mail {

void InboundBudget::Lease::release() noexcept {
  if (owner_ != nullptr) owner_->give_back(peer_, bytes_);
  owner_ = nullptr;
}

std::optional<InboundBudget::Lease> InboundBudget::reserve(std::string_view peer,
                                                           std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  const std::uint64_t held = it == peers_.end() ? 0 : it->second;
  // Subtracting from the limits avoids the wraparound that adding a huge request to the totals
  // could cause. With an engine limit of 100 and 70 held, a request for 40 exceeds the 30 left and
  // is refused with nothing booked.
  if (bytes > engine_limit_ - total_ || bytes > peer_limit_ - held) return std::nullopt;
  total_ += bytes;
  if (it == peers_.end()) it = peers_.emplace(std::string(peer), 0).first;
  it->second += bytes;
  Lease lease;
  lease.owner_ = this;
  lease.peer_ = std::string(peer);
  lease.bytes_ = bytes;
  return lease;
}

void InboundBudget::give_back(const std::string& peer, std::uint64_t bytes) noexcept {
  const std::lock_guard lock(mutex_);
  total_ -= bytes;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second -= bytes;
  if (it->second == 0) peers_.erase(it);
}

std::uint64_t InboundBudget::in_use() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

std::uint64_t InboundBudget::in_use(std::string_view peer) const {
  const std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second;
}

}  // namespace vantrel::mail

#pragma once
// libsodium is initialised once per process before its first use (it picks the fastest
// implementations for this processor and opens the system random source).

namespace vantrel::crypto::detail {

void ensure_sodium() noexcept;

}  // namespace vantrel::crypto::detail

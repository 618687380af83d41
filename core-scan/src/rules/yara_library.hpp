#pragma once
// The one place libyara is set up.

namespace vantrel::scan::rules::detail {

// yr_initialize, once per process; false when it failed.
bool yara_ready() noexcept;

}  // namespace vantrel::scan::rules::detail

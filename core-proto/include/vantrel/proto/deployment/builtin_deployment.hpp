#pragma once
// The deployment description built into the program: a sovereign deployment whose hosts all lie
// under the reserved test domain "quenvale.test", with two key-transparency anchors.

#include <string_view>

namespace vantrel::config {

std::string_view builtin_deployment_text() noexcept;

}  // namespace vantrel::config

#pragma once
// Opening an identity provider's sign-in page in the user's browser. The address comes from
// outside (the organisation's sign-in settings), so only an absolute https URL with a host and
// without white space, double quotes or control characters reaches the system's URL handler.

#include <expected>
#include <string_view>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/shell/host/desktop_services.hpp"

namespace vantrel::shell {

// sso_failed when the address is refused (nothing is started) or the handler cannot start.
std::expected<void, proto::ErrorKind> open_sign_in_page(host::Opener& opener,
                                                        std::string_view address);

}  // namespace vantrel::shell

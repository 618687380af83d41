#pragma once
// The running session's personal code: its link (the code id derived from the account's identity
// secret and the code's generation), the view the interface shows, and its documents.

#include <cstdint>
#include <string>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/codes/personal_code.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// not_initialized without an account; crypto_failed when the id cannot be derived.
rt::awaitable<CodeResult<std::string>> personal_code_link(AppSession& app);
rt::awaitable<CodeResult<ipc::PersonalCodeView>> personal_code_view(AppSession& app, QrMaker qr);
rt::awaitable<CodeResult<PersonalCodeExport>> personal_code_document(AppSession& app,
                                                                     std::uint32_t format,
                                                                     std::string title, QrMaker qr);

}  // namespace vantrel::api

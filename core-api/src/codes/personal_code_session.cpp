/*
 * Builds the link, the display view and the rendered document of a personal code from the open
 * account. The public coroutines all end up in code_inputs, which holds the session guard while it
 * derives a digest from the identity key seeds and the stored generation, then releases it and
 * builds the link text. An error kind from code_inputs reaches the caller unchanged.
 */
#include "vantrel/api/codes/personal_code_session.hpp"

#include <span>
#include <utility>

#include "vantrel/api/account/views.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"

namespace vantrel::api {
namespace {

struct CodeInputs {
  std::string link;
  proto::UserAddress address;
};

// Without settings the default-constructed preferences apply, so a missing settings object is not
// an error here.
proto::PersonalCodePrefs code_prefs(const AppSession& app) {
  if (!app.settings) return {};
  return app.settings->current().sections.personal_code;
}

// Fails with NotInitialized when no session guard is obtained, and with CryptoFailed when the
// account has no identity key or the digest cannot be derived.
rt::awaitable<CodeResult<CodeInputs>> code_inputs(AppSession& app) {
  using Result = CodeResult<CodeInputs>;
  const std::uint32_t generation = code_prefs(app).generation;
  auto guard = co_await with_app_session(app);
  if (!guard) co_return Result(std::unexpected(proto::ErrorKind::NotInitialized));
  Account& account = ***guard;
  if (!account.identity_key) co_return Result(std::unexpected(proto::ErrorKind::CryptoFailed));
  const auto& seeds = account.identity_key->seeds();
  auto id = crypto::personal_code_digest(seeds.view(), generation);
  if (!id) co_return Result(std::unexpected(proto::ErrorKind::CryptoFailed));
  CodeInputs inputs;
  inputs.address = account.user_address;
  const proto::Digest32 digest = own_user_fp_digest(account);
  // The account and seeds references point into the guarded session, so nothing below may use
  // them. The address and both digests were taken into locals first, which lets the link be built
  // without holding the session.
  guard.reset();
  const std::optional<std::string> base = config::invite_link_base();
  inputs.link =
      personal_code_link_text(inputs.address, digest, id->view(),
                              base ? std::optional<std::string_view>(*base) : std::nullopt);
  co_return Result(std::move(inputs));
}

}  // namespace

rt::awaitable<CodeResult<std::string>> personal_code_link(AppSession& app) {
  auto inputs = co_await code_inputs(app);
  if (!inputs) co_return CodeResult<std::string>(std::unexpected(inputs.error()));
  co_return CodeResult<std::string>(std::move(inputs->link));
}

rt::awaitable<CodeResult<ipc::PersonalCodeView>> personal_code_view(AppSession& app, QrMaker qr) {
  const proto::PersonalCodePrefs prefs = code_prefs(app);
  auto link = co_await personal_code_link(app);
  if (!link) co_return CodeResult<ipc::PersonalCodeView>(std::unexpected(link.error()));
  co_return personal_code_view_record(std::move(*link), prefs.generation, prefs.ask_first, qr);
}

rt::awaitable<CodeResult<PersonalCodeExport>> personal_code_document(AppSession& app,
                                                                     std::uint32_t format,
                                                                     std::string title,
                                                                     QrMaker qr) {
  auto inputs = co_await code_inputs(app);
  if (!inputs) co_return CodeResult<PersonalCodeExport>(std::unexpected(inputs.error()));
  co_return personal_code_render(inputs->link, inputs->address, title, format, qr);
}

}  // namespace vantrel::api

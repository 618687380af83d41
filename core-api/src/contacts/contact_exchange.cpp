#include "vantrel/api/contacts/contact_exchange.hpp"

#include <utility>

#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"

namespace vantrel::api {

rt::awaitable<KindResult<proto::ContactExchange>> load_contact_exchange(const Session& session) {
  auto body =
      [](mail::MailState&, store::Store& st,
         const mail::StoreJobEnv&) -> std::expected<proto::ContactExchange, mail::DeliveryError> {
    auto r = records::load_contact_exchange_row(st);
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return std::move(*r);
  };
  auto r = co_await mail::engine_job(session_engine(session), std::move(body));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  co_return std::move(*r);
}

rt::awaitable<KindResult<void>> save_contact_exchange(const Session& session,
                                                      proto::ContactExchange record) {
  auto body = [record = std::move(record)](
                  mail::MailState&, store::Store& st,
                  const mail::StoreJobEnv&) -> std::expected<std::monostate, mail::DeliveryError> {
    auto r = records::save_contact_exchange_row(st, record);
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return std::monostate{};
  };
  auto r = co_await mail::engine_job(session_engine(session), std::move(body));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  co_return KindResult<void>{};
}

proto::ErrorKind exchange_error_code(std::uint8_t variant) noexcept {
  switch (variant) {
    case 0:
    case 8:
      return proto::ErrorKind::InvalidContactText;
    case 1:
      return proto::ErrorKind::VerificationFailed;
    case 3:
      return proto::ErrorKind::RateLimited;
    case 5:
      return proto::ErrorKind::InvalidIntroduction;
    case 6:
      return proto::ErrorKind::NotFound;
    case 7:
      return proto::ErrorKind::InvalidInvite;
    default:
      return proto::ErrorKind::Internal;
  }
}

}  // namespace vantrel::api

/*
 * Checks how the record of pending contact exchanges is loaded and saved through a running
 * session, and how error numbers become error kinds. The round trip is checked on two levels:
 * load_contact_exchange gives the decoded record, while exchange_row fetches the raw bytes of the
 * same app state row. That shows whether a row was written at all, which the decoded record cannot
 * tell.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/contacts/contact_exchange.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/app_state.hpp"

namespace vantrel::api {
namespace {

testing::SessionWorld& exchange_world() { return shared_session_world(); }

// Gives nullopt both when the row is absent and when the read fails, so an empty result alone does
// not prove that the store was readable.
std::optional<proto::Bytes> exchange_row(const Session& session) {
  auto body = [](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
      -> std::expected<std::optional<proto::Bytes>, mail::DeliveryError> {
    auto r = mail::read_raw_row(st, mail::app_state_row(proto::kContactExchangeRowByte));
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return std::move(*r);
  };
  auto r = exchange_world().run(mail::engine_job(session_engine(session), std::move(body)));
  return r ? std::move(*r) : std::nullopt;
}

TEST(ContactExchangeTest, ANewAccountReadsEmptyAndASaveRoundTrips) {
  auto account = exchange_world().unlock("exchange-new");
  auto session = exchange_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const Session& s = **session;
  auto loaded = exchange_world().run(load_contact_exchange(s));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->pending_secrets.empty());
  EXPECT_TRUE(loaded->pending_requests.empty());
  EXPECT_FALSE(exchange_row(s));  // reading wrote nothing

  ASSERT_TRUE(exchange_world().run(save_contact_exchange(s, proto::ContactExchange{})));
  // Saving an empty record does write a row. It loads like a new account's record, but the row now
  // exists.
  EXPECT_EQ(exchange_row(s), (proto::Bytes{0, 0, 0}));

  proto::ContactExchange record;
  std::array<std::uint8_t, 32> secret{};
  // A fill other than zero makes a secret lost on the way show up in the comparison below.
  secret.fill(0x11);
  record.pending_secrets.emplace(
      "bob.abcd-efgh-jkmn",
      proto::PendingSecret{proto::WipedArray<32>(std::span<const std::uint8_t, 32>(secret)), 7});
  record.pending_requests.emplace("carol.0123-4567-89ab", proto::PqxdhHeader{});
  ASSERT_TRUE(exchange_world().run(save_contact_exchange(s, record)));
  auto again = exchange_world().run(load_contact_exchange(s));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, record);
  // The session was started by this test alone, so the test also has to stop it.
  exchange_world().stop(*session);
}

TEST(ContactExchangeTest, ErrorNumbersMapToKinds) {
  // Numbers without a kind of their own, here up to 255, give Internal. Two numbers may share a
  // kind, as 0 and 8 do.
  const std::vector<std::pair<std::uint8_t, proto::ErrorKind>> cases = {
      {0, proto::ErrorKind::InvalidContactText}, {1, proto::ErrorKind::VerificationFailed},
      {2, proto::ErrorKind::Internal},           {3, proto::ErrorKind::RateLimited},
      {4, proto::ErrorKind::Internal},           {5, proto::ErrorKind::InvalidIntroduction},
      {6, proto::ErrorKind::NotFound},           {7, proto::ErrorKind::InvalidInvite},
      {8, proto::ErrorKind::InvalidContactText}, {9, proto::ErrorKind::Internal},
      {255, proto::ErrorKind::Internal},
  };
  for (const auto& [variant, kind] : cases) {
    // The cast prints the number, since a uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(variant));
    EXPECT_EQ(exchange_error_code(variant), kind);
  }
}

}  // namespace
}  // namespace vantrel::api

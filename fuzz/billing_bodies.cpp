// Any bytes, read as every billing and policy service reply body, the single sign-on link, a
// sponsor invitation and a push registration: nothing crashes, and what a reader accepts writes
// back to exactly the input.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "round_trip.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/billing/service_bodies.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/device/push_token.hpp"
#include "vantrel/proto/org/policy_service.hpp"

namespace {

using namespace vantrel::proto;

// T appears only in the return type of the decoder, so each call has to name it; the encoder is
// then chosen by the decoded value. A refusal is a normal outcome, while a decoded body that
// cannot be encoded, or that encodes to a different length or content, aborts.
template <class T>
void reply(ByteView in) {
  auto r = decode_billing_body<T>(in);
  if (!r) return;
  auto again = encode_billing_body(*r);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No byte is spent on choosing a reader: the whole input goes to each one in turn, and a refusal
  // by one does not stop the next. If several types accept the same bytes, each must reproduce
  // them.
  const ByteView in(data, size);
  reply<SubscriptionStatus>(in);
  reply<RenewalReply>(in);
  reply<CheckoutSession>(in);
  reply<PlanPriceList>(in);
  reply<PlanList>(in);
  reply<SponsorshipBillingReply>(in);
  reply<SponsorshipList>(in);
  reply<HybridPublicKey>(in);
  reply<FamilySeatsReply>(in);
  reply<AccountDeleteReply>(in);
  reply<PortalLink>(in);
  reply<ScimTokenReply>(in);
  reply<SsoUsers>(in);
  reply<SsoSignInParams>(in);
  reply<SsoJoinReply>(in);
  reply<AdminSignInToken>(in);
  reply<SsoConfig>(in);
  reply<BillingErrorReply>(in);
  // These records go through the shared helper instead of the billing body codec above.
  vantrel::fuzz::expect_versioned_round_trip<OrgDirectoryRecord>(in);
  vantrel::fuzz::expect_versioned_round_trip<AnchorRecord>(in);
  vantrel::fuzz::expect_versioned_round_trip<PolicyErrorReply>(in);
  vantrel::fuzz::expect_versioned_round_trip<SinceCursor>(in);
  vantrel::fuzz::expect_versioned_round_trip<RotationReply>(in);
  vantrel::fuzz::expect_versioned_round_trip<PolicyReceiptList>(in);
  vantrel::fuzz::expect_versioned_round_trip<RotationPublication>(in);
  vantrel::fuzz::expect_versioned_round_trip<PushToken>(in);
  vantrel::fuzz::expect_versioned_round_trip<SponsorUpgrade>(in);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The comparison runs only if the link parsed. White space around it is trimmed first, so it
  // does not count as a difference, but any other change to the text does.
  if (auto id = parse_org_sso_link(text); id && org_sso_link_text(*id) != trim_white_space(text)) {
    std::abort();
  }
  // The second argument is a constant rather than a clock reading, so a saved input behaves the
  // same on every run.
  if (auto invite = parse_sponsor_invite(text, 1'800'000'000); invite) {
    auto again = encode_sponsor_invite_text(*invite);
    if (!again || *again != trim_white_space(text)) std::abort();
  }
  return 0;
}

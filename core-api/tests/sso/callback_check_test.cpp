// The check of a caught identity provider answer against the pending sign-in.

#include "vantrel/api/sso/callback_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::api {
namespace {

using proto::ErrorKind;

// Both kinds of pending sign-in carry this text; an OpenID Connect answer has to return it as its
// state, a SAML answer as its relay state.
constexpr std::string_view kCheckState = "Zm9vYmFyYmF6cXV1eDEyMw";

// The verifier has 43 characters, the shortest that PKCE allows, so the accepted cases also cover
// that end of its range.
PendingOidc oidc_pending() {
  return PendingOidc{SsoText(kCheckState), SsoText("n"), SsoText(std::string(43, 'v')),
                     "http://127.0.0.1:53682/sso/oidc"};
}
PendingSaml saml_pending() { return PendingSaml{SsoText(kCheckState), "_" + std::string(32, 'a')}; }

SsoCallback code_answer(std::string code, std::string_view state) {
  return sso_callback::OidcCode{SsoText(code), SsoText(state)};
}
// No relay means that the field was absent from the answer, which must not be taken for a match.
SsoCallback saml_answer(std::string response, std::optional<std::string_view> relay) {
  std::optional<SsoText> relay_text;
  if (relay) relay_text = SsoText(*relay);
  return sso_callback::SamlPost{SsoText(response), std::move(relay_text)};
}

// Keeps the length and changes just the final byte, choosing 'B' when it is already 'A' so that
// the result differs for any input. The text must not be empty, since back() needs a last
// character.
std::string last_byte_changed(std::string_view s) {
  std::string out(s);
  out.back() = out.back() == 'A' ? 'B' : 'A';
  return out;
}

TEST(SsoCallbackCheck, Table) {
  // The two flags give three outcomes. An answer that doesn't belong is ignored and the wait
  // continues; one that belongs but isn't accepted ends the sign-in as failed; the rest succeed.
  // For example, a code of 2,049 bytes with the right state belongs but is refused, while a good
  // code with a foreign state doesn't belong at all.
  struct Case {
    const char* name;
    SsoPending pending;
    SsoCallback callback;
    bool accepted;
    bool belongs;  // carries this sign-in's state: decided, never ignored
  };
  const std::string state(kCheckState);
  std::vector<Case> cases;
  cases.push_back({"code with the state", oidc_pending(), code_answer("abc", state), true, true});
  cases.push_back({"state differing in its last byte", oidc_pending(),
                   code_answer("abc", last_byte_changed(state)), false, false});
  cases.push_back({"prefix of the state", oidc_pending(),
                   code_answer("abc", state.substr(0, state.size() - 1)), false, false});
  cases.push_back(
      {"state with one byte more", oidc_pending(), code_answer("abc", state + "x"), false, false});
  cases.push_back({"code of 2,048 bytes", oidc_pending(),
                   code_answer(std::string(2'048, 'c'), state), true, true});
  cases.push_back({"code of 2,049 bytes", oidc_pending(),
                   code_answer(std::string(2'049, 'c'), state), false, true});
  cases.push_back({"provider error with the state", oidc_pending(),
                   sso_callback::OidcError{SsoText(state)}, false, true});
  cases.push_back(
      {"provider error without a state", oidc_pending(), sso_callback::OidcError{}, false, false});
  cases.push_back({"SAML answer at an OpenID Connect sign-in", oidc_pending(),
                   saml_answer("PHI", state), false, false});
  cases.push_back(
      {"SAML answer with the relay state", saml_pending(), saml_answer("PHI", state), true, true});
  cases.push_back({"SAML answer without RelayState", saml_pending(),
                   saml_answer("PHI", std::nullopt), false, false});
  cases.push_back({"SAML answer with another RelayState", saml_pending(),
                   saml_answer("PHI", last_byte_changed(state)), false, false});
  cases.push_back({"SAML response of 184,320 bytes", saml_pending(),
                   saml_answer(std::string(184'320, 'r'), state), true, true});
  cases.push_back({"SAML response of 184,321 bytes", saml_pending(),
                   saml_answer(std::string(184'321, 'r'), state), false, true});
  cases.push_back({"OpenID Connect answer at a SAML sign-in", saml_pending(),
                   code_answer("abc", state), false, false});
  // The loop variable is a non-const reference because the check empties the callback it is given.
  for (auto& c : cases) {
    // This has to run before the check below, which replaces the callback with an error that
    // carries no state; asked afterwards, the answer would no longer belong.
    EXPECT_EQ(sso_callback_belongs(c.pending, c.callback), c.belongs) << c.name;
    auto result = check_sso_callback(c.pending, c.callback);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      // Every refusal gives the same error kind, so the reason can't be told from the result.
      EXPECT_EQ(result.error(), ErrorKind::SsoFailed) << c.name;
    }
    // The received texts do not stay behind in the callback.
    EXPECT_TRUE(std::holds_alternative<sso_callback::OidcError>(c.callback)) << c.name;
  }
}

TEST(SsoCallbackCheck, OutcomeCarriesTheBoundedCopies) {
  // The pending sign-in is const and keeps its texts. The outcome takes the code from the answer,
  // and the verifier and redirect address from here.
  const SsoPending oidc = oidc_pending();
  SsoCallback answer = code_answer("the-code", kCheckState);
  auto result = check_sso_callback(oidc, answer);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result,
            SsoOutcome(sso_outcome::Oidc{SsoText("the-code"), SsoText(std::string(43, 'v')),
                                         "http://127.0.0.1:53682/sso/oidc"}));

  // The pending sign-in's own texts are bounded too: a verifier over 128 bytes fails.
  PendingOidc long_verifier = oidc_pending();
  // The state in the answer below is right and the code is short, so the length of the verifier is
  // the sole cause of the failure.
  long_verifier.verifier = SsoText(std::string(129, 'v'));
  SsoCallback again = code_answer("the-code", kCheckState);
  EXPECT_FALSE(check_sso_callback(long_verifier, again).has_value());
  PendingSaml long_id = saml_pending();
  // The SAML counterpart: 65 characters are too many for a request id, even with the correct relay
  // state.
  long_id.request_id = std::string(65, 'i');
  SsoCallback post = saml_answer("PHI", kCheckState);
  EXPECT_FALSE(check_sso_callback(long_id, post).has_value());
}

TEST(SsoCallbackCheck, ForgedStateIgnoredAndTheRightOneHandedOn) {
  // One checker handles both answers in turn, so a forged one must not use up the pending sign-in
  // it holds.
  auto checker = sso_checker(oidc_pending());
  SsoCallback forged = code_answer("evil", last_byte_changed(kCheckState));
  EXPECT_FALSE(checker(forged).has_value());  // not this sign-in's: 404 and the loop goes on
  SsoCallback right = code_answer("good", kCheckState);
  auto verdict = checker(right);
  ASSERT_TRUE(verdict.has_value());
  // The outer layer says whether the answer was decided at all, the inner one whether it was
  // accepted. Both have to hold before the double dereference below.
  ASSERT_TRUE(verdict->has_value());
  EXPECT_EQ(std::get<sso_outcome::Oidc>(**verdict).code.view(), "good");
}

TEST(SsoCallbackCheck, TextsAreWipedWhenReleased) {
  SsoText text("secret-code");
  // Pointer and length are taken before clear(), because the length is 0 afterwards and the loop
  // over the bytes would then check nothing.
  const char* data = text.view().data();
  const auto size = text.size();
  text.clear();
  EXPECT_TRUE(text.empty());
  // The string's own storage (inline for a short text) now holds zeros.
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(data[i], '\0');
  SsoText moved_from("another-secret");
  SsoText target(std::move(moved_from));
  // A moved-from std::string is only guaranteed to be valid, not empty, so SsoText has to clear
  // its source itself for this to hold everywhere.
  EXPECT_TRUE(moved_from.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.view(), "another-secret");
}

}  // namespace
}  // namespace vantrel::api

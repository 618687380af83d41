/*
 * Answers two single sign-on questions, the address to send a user to and whether a proof holds,
 * by asking helper processes that run the peer script. Both questions check the kind of provider,
 * take the mutex and go through one lookup, which starts a helper when none is there and keeps it
 * in a map for later calls. An OIDC helper is keyed by its three settings, a SAML one by its
 * certificate. Input that does not fit, or a helper that does not start, gives an empty optional.
 */
#include "vantrel/testing/sso_identity_providers.hpp"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <variant>

#include "vantrel/proto/text/base64.hpp"
#include "vantrel/testing/sso_peers.hpp"

namespace vantrel::testing {
namespace {

constexpr std::chrono::seconds kHelperAnswer{60};

// With no space in the line, find gives npos, npos + 1 wraps to 0 and the whole line comes back.
std::string after_space(const std::string& line) { return line.substr(line.find(' ') + 1); }

// A helper line holds its values apart by spaces: a value with one, or an empty one, would
// shift the others.
bool one_word(std::string_view value) {
  return !value.empty() && value.find_first_of(" \t\r\n") == std::string_view::npos;
}

// PEM wants the base64 in lines of 64 characters: 100 characters become one line of 64 and one of
// 36.
std::string pem_of(proto::ByteView der) {
  const std::string text = proto::base64_encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < text.size(); at += 64) pem += text.substr(at, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace

SsoIdentityProviders::SsoIdentityProviders(std::filesystem::path peer_script)
    : peer_script_(std::move(peer_script)) {
  std::string scratch =
      (std::filesystem::temp_directory_path() / "vantrel-sso-idps-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, hence the mutable copy. On failure
  // scratch_ stays empty, which turns SAML providers away and leaves OIDC ones working.
  if (::mkdtemp(scratch.data()) != nullptr) scratch_ = scratch;
}

SsoIdentityProviders::~SsoIdentityProviders() {
  // The helpers stop before their directory goes, as SAML helpers were given files in it.
  for (auto& [key, helper] : helpers_) helper->process.stop();
  std::error_code ignored;
  if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
}

// The caller must hold mutex_, since this reads and changes helpers_. The map owns the result, so
// the pointer must not be used after the lock is released.
SsoIdentityProviders::Helper* SsoIdentityProviders::helper_for(const proto::IdpConfig& idp) {
  std::vector<std::string> argv{sso_python(), peer_script_.string()};
  std::string key;
  if (const auto* oidc = std::get_if<proto::OidcConfig>(&idp.provider)) {
    for (auto value : {oidc->issuer.view(), oidc->client_id.view(), oidc->user_claim.view()})
      if (!one_word(value)) return nullptr;
    argv.insert(argv.end(),
                {"oidc-service", std::string(oidc->issuer.view()),
                 std::string(oidc->client_id.view()), std::string(oidc->user_claim.view())});
    // argv[0] to argv[2] are the interpreter, the script and the mode, so the three settings start
    // at argv[3]. None holds a space, so two different sets cannot join into the same key.
    key = "oidc " + argv[3] + " " + argv[4] + " " + argv[5];
  } else {
    const auto& saml = std::get<proto::SamlConfig>(idp.provider);
    if (saml.certificates.empty() || scratch_.empty()) return nullptr;
    // The first certificate: the one the organisation signs with now.
    const std::string pem = pem_of(saml.certificates[0].view());
    key = "saml " + pem;
    if (auto it = helpers_.find(key); it != helpers_.end()) return it->second.get();
    const auto file = scratch_ / ("idp-" + std::to_string(helpers_.size()) + ".pem");
    std::ofstream(file) << pem;
    argv.insert(argv.end(), {"saml-verify", file.string()});
  }
  if (auto it = helpers_.find(key); it != helpers_.end()) {
    if (it->second->process.running()) return it->second.get();
    // The ended entry must go first: emplace at the end would keep it and drop the new helper.
    helpers_.erase(it);
  }
  auto helper = std::make_unique<Helper>();
  // A helper that fails here is not stored, so the next call tries afresh.
  if (!helper->process.start(argv) || !helper->process.end_with_this_process()) return nullptr;
  if (argv[2] == "oidc-service") {
    // Only the OIDC helper announces itself; the rest of its ready line is the address that
    // authorization_address hands out.
    auto ready = helper->process.read_line(kHelperAnswer);
    if (!ready || !ready->starts_with("ready ")) {
      helper->process.stop();
      return nullptr;
    }
    helper->ready = after_space(*ready);
  }
  return helpers_.emplace(key, std::move(helper)).first->second.get();
}

std::optional<std::string> SsoIdentityProviders::authorization_address(
    const proto::IdpConfig& idp) {
  if (!std::holds_alternative<proto::OidcConfig>(idp.provider)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto* helper = helper_for(idp);
  if (helper == nullptr) return std::nullopt;
  return helper->ready;
}

std::optional<std::string> SsoIdentityProviders::vouch(const proto::IdpConfig& idp,
                                                       const proto::SsoProof& proof) {
  std::string line;
  if (const auto* oidc = std::get_if<proto::SsoProof::Oidc>(&proof.answer)) {
    if (!std::holds_alternative<proto::OidcConfig>(idp.provider)) return std::nullopt;
    for (const auto* value : {&oidc->first, &oidc->second, &oidc->third})
      if (!one_word(*value)) return std::nullopt;
    line = oidc->first + " " + oidc->second + " " + oidc->third;
  } else {
    const auto& saml = std::get<proto::SsoProof::Saml>(proof.answer);
    if (!std::holds_alternative<proto::SamlConfig>(idp.provider)) return std::nullopt;
    if (!one_word(saml.first) || !one_word(saml.second)) return std::nullopt;
    line = saml.first + " " + saml.second;
  }
  // Held across the whole exchange, so that two callers cannot mix their questions and answers on
  // one helper. A slow helper therefore holds up the others too.
  std::lock_guard lock(mutex_);
  auto* helper = helper_for(idp);
  if (helper == nullptr) return std::nullopt;
  const std::string answer = helper->process.ask(line, kHelperAnswer);
  // An answer of "ok alice" yields "alice"; one without that prefix counts as a refusal.
  if (!answer.starts_with("ok ")) return std::nullopt;
  return after_space(answer);
}

// The hooks keep a bare pointer to this object, which must outlive them.
BillingDouble::SsoProviders SsoIdentityProviders::hooks() {
  return {[this](const proto::IdpConfig& idp) { return authorization_address(idp); },
          [this](const proto::IdpConfig& idp, const proto::SsoProof& proof) {
            return vouch(idp, proof);
          }};
}

}  // namespace vantrel::testing

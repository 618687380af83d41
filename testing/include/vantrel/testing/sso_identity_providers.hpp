#pragma once
// The billing service's side of the organisations' identity providers, for the billing double's
// `set_sso_providers`: an OpenID Connect provider's authorization address read from its discovery
// document and its codes redeemed at its token endpoint (the ID token's signature, issuer,
// audience and expiry checked, the user taken from the configured claim), a SAML answer's
// signature checked with xmlsec1 against the organisation's certificates and its InResponseTo
// against the posted request id. The work is done by testing/sso/sso_peer.py ("oidc-service",
// "saml-verify"): one helper per provider, started at first use and stopped with this object.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/proto/billing/service_records.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/child_process.hpp"

namespace vantrel::testing {

class SsoIdentityProviders {
 public:
  // `peer_script`: testing/sso/sso_peer.py of the checkout.
  explicit SsoIdentityProviders(std::filesystem::path peer_script);
  ~SsoIdentityProviders();
  SsoIdentityProviders(const SsoIdentityProviders&) = delete;
  SsoIdentityProviders& operator=(const SsoIdentityProviders&) = delete;

  std::optional<std::string> authorization_address(const proto::IdpConfig& idp);
  std::optional<std::string> vouch(const proto::IdpConfig& idp, const proto::SsoProof& proof);

  // The hooks of the billing double, valid while this object lives.
  BillingDouble::SsoProviders hooks();

 private:
  struct Helper {
    ChildProcess process;
    std::string ready;  // what the helper answered when it started ("ready ...")
  };
  Helper* helper_for(const proto::IdpConfig& idp);

  std::filesystem::path peer_script_;
  std::filesystem::path scratch_;  // the SAML certificates as PEM files
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Helper>> helpers_;  // by the provider's settings
};

}  // namespace vantrel::testing

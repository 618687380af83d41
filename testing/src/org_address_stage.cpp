/*
 * Publishes two organisations for one domain in a signed DNS zone and binds mail addresses of that
 * domain to users of a directory double. The constructor makes the keys, starts the DNS server and
 * writes its trust anchors to a file; any failure ends up in error_, which running() tests.
 * environment() names the server and the anchor file for a program under test. bind() then creates
 * members as needed and stores their bindings in the directory.
 */
#include "vantrel/testing/org_address_stage.hpp"

#include <fstream>

#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::testing {

namespace {

// How long each binding made by bind() stays valid, counted from its valid_from.
constexpr std::uint64_t kBindingDays = 30;

}  // namespace

OrgAddressStage::OrgAddressStage(DirectoryDouble& directory, std::string domain,
                                 std::filesystem::path dir)
    : directory_(directory), domain_(std::move(domain)), anchors_path_(dir / "dns-anchors") {
  if (auto missing = DnsFixture::missing_tools(); !missing.empty()) {
    error_ = missing.front() + " is not installed (apt-get install nsd ldnsutils)";
    return;
  }
  std::vector<std::string> records;
  // Both records go under the same DNS name, so a lookup for the domain finds two organisations.
  // These names are also the values that bind() takes as `org`.
  for (const char* name : {"one", "two"}) {
    auto key = crypto::generate_identity_key();
    if (!key) {
      error_ = "cannot make an organisation key";
      return;
    }
    // The record carries a hash of the public key and is built first, because the key is moved
    // into orgs_ afterwards.
    records.push_back(
        "_vantrel IN TXT \"" +
        proto::org_discovery_record_text(crypto::blake3_hash(key->public_key().view())) + "\"");
    orgs_.emplace(name, std::move(*key));
  }
  dns_ = std::make_unique<DnsFixture>(
      std::vector<DnsZone>{{domain_, std::move(records), DnsZone::Signing::Signed}});
  if (!dns_->running()) {
    error_ = "nsd: " + dns_->error();
    return;
  }
  std::ofstream out(anchors_path_, std::ios::trunc);
  for (const auto& anchor : dns_->anchors()) out << anchor << '\n';
  // Flushing before the test brings out write errors that buffering would hide until the file
  // closes.
  if (!out.flush()) error_ = "cannot write " + anchors_path_.string();
}

bool OrgAddressStage::running() const { return error_.empty() && dns_ && dns_->running(); }

std::vector<std::pair<std::string, std::string>> OrgAddressStage::environment() const {
  if (!running()) return {};
  return {{"VANTREL_DNS_SERVERS", dns_->server()},
          {"VANTREL_DNS_TRUST_ANCHORS", anchors_path_.string()}};
}

std::string OrgAddressStage::bind(const std::string& address, const std::string& handle,
                                  const std::string& org, std::uint64_t valid_from) {
  const auto signer = orgs_.find(org);
  auto mail = proto::parse_mail_address(address);
  // An empty string is the answer to every failure here, including an unknown organisation and an
  // address outside the stage's domain.
  if (signer == orgs_.end() || !mail || mail->domain != domain_) return {};
  // Members are kept by handle: a second address for the same handle reuses the key and user
  // address, even under the other organisation.
  auto member = members_.find(handle);
  if (member == members_.end()) {
    auto key = crypto::generate_identity_key();
    if (!key) return {};
    std::string user =
        proto::fmt_user_address(crypto::user_fingerprint(key->public_key().view(), handle));
    directory_.add_account(user, DirectoryAccount{key->public_key(), handle, {}, {}, {}});
    member = members_.emplace(handle, Member{std::move(*key), std::move(user), {}}).first;
  }
  Member& m = member->second;
  auto user = proto::parse_user_address(m.user);
  if (!user) return {};
  // The times are in seconds: 30 days add 2,592,000, so a binding from 1,000,000 ends at
  // 3,592,000.
  auto binding = crypto::sign_org_binding(signer->second, *mail, *user, valid_from,
                                          valid_from + kBindingDays * 86'400);
  if (!binding) return {};
  // The organisation signs first and the member's key then signs the result; only the doubly
  // signed binding is stored.
  auto countersigned = crypto::countersign_org_binding(m.key, *user, std::move(*binding));
  if (!countersigned) return {};
  // A new binding replaces the earlier one for the same address, and the directory is then given
  // the member's whole list.
  std::erase_if(m.bindings, [&](const proto::OrgBinding& b) {
    return b.mail_address.view() == countersigned->mail_address.view();
  });
  m.bindings.push_back(std::move(*countersigned));
  if (!directory_.set_bindings(m.user, m.bindings)) return {};
  return m.user;
}

}  // namespace vantrel::testing

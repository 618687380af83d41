#pragma once
// A directory double with two registered accounts, the prover's key, and helpers that re-commit
// an edited lookup answer in the double's key directory, for the key-transparency tests.

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "memory_account.hpp"
#include "net_fixture.hpp"
#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/net/registration.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::net::test {

inline DirectoryClientOptions no_deployment() {
  DirectoryClientOptions o;
  o.deployment = nullptr;
  return o;
}

struct KtWorld {
  testing::DirectoryDouble d;
  DirectoryClient client;
  std::uint64_t now;
  std::shared_ptr<MemoryAccount> alice;
  std::shared_ptr<MemoryAccount> bob;

  KtWorld()
      : client(*directory_client_with(d.base_url(), d.shared_clock(), no_deployment())),
        now(d.clock().now_unix_secs()),
        alice(std::make_shared<MemoryAccount>("alice", now)),
        bob(std::make_shared<MemoryAccount>("bob", now)) {
    EXPECT_TRUE(run(register_account(alice, client, {})));
    EXPECT_TRUE(run(register_account(bob, client, {})));
    d.server().clear_log();
  }

  KtKey prover_key() {
    return d.with_kt([](testing::KtProver& kt) { return KtKey{kt.kt_key(), kt.vrf_key()}; });
  }
  proto::LookupAnswer answer_of(const MemoryAccount& account) {
    auto answer = run(fetch_lookup_answer(client, account.own_user_fingerprint(), std::nullopt));
    EXPECT_TRUE(answer);
    return answer ? *answer : proto::LookupAnswer{};
  }
  // Commits `value` as the address's next version and refreshes the answer's proof and epoch.
  void commit(proto::LookupAnswer& a, const proto::KtValue& value) {
    const std::string text(a.address.view());
    d.with_kt([&](testing::KtProver& kt) {
      kt.set_value(text, value);
      kt.publish();
      if (auto proof = kt.lookup_proof(text)) a.kt_proof = *proto::KtProofBytes::from(*proof);
      a.epoch = kt.latest();
    });
  }
  // Commits the answer's own keys and bindings, as a directory that published them would.
  void recommit(proto::LookupAnswer& a) {
    const std::span<const proto::OrgBinding> bindings(a.bindings.begin(), a.bindings.end());
    commit(a, *crypto::kt_expected_value(a.identity_key.view(), a.device_list, bindings));
  }
};

}  // namespace vantrel::net::test

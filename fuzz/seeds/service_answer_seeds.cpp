// Seeds of the resolver and scanning-service texts (SRV data, server texts and lists, a
// threat-intelligence body) and of the directory answers the client checks: a tombstone, a
// removal, a deletion receipt and a change list made by the test directory, and an empty lookup.
#include "corpora.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/testing/kt_prover.hpp"

namespace vantrel::fuzz_seeds {

void service_answer_seeds(Corpora& c) {
  const std::string n = "fuzz-net-texts";
  // Priority 10, weight 5, port 443, "mail.example.test".
  c.add(n, "srv", Bytes{0,   0,   10,  0,   5,   0x01, 0xbb, 4, 'm', 'a', 'i', 'l', 7,
                        'e', 'x', 'a', 'm', 'p', 'l',  'e',  4, 't', 'e', 's', 't', 0});
  c.add(n, "srv-root", Bytes{0, 0, 0, 0, 0, 0, 0, 0});
  c.add_text(n, "server-v4", std::string("\x01") + "127.0.0.1:53");
  c.add_text(n, "server-v6", std::string("\x01") + "[::1]:5353");
  c.add_text(n, "server-list", std::string("\x02") + "127.0.0.1:53,[::1]:53");
  Bytes entries{3};
  entries.resize(1 + 2 * 32, 0xab);
  c.add(n, "threat-intel", entries);

  const std::string k = "fuzz-kt-checks";
  testing::KtProver prover;
  proto::KtValue value;
  prover.set_value("alice@example.test", value);
  prover.publish();
  c.add_versioned(k, "lookup-empty", proto::LookupAnswer{}, {0});
  proto::AccountDeleteStatement statement;
  statement.address = *decltype(statement.address)::from("alice@example.test");
  c.add_versioned(k, "tombstone", prover.tombstone(statement), {1});
  c.add_versioned(k, "removal", prover.removal("alice@example.test", 1, 2), {2});
  c.add_versioned(k, "receipt", prover.receipt(statement), {3});
  c.add_versioned(k, "changes", prover.changes(0), {4});
}

}  // namespace vantrel::fuzz_seeds

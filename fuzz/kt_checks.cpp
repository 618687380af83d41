// The checks the client runs on decoded directory answers, fed answers of any bytes that decode:
// lookups, tombstones, operator removals, deletion receipts and change lists, checked against
// the test directory's key-transparency key. The first byte picks the answer; none crashes, and
// nothing is accepted for another address than the one asked for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantrel/net/directory_operations.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/testing/kt_prover.hpp"

namespace {

using namespace vantrel;

struct Fixture {
  testing::KtProver prover;
  crypto::KtKey key{prover.kt_key(), prover.vrf_key()};
  proto::UserAddress address = *proto::parse_user_address("alice@example.test");
  proto::AccountDeleteStatement statement;
  Fixture() { statement.address = *decltype(statement.address)::from("alice@example.test"); }
};

// Kept to the end of the process: its keys' secure memory is released with the process, not by
// a static destructor that runs after the crypto library's own clean-up.
const Fixture& fixture() {
  static const Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const proto::ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto answer = proto::decode_lookup_answer(in)) {
        auto plain = net::check_lookup_answer(f.address, *answer, std::nullopt);
        if (plain && !(plain->address == f.address)) std::abort();
        auto kt = net::check_lookup_answer_keys(f.address, std::move(*answer), std::nullopt, f.key,
                                                std::nullopt);
        if (kt && (!(kt->address == f.address) || !kt->epoch)) std::abort();
      }
      break;
    case 1:
      if (auto answer = proto::decode_tombstone_answer(in)) {
        (void)net::check_account_tombstone(f.address, f.key.kt_key, *answer, std::nullopt);
        (void)net::check_account_tombstone(f.address, f.key.kt_key, *answer,
                                           net::KtCheckKey{f.key, std::nullopt});
      }
      break;
    case 2:
      if (auto answer = proto::decode_removal_answer(in)) {
        (void)net::check_operator_removal(f.address, *answer, f.key, std::nullopt);
      }
      break;
    case 3:
      if (auto receipt = proto::decode_account_delete_receipt(in)) {
        (void)net::check_removal_receipt(f.key, f.statement, *receipt);
      }
      break;
    case 4:
      if (auto answer = proto::decode_kt_changes(in)) {
        const std::vector<std::string> watched{"alice@example.test"};
        (void)net::check_kt_changes(net::KtChangesRequest{}, *answer, f.key, std::nullopt, watched);
      }
      break;
  }
  return 0;
}

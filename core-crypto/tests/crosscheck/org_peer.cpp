// Makes and opens organisation records for the cross-check against an independent
// implementation (tests/org-crosscheck). Byte strings are hex.
//   make <n>   -> n lines: <shared key> <org id> <sealed anchor> <sealed rotation> <device id>
//                 <access key> <wake token> <slot id> <epoch> <new shared key> <commit>
//   open       reads lines "<shared key> <org id> <sealed anchor>" and answers
//              "ok <anchor version> <org name in hex>" or "fail <policy error number>"

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hex_words.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/org/org_anchor.hpp"
#include "vantrel/crypto/org/org_rekey.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::crypto;
using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(const std::string& s) { return crosscheck::hex_bytes(s); }

std::string to_hex(std::span<const std::uint8_t> b) { return crosscheck::hex_text(b); }

int make(int n) {
  for (int i = 0; i < n; ++i) {
    const IdentityKey root = generate_identity_key().value();
    const IdentityKey signing = generate_identity_key().value();
    const IdentityKey admin = generate_identity_key().value();
    const Key32 shared = random_key32().value();
    const Key32 next_shared = random_key32().value();
    // The organisation id is the hash of the root public key, and the root key signs both records
    // below.
    const proto::OrgId org = blake3_hash(root.public_key().bytes);

    proto::OrgAnchor anchor;
    anchor.org_id = org;
    // Starts at 3 and grows by 100, so a run of four covers values that fit one byte and one, 303,
    // that does not.
    anchor.anchor_version = 3 + static_cast<std::uint64_t>(i) * 100;
    anchor.issued_at = 1'700'000'000;
    anchor.org_name = proto::BoundedString<64>::copy("Org " + std::to_string(i)).value();
    anchor.signing_key = signing.public_key();
    (void)anchor.admin_keys.push(admin.public_key());
    // Signed by the root first and sealed afterwards, so the signature travels inside the sealed
    // record.
    auto sealed_anchor =
        seal_org_anchor(shared.view(), sign_org_anchor(root, std::move(anchor)).value()).value();

    const std::uint64_t epoch = 1 + static_cast<std::uint64_t>(i) * 300;
    // The proposal swaps the roles: the admin key becomes the signing key and the old signing key
    // becomes an admin key.
    proto::RekeyProposal p;
    p.org_id = org;
    p.epoch = epoch;
    p.signing_key = admin.public_key();
    (void)p.admin_keys.push(signing.public_key());
    // Both commitments are bound to the organisation and the epoch. The first covers the new
    // shared key, the second the current one.
    p.shared_key_commit = shared_key_commit(org, epoch, next_shared.view());
    p.second_key_commit = second_key_commit(org, epoch, shared.view());
    proto::RekeyRecord r;
    r.proposal = p;
    r.issued_at = 1'700'000'000;
    r.org_name = proto::BoundedString<64>::copy("Org").value();
    r.anchor_version = 4;
    (void)r.approvals.push(sign_rekey_approval(admin, p).value());
    // The approval is already in the record when the root signs it. The result is sealed under the
    // current shared key, not the new one.
    auto sealed_rekey = seal_rekey(shared.view(), sign_rekey(root, std::move(r)).value()).value();

    proto::DeviceId device{};
    random_fill(device).value();
    const Key32 access = policy_access_key(shared.view(), org);
    // The fields carry no labels and are told apart by position, so their order and the single
    // spaces are part of the format.
    std::cout << to_hex(shared.view()) << ' ' << to_hex(org) << ' '
              << to_hex(proto::encode_sealed_org_record(sealed_anchor).value()) << ' '
              << to_hex(proto::encode_sealed_org_record(sealed_rekey).value()) << ' '
              << to_hex(device) << ' ' << to_hex(access.view()) << ' '
              << to_hex(policy_wake_token(shared.view(), org)) << ' '
              << to_hex(rekey_slot_id(shared.view(), org, device)) << ' ' << epoch << ' '
              << to_hex(next_shared.view()) << ' ' << to_hex(p.shared_key_commit) << '\n';
  }
  return 0;
}

int open() {
  std::string line;
  // A refused line is answered and the loop goes on, so the other side can match answers to its
  // lines by position.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string key_hex, org_hex, sealed_hex;
    in >> key_hex >> org_hex >> sealed_hex;
    const Bytes key = from_hex(key_hex);
    const Bytes org_bytes = from_hex(org_hex);
    // Missing words leave empty strings, which fail here too. The check must come before the copy
    // into org and the fixed 32-byte span, as both rely on the length.
    if (key.size() != 32 || org_bytes.size() != 32) {
      std::cout << "fail bad-input\n";
      continue;
    }
    proto::OrgId org;
    std::copy(org_bytes.begin(), org_bytes.end(), org.begin());
    auto sealed = org_anchor_decode(from_hex(sealed_hex));
    if (!sealed) {
      std::cout << "fail " << int(sealed.error().code()) << '\n';
      continue;
    }
    auto opened = open_org_anchor(std::span<const std::uint8_t, 32>(key.data(), 32), org, *sealed);
    if (!opened) {
      std::cout << "fail " << int(opened.error().code()) << '\n';
      continue;
    }
    const auto name = opened->body.org_name.view();
    // The name goes out as hex so that a space in it, as in "Org 1", cannot split the answer into
    // more words.
    std::cout << "ok " << opened->body.anchor_version << ' '
              << to_hex(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))
              << '\n';
  }
  // Refused lines show only in the output, not in the exit status.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Without a count four lines are made; zero or less makes none.
  if (mode == "make") return make(argc > 2 ? std::stoi(argv[2]) : 4);
  if (mode == "open") return open();
  std::cerr << "usage: vantrel-org-peer make <n> | open\n";
  return 2;
}

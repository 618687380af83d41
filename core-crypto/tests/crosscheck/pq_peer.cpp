// Answers ML-KEM-768 and ML-DSA-65 requests for the cross-check against an independent
// implementation (tests/pq-crosscheck). One request a line on standard input, words separated
// by spaces, byte strings in hex ("-" for an empty one); one answer a line:
//   kem_keygen <seed64>            -> <ek> <dk>
//   kem_encaps <ek> <m32>          -> <c> <K>        (or "invalid" when ek fails its check)
//   kem_decaps <dk> <c>            -> <K>
//   dsa_keygen <xi32>              -> <pk> <sk>
//   dsa_sign <sk> <msg> <ctx> <rnd32> -> <sig>
//   dsa_verify <pk> <msg> <ctx> <sig> -> 1 | 0

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hex_words.hpp"
#include "vantrel/crypto/primitives/mldsa.hpp"
#include "vantrel/crypto/primitives/mlkem.hpp"

namespace {

using namespace vantrel::crypto;
using Bytes = std::vector<std::uint8_t>;

// "-" stands for an empty byte string.
Bytes from_hex(const std::string& s) {
  return s == "-" ? Bytes{} : vantrel::crosscheck::hex_bytes(s);
}

std::string to_hex(std::span<const std::uint8_t> b) {
  std::string s = vantrel::crosscheck::hex_text(b);
  return s.empty() ? "-" : s;
}

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  if (b.size() != N) throw std::runtime_error("wrong length");
  return std::span<const std::uint8_t, N>(b.data(), N);
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  std::vector<Bytes> args;
  for (std::string w; in >> w;) args.push_back(from_hex(w));
  if (op == "kem_keygen") {
    std::array<std::uint8_t, mlkem768::kEncapsulationKeyLen> ek;
    std::array<std::uint8_t, mlkem768::kDecapsulationKeyLen> dk;
    const auto seed = fixed<64>(args.at(0));
    mlkem768::keygen_internal(seed.first<32>(), seed.last<32>(), ek, dk);
    return to_hex(ek) + " " + to_hex(dk);
  }
  if (op == "kem_encaps") {
    const auto ek = fixed<mlkem768::kEncapsulationKeyLen>(args.at(0));
    if (!mlkem768::encapsulation_key_valid(ek)) return "invalid";
    std::array<std::uint8_t, mlkem768::kCiphertextLen> c;
    std::array<std::uint8_t, 32> k;
    mlkem768::encaps_internal(ek, fixed<32>(args.at(1)), c, k);
    return to_hex(c) + " " + to_hex(k);
  }
  if (op == "kem_decaps") {
    std::array<std::uint8_t, 32> k;
    mlkem768::decaps_internal(fixed<mlkem768::kDecapsulationKeyLen>(args.at(0)),
                              fixed<mlkem768::kCiphertextLen>(args.at(1)), k);
    return to_hex(k);
  }
  if (op == "dsa_keygen") {
    std::array<std::uint8_t, mldsa65::kPublicKeyLen> pk;
    std::array<std::uint8_t, mldsa65::kSecretKeyLen> sk;
    mldsa65::keygen_internal(fixed<32>(args.at(0)), pk, sk);
    return to_hex(pk) + " " + to_hex(sk);
  }
  if (op == "dsa_sign") {
    std::array<std::uint8_t, mldsa65::kSignatureLen> sig;
    if (!mldsa65::sign(fixed<mldsa65::kSecretKeyLen>(args.at(0)), args.at(1), args.at(2),
                       fixed<32>(args.at(3)), sig)) {
      return "failed";
    }
    return to_hex(sig);
  }
  if (op == "dsa_verify") {
    return mldsa65::verify(fixed<mldsa65::kPublicKeyLen>(args.at(0)), args.at(1), args.at(2),
                           args.at(3))
               ? "1"
               : "0";
  }
  return "unknown";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    try {
      std::cout << answer(line) << '\n';
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << '\n';
    }
  }
  return 0;
}

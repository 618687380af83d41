#include "vantrel/testing/update_double.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/blake2b.hpp"
#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::testing {
namespace {

std::string base64_of(std::string_view text) {
  return proto::base64_encode(
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  // minisign writes the key id with its last byte first.
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    std::snprintf(buf, sizeof buf, "%02X", *it);
    out += buf;
  }
  return out;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct MinisignKey::Keys {
  crypto::Ed25519KeyPair pair;
  std::array<std::uint8_t, 8> id{};
};

MinisignKey::MinisignKey() : keys_(std::make_unique<Keys>()) {
  crypto::SecretArray<32> seed;
  if (!crypto::random_fill(seed.writable()) || !crypto::random_fill(keys_->id))
    throw std::runtime_error("no randomness for the update signing key");
  keys_->pair = crypto::ed25519_keypair_from_seed(seed);
}

MinisignKey::~MinisignKey() = default;

std::string MinisignKey::public_key_base64() const {
  proto::Bytes line = {'E', 'd'};
  line.insert(line.end(), keys_->id.begin(), keys_->id.end());
  line.insert(line.end(), keys_->pair.public_key.begin(), keys_->pair.public_key.end());
  const std::string file = "untrusted comment: minisign public key " + hex_upper(keys_->id) + "\n" +
                           proto::base64_encode(line) + "\n";
  return base64_of(file);
}

std::string MinisignKey::sign_base64(const ByteString& bytes, std::string_view trusted_comment,
                                     bool prehashed) const {
  crypto::Ed25519Signature sig{};
  if (prehashed) {
    const auto hash = crypto::blake2b_512(bytes);
    sig = crypto::ed25519_sign(keys_->pair.secret, hash);
  } else {
    sig = crypto::ed25519_sign(keys_->pair.secret, bytes);
  }
  proto::Bytes line = {'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
  line.insert(line.end(), keys_->id.begin(), keys_->id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  proto::Bytes global(sig.begin(), sig.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  const auto global_sig = crypto::ed25519_sign(keys_->pair.secret, global);
  const std::string file =
      "untrusted comment: signature from minisign secret key\n" + proto::base64_encode(line) +
      "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
      proto::base64_encode(proto::ByteView(global_sig.data(), global_sig.size())) + "\n";
  return base64_of(file);
}

UpdateServerDouble::UpdateServerDouble() {
  const TestLeaf leaf = ca_.issue({"localhost"}, {"127.0.0.1"});
  server_ = std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); },
                                             TestTls{leaf.cert_pem, leaf.key_pem});
}

UpdateServerDouble::~UpdateServerDouble() { server_->stop(); }

std::string UpdateServerDouble::base_url() const { return server_->base_url(); }

void UpdateServerDouble::answer(std::string path, TestReply reply) {
  std::lock_guard lk(m_);
  answers_.insert_or_assign(std::move(path), std::move(reply));
}

void UpdateServerDouble::package(std::string path, const ByteString& bytes, bool with_length) {
  if (with_length) {
    TestReply reply = TestReply::with_body(200, bytes);
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    answer(std::move(path), std::move(reply));
    return;
  }
  // Chunked, so the answer declares no length.
  std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  constexpr std::size_t kChunk = 4096;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    wire += size;
    wire.append(reinterpret_cast<const char*>(bytes.data() + at), n);
    wire += "\r\n";
  }
  wire += "0\r\n\r\n";
  answer(std::move(path), TestReply::raw_bytes(wire, TestReply::After::Close));
}

void UpdateServerDouble::manifest(std::string path, std::string_view version,
                                  std::string_view target, std::string_view package_path,
                                  const ByteString& package_bytes,
                                  std::optional<std::string> signed_version) {
  std::string comment = "timestamp:1767000000\tfile:update.bin";
  if (signed_version) comment += "\tversion:" + *signed_version;
  const std::string signature = key_.sign_base64(package_bytes, comment);
  const std::string body = "{\"version\":" + json_string(version) +
                           ",\"notes\":\"fixes\",\"pub_date\":\"2026-12-01T10:00:00Z\","
                           "\"platforms\":{" +
                           json_string(target) +
                           ":{\"url\":" + json_string(base_url() + std::string(package_path)) +
                           ",\"signature\":" + json_string(signature) + "}}}";
  TestReply reply = TestReply::with_body(200, ByteString(body.begin(), body.end()));
  reply.headers.emplace_back("Content-Type", "application/json");
  answer(std::move(path), std::move(reply));
}

std::vector<TestRequest> UpdateServerDouble::requests() const { return server_->requests(); }

std::size_t UpdateServerDouble::count(std::string_view path) const {
  std::size_t n = 0;
  for (const TestRequest& r : server_->requests())
    if (path_of(r.target) == path) ++n;
  return n;
}

TestReply UpdateServerDouble::handle(const TestRequest& request) {
  std::lock_guard lk(m_);
  auto it = answers_.find(path_of(request.target));
  if (it == answers_.end()) return TestReply::with_body(404, {});
  return it->second;
}

}  // namespace vantrel::testing

/*
 * Serves canned update manifests and packages over HTTPS, with a certificate from its own test CA.
 * Tests register a reply for a path, and the request handler looks it up with the query removed; a
 * path without a reply gets a 404. The table of replies is shared between the registering calls
 * and the handler, so both sides take the same mutex.
 */
#include "vantrel/testing/update_double.hpp"

namespace vantrel::testing {
namespace {

// Escapes quotes and backslashes, the two printable characters JSON does not allow bare in a
// string: a\b becomes a\\b.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string path_of(std::string_view target) {
  // Without a '?' find gives npos and the whole target is kept; "/latest?arch=x" gives "/latest".
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

UpdateServerDouble::UpdateServerDouble() {
  // The certificate carries both names, so a client may connect by either.
  const TestLeaf leaf = ca_.issue({"localhost"}, {"127.0.0.1"});
  server_ = std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); },
                                             TestTls{leaf.cert_pem, leaf.key_pem});
}

// The handler uses this object's members, so the server stops before they are destroyed.
UpdateServerDouble::~UpdateServerDouble() { server_->stop(); }

std::string UpdateServerDouble::base_url() const { return server_->base_url(); }

// A second reply for the same path replaces the first. The path must carry no query, as the lookup
// strips it.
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
  // 5000 bytes go out as chunks of 4096 and 904, with the sizes "1000" and "388" in hex. Empty
  // bytes skip the loop and leave just the end marker.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    wire += size;
    wire.append(reinterpret_cast<const char*>(bytes.data() + at), n);
    wire += "\r\n";
  }
  // A chunk of size zero ends the body; without it the client would see a cut-off transfer.
  wire += "0\r\n\r\n";
  answer(std::move(path), TestReply::raw_bytes(wire, TestReply::After::Close));
}

// Registers the manifest only; the package itself needs its own call under package_path. The
// version in the JSON and the one in the signature's comment are set apart from each other, so
// they can differ or the second can be absent.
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

// Counts requests whatever their query, so "/p?a=1" and "/p?a=2" are two for "/p".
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
  // Returns a copy made under the lock, so a later answer call cannot change a reply being sent.
  return it->second;
}

}  // namespace vantrel::testing

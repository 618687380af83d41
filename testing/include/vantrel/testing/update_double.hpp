#pragma once
// The update server for tests: a TLS server on 127.0.0.1 (its certificate from a test CA made
// at start) that answers the update manifest at one path and update packages at others, each
// signed in minisign's file formats with a key made at start. Every request is logged.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/minisign_key.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace vantrel::testing {

class UpdateServerDouble {
 public:
  UpdateServerDouble();
  ~UpdateServerDouble();
  UpdateServerDouble(const UpdateServerDouble&) = delete;
  UpdateServerDouble& operator=(const UpdateServerDouble&) = delete;

  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  const std::string& ca_pem() const noexcept { return ca_.root_pem(); }
  const MinisignKey& key() const noexcept { return key_; }

  // What a request for `path` (without the query) is answered with; unknown paths get 404.
  void answer(std::string path, TestReply reply);
  // A package at `path` with Content-Length (or, without, sent in chunks with no length),
  // answered in full.
  void package(std::string path, const ByteString& bytes, bool with_length = true);
  // The manifest of one version whose one platform entry `target` names the package at
  // `package_path`, signed for `signed_version` (none: no "version:" field in the trusted
  // comment). Answered at `path` with status 200.
  void manifest(std::string path, std::string_view version, std::string_view target,
                std::string_view package_path, const ByteString& package_bytes,
                std::optional<std::string> signed_version);

  std::vector<TestRequest> requests() const;
  // The requests whose path (without the query) is `path`.
  std::size_t count(std::string_view path) const;

 private:
  TestReply handle(const TestRequest& request);

  TestCa ca_;
  MinisignKey key_;
  mutable std::mutex m_;
  std::map<std::string, TestReply, std::less<>> answers_;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace vantrel::testing

#pragma once
// The real servers the offsite destination tests store into, each started on 127.0.0.1 by the
// fixture in a folder of its own and stopped by its PID: Apache with mod_dav (WebDAV, basic
// authentication), s3rver (S3, signatures checked) and azurite (Azure Blob, signatures checked),
// the last two with an independent client library that reads each object back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/testing/child_process.hpp"

namespace vantrel::testing {

// Apache in the foreground (one process) serving a WebDAV folder to one user. When the tests run
// as root, Apache's workers run as www-data and the folder is handed to it.
class ApacheDav {
 public:
  ApacheDav() = default;
  ~ApacheDav();
  ApacheDav(const ApacheDav&) = delete;
  ApacheDav& operator=(const ApacheDav&) = delete;

  // Empty when Apache, its modules or htpasswd are missing; otherwise starts it and waits for
  // its port (an error text when it did not start).
  static std::optional<std::string> missing();
  // With `disk_bytes` the served folder is a tmpfs of that size, mounted in a mount namespace of
  // Apache's own, so that a write past it fails as on a full disk (needs root).
  std::optional<std::string> start(const std::string& user, const std::string& password,
                                   std::optional<std::uint64_t> disk_bytes = std::nullopt);
  // "http://127.0.0.1:<port>/dav".
  std::string url() const;
  // The served folder: the files the server wrote (through Apache's own view of its folders
  // when they are on its tmpfs).
  std::filesystem::path root() const;
  std::uint16_t port() const noexcept { return port_; }
  // Requests of each method in the access log so far.
  std::size_t logged(std::string_view method) const;
  void stop();

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool own_disk_ = false;
  ChildProcess process_;
};

// The node peers of tests/offsite-peers (peers.mjs) and the Entra ID stand-in of tests/sso-idp.
class NodeStoragePeer {
 public:
  NodeStoragePeer() = default;
  ~NodeStoragePeer();
  NodeStoragePeer(const NodeStoragePeer&) = delete;
  NodeStoragePeer& operator=(const NodeStoragePeer&) = delete;

  // Why the peers cannot run (node missing, or `npm ci` not run in the folder), or empty.
  static std::optional<std::string> missing(const std::filesystem::path& peers_dir);
  // s3rver with one bucket and one key pair; a virtual-hosted bucket is named by the host
  // "<bucket>.s3.<vhost_endpoint>".
  std::optional<std::string> start_s3(const std::filesystem::path& peers_dir,
                                      const std::string& bucket, const std::string& key_id,
                                      const std::string& secret, const std::string& vhost_endpoint);
  // oidc-provider in Entra ID's place (tests/sso-idp/entra_provider.mjs): one public client that
  // must use PKCE with this redirect URI; `scopes` besides offline_access. With `tls` (the PEM
  // files of its certificate, key and CA) it serves HTTPS.
  struct TlsFiles {
    std::filesystem::path cert, key, ca;
  };
  static std::optional<std::string> missing_entra(const std::filesystem::path& idp_dir);
  std::optional<std::string> start_entra(const std::filesystem::path& idp_dir,
                                         const std::string& tenant, const std::string& client_id,
                                         const std::string& redirect_uri,
                                         const std::vector<std::string>& scopes,
                                         const std::optional<TlsFiles>& tls = std::nullopt);
  // One request line and its answer line ("(no answer)" when the peer is gone or silent).
  std::string ask(const std::string& line);
  // azurite with one container and a shared access signature for it (sas()).
  std::optional<std::string> start_azure(const std::filesystem::path& peers_dir,
                                         const std::string& container);
  std::uint16_t port() const noexcept { return port_; }
  // s3rver itself, behind the signature-checking front (for benchmarks: it checks nothing).
  std::uint16_t backend_port() const noexcept { return backend_port_; }
  const std::string& sas() const noexcept { return sas_; }
  const std::string& account() const noexcept { return account_; }
  // The object's digest line, "missing", or "error ..." as the independent client read it.
  std::string get(std::string_view name);
  void stop();

 private:
  std::optional<std::string> start(const std::filesystem::path& script,
                                   const std::vector<std::string>& args);
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t backend_port_ = 0;
  std::string sas_;
  std::string account_;
  ChildProcess process_;
};

}  // namespace vantrel::testing

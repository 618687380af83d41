#pragma once
// The destinations that store each item with one HTTP PUT: files on a WebDAV server (basic
// authentication, missing collections made on demand) and block blobs in an Azure Blob storage
// container (a shared access signature or an Entra ID bearer token).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/api/offsite/destination.hpp"
#include "vantrel/api/offsite/offsite_http.hpp"

namespace vantrel::api::offsite {

class WebDavDestination final : public Destination {
 public:
  ~WebDavDestination() override;
  // PUT with basic authentication to the base URL and each segment percent-encoded; a 404 or
  // 409 makes the folder segments' collections (MKCOL, 405 counting as present, the ones made
  // remembered; a collection answered 409 has its missing parents made first, the base folder
  // included, and a file right in the base folder has the base folder made) and puts once more.
  // No segment: Rejected.
  rt::awaitable<PutResult> put(std::string path, std::vector<std::uint8_t> body) override;
  const std::string& base_url() const noexcept { return base_url_; }
  // Collections sent MKCOL since the destination was made (for tests and benchmarks).
  std::uint64_t collections_made() const;

 private:
  friend std::expected<std::shared_ptr<WebDavDestination>, DestinationError> webdav_destination_new(
      std::string_view, std::string_view, std::string, const OffsiteNet&);
  WebDavDestination(std::string base_url, std::string authorization, net::HttpClient client)
      : base_url_(std::move(base_url)),
        authorization_(std::move(authorization)),
        client_(std::move(client)) {}
  rt::awaitable<std::expected<std::uint16_t, DestinationError>> put_once(
      const std::string& url, const std::vector<std::uint8_t>& body) const;
  rt::awaitable<PutResult> make_collections(const std::vector<std::string_view>& segments);
  // One collection (URL without trailing "/") and the missing parents a 409 points to.
  rt::awaitable<PutResult> make_collection(std::string url);
  rt::awaitable<std::expected<std::uint16_t, DestinationError>> mkcol(const std::string& url);
  bool known(const std::string& url) const;

  std::string base_url_;       // normalised, without trailing "/"
  std::string authorization_;  // "Basic " and the encoded user name and password; wiped
  net::HttpClient client_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> collections_;  // known to exist
  std::uint64_t mkcol_sent_ = 0;
};

// Rejected when the URL does not parse, carries a query or has no host; Unreachable when the
// client cannot be built. The password is wiped once the header value is made.
std::expected<std::shared_ptr<WebDavDestination>, DestinationError> webdav_destination_new(
    std::string_view url, std::string_view username, std::string password,
    const OffsiteNet& net = {});

// The largest blob body sent.
inline constexpr std::size_t kAzureBlobMax = 268'435'456;

// A shared access signature as stored (leading "?" allowed), or a token source.
struct AzureSas {
  std::string text;
};
using AzureAuthSource = std::variant<AzureSas, std::shared_ptr<TokenSource>>;

class AzureBlobDestination final : public Destination {
 public:
  ~AzureBlobDestination() override;
  // A body over kAzureBlobMax is TooLarge before anything is sent; otherwise one PUT of a block
  // blob to the container URL and encode_url_path(prefix, path), signed by the signature's query
  // or a bearer token.
  rt::awaitable<PutResult> put(std::string path, std::vector<std::uint8_t> body) override;

 private:
  friend std::expected<std::shared_ptr<AzureBlobDestination>, DestinationError>
  azure_blob_destination_new(std::string_view, std::string_view, AzureAuthSource,
                             const OffsiteNet&);
  AzureBlobDestination(std::string container, std::string prefix, std::string sas,
                       std::shared_ptr<TokenSource> tokens, net::HttpClient client)
      : container_(std::move(container)),
        prefix_(std::move(prefix)),
        sas_(std::move(sas)),
        tokens_(std::move(tokens)),
        client_(std::move(client)) {}

  std::string container_;  // normalised, without trailing "/"
  std::string prefix_;
  std::string sas_;  // without its leading "?"; empty with a token source; wiped
  std::shared_ptr<TokenSource> tokens_;
  net::HttpClient client_;
};

// Rejected when the container URL does not parse, carries a query or has no host; Auth when the
// signature is empty after its leading "?" characters or holds a line feed, a carriage return, a
// space or "#"; Unreachable when the client cannot be built.
std::expected<std::shared_ptr<AzureBlobDestination>, DestinationError> azure_blob_destination_new(
    std::string_view container_url, std::string_view prefix, AzureAuthSource auth,
    const OffsiteNet& net = {});

}  // namespace vantrel::api::offsite

#pragma once
// The destination for a OneDrive or a SharePoint document library, through the Microsoft Graph
// API with Entra ID bearer tokens: the drive is found once, then each item goes up with one PUT
// (up to 4 MiB) or through an upload session in pieces of 3,276,800 bytes.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/offsite/destination.hpp"
#include "vantrel/api/offsite/offsite_http.hpp"

namespace vantrel::api::offsite {

inline constexpr std::size_t kGraphSimpleMax = 4'194'304;
inline constexpr std::size_t kGraphPiece = 3'276'800;
inline constexpr std::size_t kGraphUploadUrlMax = 4'096;
// The upload session's request body: conflicts replace the existing file.
inline constexpr std::string_view kGraphSessionBody =
    R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";

// A SharePoint site and the name of one of its document libraries (empty: the site's default
// drive). No site: the signed-in user's own drive.
struct GraphSite {
  std::string site_url;
  std::string library;
};

// 1 to 4,096 bytes of ASCII letters, digits and "!", ",", "-", ".", "_".
bool graph_id_ok(std::string_view id) noexcept;
// The id of the first drive of a drive list whose name equals the library, compared ignoring
// ASCII case and then after full lower-casing; Malformed when the list does not parse, Rejected
// when no drive matches or its id breaks the identifier rule.
std::expected<std::string, DestinationError> find_library_drive(std::span<const std::uint8_t> body,
                                                                std::string_view library);
// The upload URL of an upload session: at most 4,096 bytes, https, or http on "localhost" or
// "127.0.0.1" only; anything else Malformed.
std::expected<std::string, DestinationError> parse_upload_session(
    std::span<const std::uint8_t> body);

class GraphDestination final : public Destination {
 public:
  rt::awaitable<PutResult> put(std::string path, std::vector<std::uint8_t> body) override;
  // GET of a Graph URL with the bearer token, through send_and_check.
  rt::awaitable<std::expected<net::Bytes, DestinationError>> graph_get(std::string url) const;
  // "/me/drive" or "/drives/<id>", resolved on first use and kept once found.
  rt::awaitable<std::expected<std::string, DestinationError>> drive_path();

 private:
  friend std::expected<std::shared_ptr<GraphDestination>, DestinationError> graph_destination_new(
      std::string_view, std::optional<GraphSite>, std::string_view, std::shared_ptr<TokenSource>,
      const OffsiteNet&);
  GraphDestination(std::string root, std::optional<GraphSite> site, std::string folder,
                   std::shared_ptr<TokenSource> tokens, net::HttpClient client)
      : root_(std::move(root)),
        site_(std::move(site)),
        folder_(std::move(folder)),
        tokens_(std::move(tokens)),
        client_(std::move(client)) {}
  rt::awaitable<std::expected<std::string, DestinationError>> resolve_drive() const;
  rt::awaitable<PutResult> upload_session(const std::string& item_url,
                                          const std::vector<std::uint8_t>& body) const;

  std::string root_;  // without trailing "/"
  std::optional<GraphSite> site_;
  std::string folder_;
  std::shared_ptr<TokenSource> tokens_;
  net::HttpClient client_;
  std::mutex mutex_;
  std::optional<std::string> drive_path_;
};

// Unreachable when the client cannot be built; Auth without a token source.
std::expected<std::shared_ptr<GraphDestination>, DestinationError> graph_destination_new(
    std::string_view root, std::optional<GraphSite> site, std::string_view folder,
    std::shared_ptr<TokenSource> tokens, const OffsiteNet& net = {});

}  // namespace vantrel::api::offsite

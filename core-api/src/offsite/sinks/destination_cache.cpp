#include "vantrel/api/offsite/destination_cache.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/api/offsite/entra.hpp"
#include "vantrel/api/offsite/folder_destination.hpp"
#include "vantrel/api/offsite/graph_destination.hpp"
#include "vantrel/api/offsite/s3_destination.hpp"
#include "vantrel/api/offsite/webdav_destination.hpp"

namespace vantrel::api::offsite {

namespace {

using Built = std::expected<std::shared_ptr<Destination>, DestinationError>;

template <class D>
Built shared(std::expected<std::shared_ptr<D>, DestinationError> made) {
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<Destination>(std::move(*made));
}

std::expected<SsoText, DestinationError> secret(const OffsiteHandles& h, CredentialKind kind) {
  if (!h.credentials) return std::unexpected(DestinationError::Auth);
  return read_destination_secret(*h.credentials, destination_kind_name(h.address_text, kind));
}

std::expected<std::shared_ptr<TokenSource>, DestinationError> tokens(const OffsiteTarget& t,
                                                                     const OffsiteHandles& h) {
  auto params = entra_sign_in_params(h.entra_authority, t.destination, t.entra);
  if (!params || !h.credentials) return std::unexpected(DestinationError::Auth);
  auto source = entra_token_source_new(std::move(*params), h.credentials,
                                       destination_kind_name(h.address_text, CredentialKind::Entra),
                                       h.clock, h.net);
  if (!source) return std::unexpected(source.error());
  return std::shared_ptr<TokenSource>(std::move(*source));
}

}  // namespace

std::expected<std::shared_ptr<Destination>, DestinationError> offsite_sink_new(
    const OffsiteTarget& target, const OffsiteHandles& h) {
  return std::visit(
      [&](const auto& d) -> Built {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, proto::FolderDestination>) {
          return std::shared_ptr<Destination>(
              std::make_shared<FolderDestination>(std::string(d.path.view())));
        } else if constexpr (std::is_same_v<D, proto::SharePointDestination> ||
                             std::is_same_v<D, proto::OneDriveDestination>) {
          auto source = tokens(target, h);
          if (!source) return std::unexpected(source.error());
          std::optional<GraphSite> site;
          if constexpr (std::is_same_v<D, proto::SharePointDestination>)
            site = GraphSite{std::string(d.site_url.view()), std::string(d.library.view())};
          return shared(graph_destination_new(h.graph_root, std::move(site), d.path.view(),
                                              std::move(*source), h.net));
        } else if constexpr (std::is_same_v<D, proto::S3Destination>) {
          auto text = secret(h, CredentialKind::S3);
          if (!text) return std::unexpected(text.error());
          const std::string_view all = text->view();
          const auto lf = all.find('\n');
          if (lf == std::string_view::npos) return std::unexpected(DestinationError::Auth);
          return shared(s3_destination_new(
              d.endpoint.view(), d.region.view(), d.bucket.view(), d.prefix.view(), d.path_style,
              S3Keys(std::string(all.substr(0, lf)), std::string(all.substr(lf + 1))), h.clock,
              h.net));
        } else if constexpr (std::is_same_v<D, proto::AzureBlobDestination>) {
          if (d.auth == proto::AzureAuth::Entra) {
            auto source = tokens(target, h);
            if (!source) return std::unexpected(source.error());
            return shared(azure_blob_destination_new(d.container_url.view(), d.prefix.view(),
                                                     std::move(*source), h.net));
          }
          auto text = secret(h, CredentialKind::Sas);
          if (!text) return std::unexpected(text.error());
          return shared(azure_blob_destination_new(d.container_url.view(), d.prefix.view(),
                                                   AzureSas{std::string(text->view())}, h.net));
        } else {
          auto password = secret(h, CredentialKind::WebDav);
          if (!password) return std::unexpected(password.error());
          return shared(webdav_destination_new(d.url.view(), d.username.view(),
                                               std::string(password->view()), h.net));
        }
      },
      target.destination);
}

std::expected<std::shared_ptr<Destination>, DestinationError> DestinationCache::open(
    const crypto::Digest32& digest, const OffsiteTarget& target, const OffsiteHandles& handles) {
  {
    std::lock_guard lock(mutex_);
    if (cached_ && digest_ == digest) return cached_;
  }
  auto built = offsite_sink_new(target, handles);
  if (!built) return built;
  std::lock_guard lock(mutex_);
  digest_ = digest;
  cached_ = *built;
  ++builds_;
  return built;
}

void DestinationCache::forget() {
  std::shared_ptr<Destination> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(cached_);
  digest_.reset();
}

std::uint64_t DestinationCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

}  // namespace vantrel::api::offsite

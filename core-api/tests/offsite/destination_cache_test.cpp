// Building the plan's destination with its secrets, and the cache that keeps it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "offsite/offsite_test_support.hpp"
#include "vantrel/api/offsite/destination_cache.hpp"
#include "vantrel/api/offsite/folder_destination.hpp"
#include "vantrel/api/offsite/webdav_destination.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::api::offsite {
namespace {

using test_support::bytes;
using test_support::error_of;

// The copy is unwrapped unchecked, so the text must fit the bound N.
template <std::size_t N>
proto::BoundedString<N> text(std::string_view s) {
  return *proto::BoundedString<N>::copy(s);
}

// Secrets are stored under names made from this address, and the handles carry the same one. If
// the two differed, a stored secret would not be found.
constexpr std::string_view kAddress = "ann.1234 5678";

// The store is shared, not copied, so a secret a test sets later is seen by destinations built
// afterwards. The hosts use the reserved "example" domain and belong to no real service.
OffsiteHandles handles(std::shared_ptr<platform::CredentialStore> store) {
  OffsiteHandles h;
  h.graph_root = "https://graph.example/v1.0";
  h.entra_authority = "https://login.example";
  h.credentials = std::move(store);
  h.clock = proto::system_clock_new();
  h.address_text = std::string(kAddress);
  return h;
}

crypto::Digest32 digest_of(std::uint8_t b) {
  crypto::Digest32 d{};
  d.fill(b);
  return d;
}

// The user name is the "ann" in the Basic credentials checked below.
proto::WebDavDestination webdav(const std::string& url) {
  proto::WebDavDestination d;
  d.url = text<1024>(url);
  d.username = text<256>("ann");
  return d;
}

// The build count follows the opens: the first builds, the second reuses it, the one after
// forgetting makes 2, and a new digest makes 3. The passwords seen by the server show which secret
// a destination was built with.
TEST(OffsiteDestinationCache, TheDestinationIsBuiltOnceAndAgainAfterForgetOrANewDigest) {
  rt::Runtime runtime{rt::workers(2)};
  testing::HttpTestServer server(
      [](const testing::TestRequest&) { return testing::TestReply::with_body(201, {}); });
  auto store = platform::new_memory_credential_store();
  const auto key = destination_kind_name(kAddress, CredentialKind::WebDav);
  ASSERT_TRUE(store->set(key, proto::as_bytes("first")));
  const OffsiteTarget target{webdav(server.base_url() + "/dav"), std::nullopt};
  DestinationCache cache;
  auto a = cache.open(digest_of(1), target, handles(store));
  auto b = cache.open(digest_of(1), target, handles(store));
  ASSERT_TRUE(a && b);
  // Equal pointers show that one object is shared, not that two equal ones were built.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE(rt::block_on(runtime.handle(), (*a)->put("m.eml", bytes("1"))));
  EXPECT_TRUE(rt::block_on(runtime.handle(), (*b)->put("n.eml", bytes("2"))));
  EXPECT_EQ(cache.builds(), 1u);
  // A new password is read only by a destination built after forgetting.
  ASSERT_TRUE(store->set(key, proto::as_bytes("second")));
  cache.forget();
  auto c = cache.open(digest_of(1), target, handles(store));
  ASSERT_TRUE(c);
  // The first destination is still held here, so a new one cannot happen to get the same address.
  EXPECT_NE(c->get(), a->get());
  EXPECT_TRUE(rt::block_on(runtime.handle(), (*c)->put("o.eml", bytes("3"))));
  // The target is the same as before; the digest alone decides that a new destination is built.
  auto d = cache.open(digest_of(2), target, handles(store));
  ASSERT_TRUE(d);
  EXPECT_NE(d->get(), c->get());
  EXPECT_EQ(cache.builds(), 3u);
  // Three uploads were made, by the first destination twice and by the rebuilt one once, so the
  // log order matches the order of the calls above.
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(test_support::credential_is(log[0].header("authorization"), "Basic YW5uOmZpcnN0"))
      << "ann:first";
  EXPECT_TRUE(test_support::credential_is(log[1].header("authorization"), "Basic YW5uOmZpcnN0"))
      << "ann:first";
  EXPECT_TRUE(test_support::credential_is(log[2].header("authorization"), "Basic YW5uOnNlY29uZA=="))
      << "ann:second";
  // A failure keeps what was cached.
  ASSERT_TRUE(store->remove(key));
  // An unused digest forces a build, which fails because the password is gone. The next open with
  // digest 2 still succeeds with the password missing, so it must come from the cache.
  EXPECT_EQ(error_of(cache.open(digest_of(3), target, handles(store))), DestinationError::Auth);
  auto e = cache.open(digest_of(2), target, handles(store));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->get(), d->get());
}

TEST(OffsiteDestinationCache, AMissingSecretIsAuthForEveryKindThatNeedsOne) {
  auto store = platform::new_memory_credential_store();
  proto::S3Destination s3;
  s3.endpoint = text<1024>("https://s3.example");
  s3.bucket = text<256>("b");
  proto::AzureBlobDestination sas_blob;
  sas_blob.container_url = text<1024>("https://a.example/c");
  proto::AzureBlobDestination entra_blob = sas_blob;
  entra_blob.auth = proto::AzureAuth::Entra;
  proto::SharePointDestination site;
  site.site_url = text<1024>("https://contoso.example/sites/a");
  const std::vector<std::pair<const char*, proto::OffsiteDestination>> kinds = {
      {"s3", s3},
      {"azure sas", sas_blob},
      {"azure entra", entra_blob},
      {"webdav", webdav("https://dav.example/")},
      {"sharepoint", site},
      {"onedrive", proto::OneDriveDestination{}},
  };
  // The store is still empty at this point, and the Entra kinds also get no application. Storing a
  // secret before this loop could turn an expected error into a success.
  for (const auto& [name, destination] : kinds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(offsite_sink_new({destination, std::nullopt}, handles(store))),
              DestinationError::Auth);
  }
  // An S3 secret without a line feed, and one that is not UTF-8.
  const auto s3_key = destination_kind_name(kAddress, CredentialKind::S3);
  // The S3 secret is one stored value of two parts split by a line feed, as in "AKID\nsecret".
  // Without the line feed it cannot be split.
  ASSERT_TRUE(store->set(s3_key, proto::as_bytes("AKIDsecret")));
  EXPECT_EQ(error_of(offsite_sink_new({s3, std::nullopt}, handles(store))), DestinationError::Auth);
  // The byte 0xc3 opens a two-byte UTF-8 sequence that ends there, so the second part is not valid
  // text even though the line feed is present.
  ASSERT_TRUE(store->set(s3_key, std::vector<std::uint8_t>{'a', '\n', 0xc3}));
  EXPECT_EQ(error_of(offsite_sink_new({s3, std::nullopt}, handles(store))), DestinationError::Auth);
  ASSERT_TRUE(store->set(s3_key, proto::as_bytes("AKID\nsecret")));
  EXPECT_TRUE(offsite_sink_new({s3, std::nullopt}, handles(store)));
  // With an Entra application the Graph and Entra blob kinds are built (no token fetched yet).
  const proto::EntraApp app{text<256>("t"), text<256>("c")};
  EXPECT_TRUE(offsite_sink_new({site, app}, handles(store)));
  EXPECT_TRUE(offsite_sink_new({entra_blob, app}, handles(store)));
  // A folder needs no secret; a destination's own checks still answer their errors.
  proto::FolderDestination folder;
  folder.path = text<1024>("/srv/archive");
  auto built = offsite_sink_new({folder, std::nullopt}, handles(store));
  ASSERT_TRUE(built);
  // The cast checks that the folder plan produced the folder kind and not merely some destination.
  ASSERT_NE(dynamic_cast<FolderDestination*>(built->get()), nullptr);
  ASSERT_TRUE(
      store->set(destination_kind_name(kAddress, CredentialKind::WebDav), proto::as_bytes("pw")));
  // The password is stored first so that a missing secret cannot answer Auth and hide the check on
  // the address, which refuses a URL with a query.
  EXPECT_EQ(
      error_of(offsite_sink_new({webdav("https://dav.example/?q"), std::nullopt}, handles(store))),
      DestinationError::Rejected);
}

}  // namespace
}  // namespace vantrel::api::offsite

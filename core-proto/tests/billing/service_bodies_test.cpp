/*
 * Checks the bodies for sponsor certificates and single sign-on settings by writing records and
 * reading them back. The settings are sent alone in a request, while the reply wraps them with a
 * link id and a flag, and may hold neither settings nor link. Damaged replies must fail with the
 * matching error.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/billing/service_bodies.hpp"

namespace vantrel::proto {
namespace {

TEST(ServiceBodies, RequestsAndReply) {
  SponsorCertRequest cert;
  cert.requester_key.bytes.fill(0x42);
  cert.grant.user_address = *BoundedString<47>::copy("bob.0123-4567-89ab");
  auto body = sponsor_cert_request_body(cert);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)[0], 0);
  EXPECT_EQ(Bytes(body->begin() + 1, body->begin() + 1 + kHybridPublicKeyLen),
            Bytes(kHybridPublicKeyLen, 0x42));  // the key first, bare
  EXPECT_EQ(decode_versioned<SponsorCertRequest>(*body), cert);

  SsoSettings sso;
  sso.idp.provider =
      OidcConfig{*BoundedString<512>::copy("https://idp.test"), *BoundedString<256>::copy("client"),
                 *BoundedString<64>::copy("sub")};
  sso.configured_by = *BoundedString<47>::copy("bob.0123-4567-89ab");
  sso.loopback_port = 8765;
  auto request = sso_config_request_body(sso);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)[0], 0);
  // Passing Id16{} gives the optional link id a value, which the next line needs before it can
  // fill the bytes through the pointer.
  SsoConfigReply held{sso, Id16{}, true};
  held.link_id->fill(0x5a);
  auto reply = encode_billing_body(held);
  ASSERT_TRUE(reply);
  EXPECT_EQ(read_sso_config_reply(*reply), held);
  // Nothing configured yet: no configuration, no link.
  auto empty = encode_billing_body(SsoConfigReply{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_sso_config_reply(*empty), SsoConfigReply{});
  Bytes version1 = *reply;
  version1[0] = 1;
  EXPECT_EQ(read_sso_config_reply(version1).error(), ProtoError::unsupported_version(1));
  // 0x80 announces a further byte of the version number that never comes, so the input ends early
  // and no version is reported as unsupported.
  EXPECT_EQ(read_sso_config_reply(Bytes{0x80}).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
  Bytes trailing = *reply;
  trailing.push_back(0);
  EXPECT_EQ(read_sso_config_reply(trailing).error(), ProtoError::trailing_bytes());

  // A text that is not UTF-8 cannot be written: code 4.
  SsoSettings bad = sso;
  // The bounded text accepts this byte because it fits the length. UTF-8 is checked only when the
  // body is written, so the failure appears there.
  bad.configured_by = *BoundedString<47>::copy("\xff");
  EXPECT_EQ(sso_config_request_body(bad).error(), kServiceBodyEncodeFailed);

  EXPECT_EQ(inline_image_name(3, "png"), "image-3.png");
}

}  // namespace
}  // namespace vantrel::proto

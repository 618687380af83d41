/*
 * Pins the helpers behind offsite HTTP transfers with fixed values: how a response status becomes
 * a destination error, how long an upload may take, how path text becomes a URL path, and how an
 * account address and credential kind become a name. No test opens a connection; each passes
 * literals and compares what comes back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "vantrel/api/offsite/offsite_http.hpp"

namespace vantrel::api::offsite {
namespace {

using DE = DestinationError;

// The rows sit on both sides of each change: 499 is Rejected and 500 Busy, 599 Busy and 600
// Rejected. 507 is an exception inside the 5xx range. Even 200 gives Rejected, so the mapping
// can't tell a caller that a request succeeded.
TEST(OffsiteHttpStatus, StatusTable) {
  struct Case {
    std::uint16_t status;
    DE want;
  } cases[] = {{0, DE::Rejected},   {100, DE::Rejected}, {199, DE::Rejected},  {200, DE::Rejected},
               {204, DE::Rejected}, {301, DE::Rejected}, {302, DE::Rejected},  {400, DE::Rejected},
               {401, DE::Auth},     {402, DE::Rejected}, {403, DE::Auth},      {404, DE::Rejected},
               {407, DE::Rejected}, {408, DE::Busy},     {409, DE::Rejected},  {412, DE::Rejected},
               {413, DE::TooLarge}, {414, DE::Rejected}, {428, DE::Rejected},  {429, DE::Busy},
               {430, DE::Rejected}, {499, DE::Rejected}, {500, DE::Busy},      {503, DE::Busy},
               {506, DE::Busy},     {507, DE::TooLarge}, {508, DE::Busy},      {599, DE::Busy},
               {600, DE::Rejected}, {999, DE::Rejected}, {65535, DE::Rejected}};
  for (const auto& c : cases) EXPECT_EQ(status_outcome(c.status), c.want) << c.status;
}

TEST(OffsiteHttpLimits, UploadsGetASecondPerFullPieceOfBody) {
  EXPECT_EQ(upload_time_limit(0), std::chrono::seconds(60));
  EXPECT_EQ(upload_time_limit(262'143), std::chrono::seconds(60));
  EXPECT_EQ(upload_time_limit(262'144), std::chrono::seconds(61));
  // 10 MiB holds 40 full pieces of 262,144 bytes, so the limit is 60 + 40 = 100 seconds.
  EXPECT_EQ(upload_time_limit(10u << 20), std::chrono::seconds(100));
  EXPECT_EQ(kLookupTimeLimit, std::chrono::seconds(60));
  EXPECT_EQ(kTokenTimeLimit, std::chrono::seconds(30));
}

TEST(OffsiteHttpPaths, SegmentsAreEncodedAndJoined) {
  EXPECT_EQ(percent_encode(std::string_view("aZ09-._~ /+%")), "aZ09-._~%20%2F%2B%25");
  // Encoding goes byte by byte, so a two-byte UTF-8 letter becomes two escapes.
  EXPECT_EQ(percent_encode(std::string_view("Gr\xC3\xBC\xC3\x9F")), "Gr%C3%BC%C3%9F");
  // Empty pieces between slashes are dropped before joining, so "/a//b/" with "c//" gives
  // "/a/b/c", and slashes alone give an empty path.
  struct Case {
    const char* prefix;
    const char* path;
    const char* want;
  } cases[] = {
      {"mail/", "2024/05/Inbox/x y.eml", "/mail/2024/05/Inbox/x%20y.eml"},
      {"", "", ""},
      {"//", "/", ""},
      {"/a//b/", "c//", "/a/b/c"},
      {"", "m:1\\2.eml", "/m%3A1%5C2.eml"},
      {"p", "?q#f", "/p/%3Fq%23f"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_url_path(c.prefix, c.path), c.want) << c.prefix << " | " << c.path;
}

// The digits are BLAKE3's, as b3sum prints them for the same address text.
TEST(OffsiteHttpKeys, EachAccountAndKindHasItsOwnKey) {
  const std::string addr = "alice.ABCD-EFGH-JKLM";
  // The digits depend on the address alone; the kind changes just the word before them.
  EXPECT_EQ(destination_kind_name(addr, CredentialKind::WebDav), "offsite-webdav-68bbf0655ba76873");
  EXPECT_EQ(destination_kind_name(addr, CredentialKind::S3), "offsite-s3-68bbf0655ba76873");
  EXPECT_EQ(destination_kind_name(addr, CredentialKind::Sas), "offsite-sas-68bbf0655ba76873");
  EXPECT_EQ(destination_kind_name(addr, CredentialKind::Entra), "offsite-entra-68bbf0655ba76873");
  EXPECT_EQ(destination_kind_name(addr, CredentialKind::Owner), "offsite-owner-68bbf0655ba76873");
  EXPECT_EQ(destination_kind_name("", CredentialKind::None), "offsite-none-af1349b9f5f9a1a6");
}

}  // namespace
}  // namespace vantrel::api::offsite

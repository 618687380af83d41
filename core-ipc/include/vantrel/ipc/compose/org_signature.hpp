/*
 * Plain values for the organisation's part of a signature, together with their JSON form.
 * ManagedDetailsView is nested in SignatureOrgView under "managed", and the Json specialisation of
 * either struct pairs JSON keys with fields through pointers to members. A field added to a struct
 * joins its defaulted comparison by itself, but it reaches JSON only once members() lists it too.
 */
#pragma once
// The organisation's signature as it applies to one member (the organisation part of the
// signature setup): the rendered block, its images, the disclaimer and the member's details as
// the organisation set them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/shared_records.hpp"

namespace vantrel::ipc {

struct ManagedDetailsView {
  std::string name;
  std::string title;
  std::string department;
  std::string phone;
  std::string mobile;
  friend bool operator==(const ManagedDetailsView&, const ManagedDetailsView&) = default;
};

struct SignatureOrgView {
  std::string org_name;
  std::optional<std::string> html;
  std::vector<NewImage> images;
  bool locked = false;
  bool on_replies = false;
  // The text and the flag below it are independent: disclaimer_external_only can be true while
  // there is no disclaimer, so test the optional first.
  std::optional<std::string> disclaimer;
  bool disclaimer_external_only = false;
  ManagedDetailsView managed;
  friend bool operator==(const SignatureOrgView&, const SignatureOrgView&) = default;
};

template <>
struct Json<ManagedDetailsView> : Record<ManagedDetailsView> {
  using R = ManagedDetailsView;
  static constexpr std::string_view name = "ManagedDetailsView";
  static const auto& members() {
    // Static storage keeps the returned reference valid after the call; a plain local tuple would
    // leave it dangling.
    static constexpr auto m = std::tuple{
        member("name", &R::name),
        member("title", &R::title),
        member("department", &R::department),
        member("phone", &R::phone),
        member("mobile", &R::mobile),
    };
    return m;
  }
};

template <>
struct Json<SignatureOrgView> : Record<SignatureOrgView> {
  using R = SignatureOrgView;
  static constexpr std::string_view name = "SignatureOrgView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("orgName", &R::org_name),
        member("html", &R::html),
        member("images", &R::images),
        member("locked", &R::locked),
        member("onReplies", &R::on_replies),
        member("disclaimer", &R::disclaimer),
        member("disclaimerExternalOnly", &R::disclaimer_external_only),
        member("managed", &R::managed),
    };
    return m;
  }
};

}  // namespace vantrel::ipc

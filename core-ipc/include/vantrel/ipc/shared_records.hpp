#pragma once
// Records that replies and arguments of several areas share: a recipient as compose shows it, an
// inline image, the user's work details, a QR code to draw; data URLs; and the JSON forms of the
// support ticket enumerations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/support/support_kinds.hpp"

namespace vantrel::ipc {

struct RecipientView {
  std::string user_id;
  std::string display_name;
  std::optional<std::string> org_address;
  friend bool operator==(const RecipientView&, const RecipientView&) = default;
};

// An inline image referred to from HTML as "cid:" + `cid`.
struct NewImage {
  std::string cid;
  std::string data_url;
  friend bool operator==(const NewImage&, const NewImage&) = default;
};

struct QrCodeView {
  std::uint32_t size = 0;
  std::string modules;  // size x size of "1" (dark) and "0" (light), row by row from the top
  friend bool operator==(const QrCodeView&, const QrCodeView&) = default;
};

template <>
struct Json<RecipientView> : Record<RecipientView> {
  static constexpr std::string_view name = "RecipientView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("userId", &RecipientView::user_id),
        member("displayName", &RecipientView::display_name),
        member("orgAddress", &RecipientView::org_address).omit_absent(),
    };
    return m;
  }
};

template <>
struct Json<NewImage> : Record<NewImage> {
  static constexpr std::string_view name = "NewImage";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("cid", &NewImage::cid),
        member("dataUrl", &NewImage::data_url),
    };
    return m;
  }
};

template <>
struct Json<proto::WorkDetails> : Record<proto::WorkDetails> {
  static constexpr std::string_view name = "WorkDetails";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("title", &proto::WorkDetails::title).defaulted(),
        member("department", &proto::WorkDetails::department).defaulted(),
        member("company", &proto::WorkDetails::company).defaulted(),
        member("phone", &proto::WorkDetails::phone).defaulted(),
        member("mobile", &proto::WorkDetails::mobile).defaulted(),
    };
    return m;
  }
};

template <>
struct Json<QrCodeView> : Record<QrCodeView> {
  static constexpr std::string_view name = "QrCodeView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("size", &QrCodeView::size),
        member("modules", &QrCodeView::modules),
    };
    return m;
  }
};

template <>
struct Json<proto::Category> : Enum<proto::Category> {
  static constexpr std::string_view name = "Category";
  static std::span<const std::string_view> names() { return proto::category_names(); }
};
template <>
struct Json<proto::Severity> : Enum<proto::Severity> {
  static constexpr std::string_view name = "Severity";
  static std::span<const std::string_view> names() { return proto::severity_names(); }
};
template <>
struct Json<proto::TicketStatus> : Enum<proto::TicketStatus> {
  static constexpr std::string_view name = "TicketStatus";
  static std::span<const std::string_view> names() { return proto::ticket_status_names(); }
};

// "data:" + media type + ";base64," + the bytes in standard base64 with padding.
std::string data_url(std::string_view media_type, proto::ByteView bytes);

struct DataUrl {
  std::string media_type;
  proto::Bytes bytes;
  friend bool operator==(const DataUrl&, const DataUrl&) = default;
};
// A text that begins with exactly "data:" and holds ";base64,": the media type before the first
// marker and the bytes after it (standard base64, exact). Anything else is none.
std::optional<DataUrl> parse_data_url(std::string_view text);

}  // namespace vantrel::ipc

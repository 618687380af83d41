#pragma once
// The personal code: the account's standing invitation as a link, a QR code and four documents
// (a PNG with the built-in 5 x 7 font, an SVG, a one-page PDF and an HTML snippet for mail), the
// account's own contact link, and the reader that turns pasted text into a contact target.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api {

template <class T>
using CodeResult = std::expected<T, proto::ErrorKind>;

// Draws a text as a QR code (level M, the smallest symbol); internal when it does not fit.
using QrMaker = std::function<CodeResult<ipc::QrCodeView>(std::string_view)>;

enum class PersonalCodeFormat : std::uint8_t { Png = 0, Svg = 1, Pdf = 2, Html = 3 };
// Any number but 1, 2 and 3 is the PNG.
PersonalCodeFormat personal_code_format(std::uint32_t number) noexcept;

struct PersonalCodeExport {
  std::string file_name;  // "vantrel-personal-code." and the extension
  std::string media_type;
  std::string bytes;
  friend bool operator==(const PersonalCodeExport&, const PersonalCodeExport&) = default;
};

inline constexpr std::size_t kPersonalCodeLabelMax = 64;  // characters

// The web form (base, "/i/", address, "#", token) when a base is given, else the app form
// ("vantrel://invite/", address, "#", token). The token carries the digest, the id and no expiry.
std::string personal_code_link_text(const proto::UserAddress& address,
                                    const proto::Digest32& user_digest,
                                    std::span<const std::uint8_t, 16> id,
                                    std::optional<std::string_view> web_base);

// The view the interface shows: the link, its QR code, and the number and switch handed through.
CodeResult<ipc::PersonalCodeView> personal_code_view_record(std::string link,
                                                            std::uint32_t generation,
                                                            bool ask_first, const QrMaker& qr);

// A document of the code. invalid_settings for a label over 64 characters, with a control
// character or not UTF-8; the QR maker's error; internal when the PNG or PDF writer fails.
CodeResult<PersonalCodeExport> personal_code_render(std::string_view link,
                                                    const proto::UserAddress& address,
                                                    std::string_view label, std::uint32_t format,
                                                    const QrMaker& qr);

// The four writers. The PNG takes module pixels, text scale and margin (the export: 20, 8, 96).
CodeResult<std::string> personal_code_png(const ipc::QrCodeView& qr, std::string_view label,
                                          std::string_view address, std::uint32_t module_px,
                                          std::uint32_t scale, std::uint32_t margin);
std::string personal_code_svg(const ipc::QrCodeView& qr, std::string_view label,
                              std::string_view address);
CodeResult<std::string> personal_code_pdf(const ipc::QrCodeView& qr, std::string_view label,
                                          std::string_view address, std::string_view link);
CodeResult<std::string> personal_code_html(const ipc::QrCodeView& qr, std::string_view label,
                                           std::string_view link);

// One centred text line of a PDF page 288 points wide: "BT", the font, the position, the text as
// a literal string ("\", "(" and ")" escaped, anything outside WinAnsi as "?"), "ET".
void pdf_text_line(std::string& operations, std::string_view text, double font_size, double y);
// A grey canvas, one byte a pixel; the 5 x 7 font drawn centred at `top`, `scale` pixels a cell.
struct GreyCanvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;
};
void draw_text_5x7(GreyCanvas& canvas, std::string_view text, std::uint32_t top,
                   std::uint32_t scale);

// "vantrel://contact/" and the address's canonical text.
std::string own_contact_link(const proto::UserAddress& address);

using ContactTarget = std::variant<proto::InviteLink, proto::UserAddress>;
// An invite link of the "vantrel" scheme valid at `now`, a contact link whose address is written
// exactly canonically, or a bare user address; anything else invalid_user_id.
CodeResult<ContactTarget> parse_contact_target(std::string_view text, std::uint64_t now);

}  // namespace vantrel::api

#include "vantrel/mail/export/rfc822.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>

#include "export/gmime_handles.hpp"
#include "export/header_text.hpp"
#include "vantrel/proto/text/civil.hpp"

namespace vantrel::mail {

namespace header_text {

namespace {
// The length of the control character at `i`, or 0.
std::size_t control_at(std::string_view t, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < t.size()) {
    const auto n = static_cast<unsigned char>(t[i + 1]);
    if (n >= 0x80 && n <= 0x9F) return 2;
  }
  return 0;
}
}  // namespace

bool has_controls(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_at(text, i) != 0) return true;
  }
  return false;
}

std::string controls_to_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = control_at(text, i); n != 0) {
      out.push_back(' ');
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string identifier(const proto::Id16& id, std::string_view domain) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(33 + domain.size());
  for (const std::uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.push_back('@');
  out.append(domain);
  return out;
}

}  // namespace header_text

namespace {

using gmime::bytes_of;
using gmime::ObjectRef;

constexpr std::size_t kReferencesLineMax = 78;

// What both writers hand the builder, every text already free of control characters.
struct BuildInput {
  std::string message_id;
  MessageAddress from;
  std::vector<MessageAddress> to;
  std::vector<MessageAddress> cc;
  std::string subject;
  std::int64_t date = 0;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::string_view text;
  std::string_view html;
  std::span<const ExportAttachment> attachments;
};

// "Thu, 1 Jan 1970 00:00:00 +0000".
std::string rfc822_date(std::int64_t t) {
  const proto::civil::CivilTime c = proto::civil::civil_time_of(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %u %s %04lld %02u:%02u:%02u +0000",
                proto::civil::kWeekdayNames[c.weekday], c.date.day,
                proto::civil::kMonthNames[c.date.month - 1], static_cast<long long>(c.date.year),
                c.hour, c.minute, c.second);
  return buf;
}

// The References value after "References:": identifiers one space apart, a new line beginning
// with a space wherever the next one would take the line past 78 characters.
std::string references_value(const std::vector<std::string>& ids) {
  std::string out;
  std::size_t line = std::string_view("References:").size();
  bool first = true;
  for (const std::string& id : ids) {
    const std::size_t len = id.size() + 2;
    if (!first && line + 1 + len > kReferencesLineMax) {
      out += "\r\n";
      line = 0;
    }
    out += " <";
    out += id;
    out += '>';
    line += 1 + len;
    first = false;
  }
  return out;
}

// Sets `name` with a value written as given (a leading space, the value, the line end).
void set_raw_header(GMimeObject* object, const char* name, const std::string& value) {
  g_mime_object_append_header(object, name, "", nullptr);
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
  const std::string raw = (value.empty() || value.front() == ' ' ? value : " " + value) + "\r\n";
  g_mime_header_set_raw_value(header, raw.c_str());
}

void add_addresses(InternetAddressList* list, const std::vector<MessageAddress>& addresses) {
  for (const MessageAddress& a : addresses) {
    ObjectRef<InternetAddress> ia(internet_address_mailbox_new(a.name.c_str(), a.address.c_str()));
    internet_address_set_charset(ia.get(), "utf-8");
    internet_address_list_add(list, ia.get());
  }
}

std::string next_boundary() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx_%llx", ns,
                static_cast<unsigned long long>(counter.fetch_add(1) + 1));
  return buf;
}

// The content is read in place: the bytes (the caller's bodies and attachments) outlive the
// message, which is written and dropped before the build returns.
ObjectRef<GMimeDataWrapper> content_of(std::span<const std::uint8_t> bytes) {
  auto stream = gmime::borrowed_stream(bytes);
  return ObjectRef<GMimeDataWrapper>(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
}

// The builder's choice of 7bit, quoted-printable or base64 for the part's content, always
// written out (also 7bit).
void choose_encoding(GMimePart* part) {
  GMimeContentEncoding e =
      g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
  if (e == GMIME_CONTENT_ENCODING_DEFAULT) e = GMIME_CONTENT_ENCODING_7BIT;
  g_mime_part_set_content_encoding(part, e);
}

// True when the bytes hold a line end other than CRLF: written as 7bit or quoted-printable, the
// CRLF line ends of the message would change them, so such an attachment goes as base64.
bool has_bare_line_end(std::span<const std::uint8_t> d) noexcept {
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == '\n' && (i == 0 || d[i - 1] != '\r')) return true;
    if (d[i] == '\r' && (i + 1 == d.size() || d[i + 1] != '\n')) return true;
  }
  return false;
}

// Every line end of the bytes (CRLF, a lone LF or a lone CR) as CRLF.
std::string crlf_lines(std::span<const std::uint8_t> d) {
  std::string out;
  out.reserve(d.size() + d.size() / 32 + 2);
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char c = static_cast<char>(d[i]);
    if (c == '\r') {
      if (i + 1 < d.size() && d[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The identity encoding a message/* part may carry (MIME allows no other for them): 7bit for
// ASCII lines of at most 998 bytes, 8bit when other bytes stand in them, binary for a NUL or a
// longer line. `text` has CRLF line ends.
GMimeContentEncoding identity_encoding(std::string_view text) noexcept {
  constexpr std::size_t kLineMax = 998;
  bool eight_bit = false;
  std::size_t line = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return GMIME_CONTENT_ENCODING_BINARY;
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (c != '\r' && ++line > kLineMax) return GMIME_CONTENT_ENCODING_BINARY;
    eight_bit |= c >= 0x80;
  }
  return eight_bit ? GMIME_CONTENT_ENCODING_8BIT : GMIME_CONTENT_ENCODING_7BIT;
}

ObjectRef<GMimeObject> text_part(const char* subtype, std::string_view text) {
  ObjectRef<GMimeObject> part(GMIME_OBJECT(g_mime_text_part_new_with_subtype(subtype)));
  auto content = content_of(bytes_of(text));
  g_mime_part_set_content(GMIME_PART(part.get()), content.get());
  g_mime_object_set_content_type_parameter(part.get(), "charset", "utf-8");
  choose_encoding(GMIME_PART(part.get()));
  return part;
}

// A message/* attachment (a forwarded message, a delivery report) goes with CRLF lines and an
// identity encoding, so that readers see the message inside; `crlf` holds its bytes and must
// outlive the part. Any other attachment goes as it is: base64 when it has a bare line end.
ObjectRef<GMimeObject> attachment_part(const ExportAttachment& a, std::string& crlf) {
  const std::string type = header_text::controls_to_spaces(a.content_type);
  ObjectRef<GMimeContentType> ct(g_mime_content_type_parse(nullptr, type.c_str()));
  ObjectRef<GMimeObject> part(GMIME_OBJECT(g_mime_part_new()));
  g_mime_object_set_content_type(part.get(), ct.get());
  ObjectRef<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(disposition.get(), GMIME_DISPOSITION_ATTACHMENT);
  const std::string file_name = header_text::controls_to_spaces(a.file_name);
  g_mime_content_disposition_set_parameter(disposition.get(), "filename", file_name.c_str());
  g_mime_object_set_content_disposition(part.get(), disposition.get());
  if (g_mime_content_type_is_type(ct.get(), "message", "*")) {
    crlf = crlf_lines(a.data);
    auto content = content_of(bytes_of(crlf));
    g_mime_part_set_content(GMIME_PART(part.get()), content.get());
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), identity_encoding(crlf));
    return part;
  }
  auto content = content_of(a.data);
  g_mime_part_set_content(GMIME_PART(part.get()), content.get());
  if (has_bare_line_end(a.data)) {
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_BASE64);
  } else {
    choose_encoding(GMIME_PART(part.get()));
  }
  return part;
}

ObjectRef<GMimeObject> multipart(const char* subtype) {
  ObjectRef<GMimeObject> mp(GMIME_OBJECT(g_mime_multipart_new_with_subtype(subtype)));
  g_mime_multipart_set_boundary(GMIME_MULTIPART(mp.get()), next_boundary().c_str());
  return mp;
}

// What the written message takes when every leaf goes as base64 (the largest of the three
// encodings for most content), with room for the headers: reserved once, so the output is
// not moved as it grows.
std::size_t written_size_hint(const BuildInput& in) noexcept {
  const auto base64_size = [](std::size_t n) {
    const std::size_t chars = (n + 2) / 3 * 4;
    return chars + (chars / 76 + 1) * 2 + 512;
  };
  std::size_t total = 4096 + base64_size(in.text.size()) + base64_size(in.html.size());
  for (const ExportAttachment& a : in.attachments) {
    total += base64_size(a.data.size()) + a.file_name.size() + a.content_type.size();
  }
  return total;
}

// The message is appended to `out` (empty, or the archive's extra headers).
std::expected<std::string, ExportError> build_message(const BuildInput& in, std::string out = {}) {
  gmime::ensure_init();
  // The CRLF forms of message/* attachments, read in place by their parts: declared before the
  // message so that they outlive it.
  std::vector<std::string> crlf_copies(in.attachments.size());
  ObjectRef<GMimeMessage> message(g_mime_message_new(FALSE));
  if (!message) return std::unexpected(ExportError::WriteFailed);
  GMimeObject* object = GMIME_OBJECT(message.get());

  set_raw_header(object, "Message-ID", "<" + in.message_id + ">");
  add_addresses(g_mime_message_get_from(message.get()), {in.from});
  g_mime_message_set_subject(message.get(), in.subject.c_str(), "utf-8");
  // Date 0 is a message that had none (an imported message without a readable Date): the header
  // is left out rather than claiming 1 January 1970.
  if (in.date > 0) set_raw_header(object, "Date", rfc822_date(in.date));
  if (!in.to.empty()) add_addresses(g_mime_message_get_to(message.get()), in.to);
  if (!in.cc.empty()) add_addresses(g_mime_message_get_cc(message.get()), in.cc);
  if (in.in_reply_to) set_raw_header(object, "In-Reply-To", "<" + *in.in_reply_to + ">");
  if (!in.references.empty()) {
    set_raw_header(object, "References", references_value(in.references));
  }
  set_raw_header(object, "MIME-Version", "1.0");

  ObjectRef<GMimeObject> body = text_part("plain", in.text);
  if (!in.html.empty()) {
    ObjectRef<GMimeObject> alternative = multipart("alternative");
    g_mime_multipart_add(GMIME_MULTIPART(alternative.get()), body.get());
    auto html = text_part("html", in.html);
    g_mime_multipart_add(GMIME_MULTIPART(alternative.get()), html.get());
    body = std::move(alternative);
  }
  if (!in.attachments.empty()) {
    ObjectRef<GMimeObject> mixed = multipart("mixed");
    g_mime_multipart_add(GMIME_MULTIPART(mixed.get()), body.get());
    for (std::size_t i = 0; i < in.attachments.size(); ++i) {
      auto part = attachment_part(in.attachments[i], crlf_copies[i]);
      g_mime_multipart_add(GMIME_MULTIPART(mixed.get()), part.get());
    }
    body = std::move(mixed);
  }
  g_mime_message_set_mime_part(message.get(), body.get());

  gmime::FormatOptions options(GMIME_NEWLINE_FORMAT_DOS);
  if (!gmime::write_object_to_string(object, options.get(), out, written_size_hint(in))) {
    return std::unexpected(ExportError::WriteFailed);
  }
  return out;
}

bool header_name_ok(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> identifiers(const std::vector<proto::Id16>& ids, std::string_view domain) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(header_text::identifier(id, domain));
  return out;
}

// The identifiers, subject and date, which both writers take the same way; `domain` is free of
// control characters.
BuildInput input_of(const proto::Id16& id, std::string_view subject, std::int64_t date,
                    const std::optional<proto::Id16>& in_reply_to,
                    const std::vector<proto::Id16>& references, std::string_view domain) {
  BuildInput in;
  in.message_id = header_text::identifier(id, domain);
  in.subject = header_text::controls_to_spaces(subject);
  in.date = date;
  if (in_reply_to) in.in_reply_to = header_text::identifier(*in_reply_to, domain);
  in.references = identifiers(references, domain);
  return in;
}

}  // namespace

MessageAddress message_address(const ExportParticipant& participant, std::string_view domain) {
  MessageAddress out;
  out.name = header_text::controls_to_spaces(participant.name);
  if (participant.email && !header_text::has_controls(*participant.email)) {
    out.address = *participant.email;
  } else {
    out.address = header_text::controls_to_spaces(participant.handle) + "@" +
                  header_text::controls_to_spaces(domain);
  }
  return out;
}

std::expected<std::string, ExportError> write_export_rfc822(
    const proto::Id16& id, const ExportMessage& message, const ExportBodies& bodies,
    const std::vector<ExportAttachment>& attachments, std::string_view domain) {
  if (message.date < 0) return std::unexpected(ExportError::Invalid);
  const std::string safe_domain = header_text::controls_to_spaces(domain);
  BuildInput in = input_of(id, message.subject, message.date, message.in_reply_to,
                           message.references, safe_domain);
  in.from = message_address(message.from, domain);
  for (const auto& p : message.to) in.to.push_back(message_address(p, domain));
  for (const auto& p : message.cc) in.cc.push_back(message_address(p, domain));
  in.text = bodies.text;
  in.html = bodies.html;
  in.attachments = attachments;
  return build_message(in);
}

std::expected<std::string, ExportError> write_rfc822(const ArchiveMessage& message,
                                                     std::string_view domain) {
  if (message.date < 0) return std::unexpected(ExportError::Invalid);
  for (const auto& [name, value] : message.extra_headers) {
    if (!header_name_ok(name)) return std::unexpected(ExportError::Invalid);
  }
  const std::string safe_domain = header_text::controls_to_spaces(domain);
  const auto pair_address = [&](std::string_view local, std::string_view name) {
    return MessageAddress{header_text::controls_to_spaces(name),
                          header_text::controls_to_spaces(local) + "@" + safe_domain};
  };
  BuildInput in = input_of(message.id, message.subject, message.date, message.in_reply_to,
                           message.references, safe_domain);
  in.from = pair_address(message.sender_local, message.sender_name);
  for (const auto& r : message.to) in.to.push_back(pair_address(r.local, r.name));
  for (const auto& r : message.cc) in.cc.push_back(pair_address(r.local, r.name));
  in.text = message.text;
  in.html = message.html;
  in.attachments = message.attachments;
  std::string headers;
  for (const auto& [name, value] : message.extra_headers) {
    headers += name;
    headers += ": ";
    headers += header_text::controls_to_spaces(value);
    headers += "\r\n";
  }
  return build_message(in, std::move(headers));
}

bool message_involves_address(const ExportRecord& record, std::string_view address) {
  const ExportMessage& m = record.message;
  if (m.from.handle == address) return true;
  for (const auto& p : m.to) {
    if (p.handle == address) return true;
  }
  for (const auto& p : m.cc) {
    if (p.handle == address) return true;
  }
  return record.implicit_recipient;
}

std::optional<SenderSummary> message_sender_summary(const ExportRecord& record,
                                                    const proto::Id16& id) {
  if (record.summary_withheld) return std::nullopt;
  const ExportParticipant& from = record.message.from;
  return SenderSummary{from.handle, from.name, from.email, record.message.date, id};
}

}  // namespace vantrel::mail

#include "vantrel/mail/export/mail_import.hpp"

#include "export/gmime_handles.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/scan/html/sanitizer.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

using gmime::ObjectRef;

proto::Id16 first16(const crypto::Digest32& d) {
  proto::Id16 out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

proto::Id16 text_id(std::string_view text) {
  return first16(
      crypto::blake3_hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

bool ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::optional<std::string> header_of(GMimeObject* object, const char* name) {
  const char* v = g_mime_object_get_header(object, name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The identifiers of a References or In-Reply-To value, in order, as the parser reads them.
std::vector<std::string> identifier_list(GMimeParserOptions* options, const std::string& value) {
  std::vector<std::string> out;
  gmime::ReferencesRef refs(g_mime_references_parse(options, value.c_str()));
  if (refs.get() == nullptr) return out;
  const int n = g_mime_references_length(refs.get());
  for (int i = 0; i < n; ++i) {
    if (const char* id = g_mime_references_get_message_id(refs.get(), i)) out.emplace_back(id);
  }
  return out;
}

void add_addresses(InternetAddressList* list, std::vector<ImportedAddress>& out) {
  if (list == nullptr) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      add_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
      continue;
    }
    ImportedAddress a;
    if (const char* name = internet_address_get_name(ia)) a.name = name;
    if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia))) {
        a.address = addr;
      }
    }
    out.push_back(std::move(a));
  }
}

// "type/subtype" as the parser reads it; the type alone when the header has no subtype;
// application/octet-stream without a Content-Type header.
std::string attachment_type(GMimeObject* part) {
  const auto header = header_of(part, "Content-Type");
  if (!header) return "application/octet-stream";
  std::string_view token = *header;
  token = token.substr(0, token.find(';'));
  while (!token.empty() && ascii_space(token.front())) token.remove_prefix(1);
  while (!token.empty() && ascii_space(token.back())) token.remove_suffix(1);
  if (token.find('/') == std::string_view::npos) return std::string(token);
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* subtype = g_mime_content_type_get_media_subtype(ct);
  return std::string(type ? type : "") + "/" + (subtype ? subtype : "");
}

std::optional<std::string> disposition_file_name(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  if (d != nullptr) {
    if (const char* f = g_mime_content_disposition_get_parameter(d, "filename")) return f;
  }
  if (const char* n = g_mime_object_get_content_type_parameter(object, "name")) return n;
  return std::nullopt;
}

struct BodyWalk {
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<ImportedAttachment> attachments;
  void add_attachment(ImportedAttachment a) {
    if (attachments.size() < kImportAttachmentsMax) attachments.push_back(std::move(a));
  }

  // Depth first, in order, with a stack of our own: nesting depth costs no call stack.
  void walk(GMimeObject* root) {
    std::vector<GMimeObject*> pending{root};
    while (!pending.empty()) {
      GMimeObject* object = pending.back();
      pending.pop_back();
      if (object == nullptr) continue;
      if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        for (int i = g_mime_multipart_get_count(mp); i-- > 0;) {
          pending.push_back(g_mime_multipart_get_part(mp, i));
        }
        continue;
      }
      leaf(object);
    }
  }

  void leaf(GMimeObject* object) {
    if (GMIME_IS_MESSAGE_PART(object)) {
      if (attachments.size() >= kImportAttachmentsMax) return;
      ImportedAttachment a;
      a.content_type = attachment_type(object);
      a.file_name = disposition_file_name(object);
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
        std::string bytes;
        if (gmime::write_object(GMIME_OBJECT(inner), nullptr, bytes))
          a.data.assign(bytes.begin(), bytes.end());
      }
      add_attachment(std::move(a));
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    if (!g_mime_part_is_attachment(part) && GMIME_IS_TEXT_PART(object)) {
      GMimeContentType* ct = g_mime_object_get_content_type(object);
      const bool plain = g_mime_content_type_is_type(ct, "text", "plain");
      const bool html_part = g_mime_content_type_is_type(ct, "text", "html");
      if ((plain && !text) || (html_part && !html)) {
        gmime::GText decoded(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        (plain ? text : html) = std::string(decoded.view());
        return;
      }
    }
    if (attachments.size() >= kImportAttachmentsMax) return;
    ImportedAttachment a;
    a.content_type = attachment_type(object);
    a.file_name = disposition_file_name(object);
    std::string bytes;
    if (gmime::decoded_content(part, bytes)) a.data.assign(bytes.begin(), bytes.end());
    add_attachment(std::move(a));
  }
};

}  // namespace

std::optional<std::string> normalize_message_id(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
  while (!v.empty() && v.front() == '<') v.remove_prefix(1);
  while (!v.empty() && v.back() == '>') v.remove_suffix(1);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<ImportedMessage, ImportError> parse_imported_message(proto::ByteView bytes) {
  if (bytes.size() > kImportMessageMaxBytes) return std::unexpected(ImportError::TooLarge);
  gmime::ensure_init();
  gmime::ParserOptions options;
  auto stream = gmime::borrowed_stream(bytes);  // `bytes` outlives the parse and its results
  ObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  ObjectRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
  if (!message) return std::unexpected(ImportError::Unparsable);
  GMimeObject* object = GMIME_OBJECT(message.get());

  ImportedMessage out;
  proto::MailItem& item = out.item;
  const auto message_id = normalize_message_id(header_of(object, "Message-ID"));
  item.id = message_id ? text_id(*message_id) : first16(crypto::blake3_hash(bytes));

  std::optional<std::string> in_reply_to;
  if (const auto raw = header_of(object, "In-Reply-To")) {
    const auto ids = identifier_list(options.get(), *raw);
    in_reply_to = normalize_message_id(ids.empty() ? std::string_view(*raw) : ids.front());
  }
  std::vector<std::string> references;
  if (const auto raw = header_of(object, "References")) {
    for (const auto& r : identifier_list(options.get(), *raw)) {
      references.push_back(*normalize_message_id(r));
    }
  }
  if (!references.empty()) {
    item.message_id = text_id(references.front());
  } else if (in_reply_to) {
    item.message_id = text_id(*in_reply_to);
  } else {
    item.message_id = item.id;
  }
  for (const auto& r : references) item.references.push_back(text_id(r));
  if (in_reply_to) item.in_reply_to = text_id(*in_reply_to);

  if (GDateTime* date = g_mime_message_get_date(message.get())) {
    const gint64 t = g_date_time_to_unix(date);
    item.date = t > 0 ? static_cast<std::uint64_t>(t) : 0;
  }
  item.origin = proto::MailOrigin::Imported;
  item.folder = proto::FolderRef::of(proto::FolderRef::kArchive);
  item.read = true;

  BodyWalk walk;
  walk.walk(g_mime_message_get_mime_part(message.get()));
  item.has_attachments = !walk.attachments.empty();

  ImportedContent& content = out.content;
  if (const char* subject = g_mime_message_get_subject(message.get())) content.subject = subject;
  add_addresses(g_mime_message_get_to(message.get()), content.to);
  add_addresses(g_mime_message_get_cc(message.get()), content.cc);
  std::vector<ImportedAddress> from;
  add_addresses(g_mime_message_get_from(message.get()), from);
  if (!from.empty()) content.from = std::move(from.front());
  content.text = walk.text.value_or(std::string());
  content.attachments = std::move(walk.attachments);
  if (walk.html) {
    auto clean = scan::html::sanitize_html(*walk.html);
    content.html = clean ? std::move(*clean) : std::string();
  }
  return out;
}

namespace {

// The message bytes between two From lines, with one '>' taken from quoted From lines.
std::string unquote_from_lines(std::string_view slice) {
  std::string out;
  out.reserve(slice.size());
  std::size_t start = 0;
  while (start < slice.size()) {
    std::size_t end = slice.find('\n', start);
    end = end == std::string_view::npos ? slice.size() : end + 1;
    std::string_view line = slice.substr(start, end - start);
    std::size_t quotes = 0;
    while (quotes < line.size() && line[quotes] == '>') ++quotes;
    if (quotes > 0 && line.substr(quotes).starts_with("From ")) line.remove_prefix(1);
    out.append(line);
    start = end;
  }
  return out;
}

}  // namespace

std::expected<MboxSplit, MboxError> split_mbox(proto::ByteView bytes) {
  // The reader starts a message at every line that begins with "From ": counting those lines
  // first refuses an oversized file before any message is built.
  {
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t from_lines = all.starts_with("From ") ? 1 : 0;
    for (std::size_t at = all.find("\nFrom "); at != std::string_view::npos;
         at = all.find("\nFrom ", at + 1)) {
      if (++from_lines > kMboxMessagesMax) return std::unexpected(MboxError::TooManyMessages);
    }
  }
  gmime::ensure_init();
  gmime::ParserOptions options;
  auto stream = gmime::borrowed_stream(bytes);  // `bytes` outlives the parse and its results
  ObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MBOX);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  // Per message the reader yields: where its From line starts and whether it could be read.
  struct Entry {
    std::size_t marker = 0;
    bool readable = false;
  };
  std::vector<Entry> entries;
  std::size_t yielded = 0;
  while (!g_mime_parser_eos(parser.get())) {
    const gint64 before = g_mime_parser_tell(parser.get());
    ObjectRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
    const gint64 marker = g_mime_parser_get_mbox_marker_offset(parser.get());
    if (!message && (marker < 0 || g_mime_parser_tell(parser.get()) == before)) break;
    if (yielded == kMboxMessagesMax) return std::unexpected(MboxError::TooManyMessages);
    ++yielded;
    entries.push_back(Entry{static_cast<std::size_t>(marker), static_cast<bool>(message)});
  }

  MboxSplit out;
  out.messages.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t marker = entries[i].marker;
    const std::size_t end = i + 1 < entries.size() ? entries[i + 1].marker : text.size();
    std::size_t begin = text.find('\n', marker);
    begin = begin == std::string_view::npos || begin + 1 > end ? end : begin + 1;
    if (!entries[i].readable || end - begin > kImportMessageMaxBytes) {
      ++out.skipped;
      continue;
    }
    out.messages.push_back(unquote_from_lines(text.substr(begin, end - begin)));
  }
  return out;
}

proto::Id16 imported_item_id(const sync::SyncState& state, const proto::Id16& id) {
  if (!sync::sync_map_deleted(state, id)) return id;
  for (std::uint64_t counter = 1;; ++counter) {
    std::uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    const proto::Id16 fresh = first16(crypto::blake3_hash_parts({id, be}));
    if (!sync::sync_map_deleted(state, fresh)) return fresh;
  }
}

}  // namespace vantrel::mail

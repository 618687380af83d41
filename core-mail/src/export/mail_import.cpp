#include "vantrel/mail/export/mail_import.hpp"

#include <cstring>

#include "export/gmime_handles.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/scan/html/sanitizer.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

using gmime::bytes_of;
using gmime::ObjectRef;

proto::Id16 first16(const crypto::Digest32& d) {
  proto::Id16 out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

proto::Id16 text_id(std::string_view text) { return first16(crypto::blake3_hash(bytes_of(text))); }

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

std::string_view trimmed(std::string_view v) noexcept {
  while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
  return v;
}

// The media type of a Content-Type value: the text before its parameters, trimmed.
std::string_view media_token(std::string_view header) noexcept {
  return trimmed(header.substr(0, header.find(';')));
}

// True when the part has a Content-Type that names no type and subtype ("text", "text/",
// "; charset=x").
bool invalid_content_type(GMimeObject* part) {
  const auto header = header_of(part, "Content-Type");
  if (!header) return false;
  const std::string_view token = media_token(*header);
  const std::size_t slash = token.find('/');
  return slash == std::string_view::npos || slash == 0 || slash + 1 == token.size();
}

// "type/subtype" as the parser reads it; the type alone when the header has no subtype;
// application/octet-stream without a Content-Type header.
std::string attachment_type(GMimeObject* part) {
  const auto header = header_of(part, "Content-Type");
  if (!header) return "application/octet-stream";
  const std::string_view token = media_token(*header);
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
  GMimeParserOptions* options = nullptr;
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
        if (g_mime_multipart_get_count(mp) == 0) {
          unsplit_body(mp);
          continue;
        }
        for (int i = g_mime_multipart_get_count(mp); i-- > 0;) {
          pending.push_back(g_mime_multipart_get_part(mp, i));
        }
        continue;
      }
      leaf(object);
    }
  }

  // A multipart whose boundary never occurs: the parser keeps its whole body as the prologue,
  // which stands as the text rather than being dropped.
  void unsplit_body(GMimeMultipart* mp) {
    const char* prologue = g_mime_multipart_get_prologue(mp);
    if (text || prologue == nullptr || *prologue == '\0') return;
    gmime::GText decoded(g_mime_utils_decode_8bit(options, prologue, std::strlen(prologue)));
    text = std::string(decoded.view());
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
      // A Content-Type without a type and a subtype means text/plain (the parser makes such a
      // part a text part, typed application/octet-stream).
      const bool plain =
          g_mime_content_type_is_type(ct, "text", "plain") || invalid_content_type(object);
      const bool html_part = g_mime_content_type_is_type(ct, "text", "html");
      if ((plain && !text) || (html_part && !html)) {
        (plain ? text : html) = gmime::decoded_text(GMIME_TEXT_PART(object));
        return;
      }
    }
    if (attachments.size() >= kImportAttachmentsMax) return;
    ImportedAttachment a;
    a.content_type = attachment_type(object);
    a.file_name = disposition_file_name(object);
    if (!gmime::decoded_content(part, a.data)) a.data.clear();
    add_attachment(std::move(a));
  }
};

// True for a line the parser takes as a header field: a name of bytes other than white space,
// controls and ':', then optional blanks and ':'.
bool header_field_line(std::string_view line) noexcept {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c <= 0x20 || c == ':' || c == 0x7F) break;
    ++i;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

// Where the body starts in a message whose header block runs into the body without a blank
// line: the first line after a header field that is no header field, when no header field
// follows it before the next blank line (one that does is a stray line in the header block,
// which the parser passes over). None when the message has its blank line or no header field.
// The parser would read such body lines as broken header fields and drop them.
std::optional<std::size_t> body_without_blank_line(std::string_view text) noexcept {
  const auto line_at = [&](std::size_t at) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::pair{line, end == std::string_view::npos ? text.size() : end + 1};
  };
  std::size_t at = 0;
  // An mbox separator line first, which the parser skips ("From : x" is a header field).
  if (text.starts_with("From ") && !header_field_line(line_at(0).first)) at = line_at(0).second;
  bool fields = false;
  std::optional<std::size_t> candidate;
  while (at < text.size()) {
    const auto [line, next] = line_at(at);
    if (line.empty()) break;
    if (header_field_line(line)) {
      if (candidate) return std::nullopt;
      fields = true;
    } else if (fields && !candidate && line.front() != ' ' && line.front() != '\t') {
      candidate = at;
    }
    at = next;
  }
  return candidate;
}

// The display name of a From header whose address is the null address ("Name <>"), which the
// parser drops together with its name; none when there is no name.
std::optional<std::string> null_address_name(GMimeObject* message) {
  const auto value = header_of(message, "From");
  if (!value) return std::nullopt;
  const std::size_t null_address = value->find("<>");
  if (null_address == std::string::npos) return std::nullopt;
  std::string name(trimmed(std::string_view(*value).substr(0, null_address)));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    g_mime_utils_unquote_string(name.data());
    name.resize(std::strlen(name.c_str()));
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> normalize_message_id(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view v = trimmed(*text);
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
  // Declared first, so the parse's objects are all released before the lock is.
  const std::lock_guard parsing(gmime::parse_lock());
  gmime::ParserOptions options;
  // A message without the blank line after its headers is parsed with one put in (the id still
  // comes from the bytes as given).
  const std::string_view given(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string separated;
  if (const auto body = body_without_blank_line(given)) {
    const bool crlf = *body >= 2 && given[*body - 2] == '\r';
    separated.reserve(given.size() + 2);
    separated.append(given.substr(0, *body)).append(crlf ? "\r\n" : "\n");
    separated.append(given.substr(*body));
  }
  // The parsed bytes outlive the parse and its results.
  auto stream = gmime::borrowed_stream(separated.empty() ? bytes : bytes_of(separated));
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
  walk.options = options.get();
  walk.walk(g_mime_message_get_mime_part(message.get()));
  item.has_attachments = !walk.attachments.empty();

  ImportedContent& content = out.content;
  if (const char* subject = g_mime_message_get_subject(message.get())) content.subject = subject;
  add_addresses(g_mime_message_get_to(message.get()), content.to);
  add_addresses(g_mime_message_get_cc(message.get()), content.cc);
  std::vector<ImportedAddress> from;
  add_addresses(g_mime_message_get_from(message.get()), from);
  if (!from.empty()) {
    content.from = std::move(from.front());
  } else if (auto name = null_address_name(object)) {
    content.from = ImportedAddress{std::move(name), std::nullopt};
  }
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

// The entry without the empty line that separates it from the next From line (or ends the
// file).
std::string_view without_separator_line(std::string_view entry) noexcept {
  if (entry.ends_with("\n\n")) {
    entry.remove_suffix(1);
  } else if (entry.ends_with("\n\r\n")) {
    entry.remove_suffix(2);
  }
  return entry;
}

// The message's header block with the blank line that ends it (all of it when it has none).
std::string_view header_block(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    if (end == start || (end == start + 1 && text[start] == '\r')) return text.substr(0, end + 1);
    start = end + 1;
  }
  return text;
}

// True when the parser reads a message from the bytes. It fails a message only for its header
// block, so that block is all it is given: the body is read once, by the import.
bool readable_message(std::string_view text, GMimeParserOptions* options) {
  auto stream = gmime::borrowed_stream(bytes_of(header_block(text)));
  ObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return static_cast<bool>(
      ObjectRef<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options)));
}

}  // namespace

std::expected<MboxSplit, MboxError> split_mbox(proto::ByteView bytes) {
  // Every line that begins with "From " starts an entry; what stands before the first belongs to
  // none. The entries are cut here and each is read on its own, so one the parser cannot read
  // is skipped alone and the entries after it are still found.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::size_t> markers;
  if (text.starts_with("From ")) markers.push_back(0);
  for (std::size_t at = text.find("\nFrom "); at != std::string_view::npos;
       at = text.find("\nFrom ", at + 1)) {
    if (markers.size() == kMboxMessagesMax) return std::unexpected(MboxError::TooManyMessages);
    markers.push_back(at + 1);
  }
  gmime::ensure_init();
  // Declared first, so the options and every entry's parse are released before the lock is.
  const std::lock_guard parsing(gmime::parse_lock());
  gmime::ParserOptions options;
  MboxSplit out;
  out.messages.reserve(markers.size());
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::size_t end = i + 1 < markers.size() ? markers[i + 1] : text.size();
    std::size_t begin = text.find('\n', markers[i]);
    begin = begin == std::string_view::npos || begin + 1 > end ? end : begin + 1;
    const std::string_view entry = without_separator_line(text.substr(begin, end - begin));
    if (entry.size() > kImportMessageMaxBytes) {
      ++out.skipped;
      continue;
    }
    std::string message = unquote_from_lines(entry);
    if (!readable_message(message, options.get())) {
      ++out.skipped;
      continue;
    }
    out.messages.push_back(std::move(message));
  }
  return out;
}

MboxReader::Step MboxReader::next(std::string& entry) {
  entry.clear();
  std::string line;
  // What stands before the first From line belongs to no entry.
  while (!in_entry_ && !ended_) {
    if (!std::getline(in_, line)) {
      ended_ = true;
      return in_.bad() ? Step::Skipped : Step::End;
    }
    in_entry_ = line.starts_with("From ");
  }
  if (ended_) return Step::End;
  bool too_large = false;
  for (;;) {
    if (!std::getline(in_, line)) {
      ended_ = true;
      in_entry_ = false;
      if (in_.bad()) return Step::Skipped;
      break;
    }
    if (line.starts_with("From ")) break;
    const bool last = in_.eof();  // a last line without its line feed
    if (!too_large) {
      entry.append(line);
      if (!last) entry.push_back('\n');
      if (entry.size() > kImportMessageMaxBytes + 2) {
        too_large = true;
        crypto::wipe(entry.data(), entry.size());
        entry.clear();
      }
    }
  }
  if (too_large) return Step::Skipped;
  const std::string_view kept = without_separator_line(entry);
  if (kept.size() > kImportMessageMaxBytes) {
    crypto::wipe(entry.data(), entry.size());
    entry.clear();
    return Step::Skipped;
  }
  std::string message = unquote_from_lines(kept);
  crypto::wipe(entry.data(), entry.size());
  entry = std::move(message);
  return Step::Entry;
}

proto::Id16 imported_content_id(const proto::Id16& id, proto::ByteView bytes) {
  const crypto::Digest32 content = crypto::blake3_hash(bytes);
  return first16(crypto::blake3_hash_parts({id, content}));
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

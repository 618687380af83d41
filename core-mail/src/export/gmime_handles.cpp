#include "export/gmime_handles.hpp"

#include <mutex>
#include <new>
#include <optional>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::mail::gmime {

namespace {

// A write-only stream that appends what GMime writes to a std::string: the message goes
// straight into the caller's text, with no growing buffer to copy out of.
struct StringSink {
  GMimeStream parent;
  std::string* out;
};

struct StringSinkClass {
  GMimeStreamClass parent_class;
};

StringSink* sink_of(GMimeStream* stream) noexcept { return reinterpret_cast<StringSink*>(stream); }

ssize_t sink_read(GMimeStream*, char*, size_t) { return -1; }

ssize_t sink_write(GMimeStream* stream, const char* buf, size_t len) {
  std::string* out = sink_of(stream)->out;
  if (out == nullptr) return -1;
  try {
    out->append(buf, len);
  } catch (const std::bad_alloc&) {
    return -1;  // reported to GMime as a failed write; nothing unwinds through its frames
  }
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}

int sink_flush(GMimeStream*) { return 0; }
int sink_close(GMimeStream*) { return 0; }
gboolean sink_eos(GMimeStream*) { return TRUE; }
// The sink only appends: going back is refused, so a writer that needed it fails visibly.
int sink_reset(GMimeStream* stream) { return stream->position == 0 ? 0 : -1; }
gint64 sink_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  const gint64 target = whence == GMIME_STREAM_SEEK_SET ? offset : stream->position + offset;
  return target == stream->position ? target : -1;
}
gint64 sink_tell(GMimeStream* stream) { return stream->position; }
gint64 sink_length(GMimeStream* stream) { return stream->position; }
GMimeStream* sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

void sink_class_init(gpointer klass, gpointer) {
  auto* c = static_cast<GMimeStreamClass*>(klass);
  c->read = sink_read;
  c->write = sink_write;
  c->flush = sink_flush;
  c->close = sink_close;
  c->eos = sink_eos;
  c->reset = sink_reset;
  c->seek = sink_seek;
  c->tell = sink_tell;
  c->length = sink_length;
  c->substream = sink_substream;
}

GType sink_type() {
  static const GType type = g_type_register_static_simple(
      GMIME_TYPE_STREAM, "VantrelStringSink", sizeof(StringSinkClass), sink_class_init,
      sizeof(StringSink), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// Gives the borrowed bytes back when the stream is finalized: the array header is freed, the
// bytes (the caller's) are not.
void release_borrowed(gpointer array) { g_byte_array_free(static_cast<GByteArray*>(array), FALSE); }

}  // namespace

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::mutex& parse_lock() {
  static std::mutex lock;
  return lock;
}

ObjectRef<GMimeStream> borrowed_stream(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ObjectRef<GMimeStream>(g_mime_stream_mem_new());
  // The array only wraps the caller's bytes: the stream does not own it (so never frees or
  // grows it) and only reads, and the wrapper is released with the stream.
  GByteArray* array = g_byte_array_new_take(const_cast<guint8*>(bytes.data()), bytes.size());
  ObjectRef<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  g_object_set_data_full(G_OBJECT(stream.get()), "vantrel-borrowed", array, release_borrowed);
  return stream;
}

namespace {

// A sink appending to `out`; the sink must not outlive `out` (it lives for one write).
ObjectRef<GMimeStream> string_sink(std::string& out) {
  ObjectRef<GMimeStream> sink(GMIME_STREAM(g_object_new(sink_type(), nullptr)));
  if (!sink) return sink;
  g_mime_stream_construct(sink.get(), 0, -1);
  sink_of(sink.get())->out = &out;
  return sink;
}

}  // namespace

bool write_object_to_string(GMimeObject* object, GMimeFormatOptions* options, std::string& out,
                            std::size_t size_hint) {
  out.reserve(out.size() + size_hint);
  auto sink = string_sink(out);
  return sink && g_mime_object_write_to_stream(object, options, sink.get()) >= 0 &&
         g_mime_stream_flush(sink.get()) == 0;
}

bool write_object(GMimeObject* object, GMimeFormatOptions* options, std::string& out) {
  std::string written;
  if (!write_object_to_string(object, options, written, 0)) return false;
  out = std::move(written);
  return true;
}

namespace {

// The transfer-encoded bytes of `content`: in place when its stream is a window on a memory
// stream (every part of a parse over one, as ours are), else read into `copy`. None when the
// stream cannot be read.
std::optional<std::string_view> encoded_bytes(GMimeDataWrapper* content, std::string& copy) {
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return std::nullopt;
  if (GMIME_IS_STREAM_MEM(stream)) {
    if (const GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream))) {
      const gint64 size = array->len;
      const gint64 start = stream->bound_start;
      const gint64 end = stream->bound_end < 0 ? size : stream->bound_end;
      if (start >= 0 && start <= end && end <= size) {
        return std::string_view(reinterpret_cast<const char*>(array->data) + start,
                                static_cast<std::size_t>(end - start));
      }
    }
  }
  if (g_mime_stream_reset(stream) < 0) return std::nullopt;
  char buffer[16384];
  for (;;) {
    const ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    copy.append(buffer, static_cast<std::size_t>(n));
  }
  g_mime_stream_reset(stream);
  return copy;
}

// Base64 content as the exact reader takes it once its line breaks are left out: the standard
// alphabet, whole groups, padding only at the end and its unused bits zero. Every decoder reads
// such a text to the same bytes, GMime's stream filter among them, which stays for anything
// else (stray characters, padding inside, a cut last group), whose reading it decides.
std::optional<proto::Bytes> plain_base64(GMimeDataWrapper* content) {
  if (g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64) {
    return std::nullopt;
  }
  std::string copy;
  const auto encoded = encoded_bytes(content, copy);
  if (!encoded) return std::nullopt;
  std::string compact;
  compact.reserve(encoded->size());
  // Lines end in LF or CRLF; a CR anywhere else stays, for the reader to refuse.
  for (std::size_t at = 0; at < encoded->size();) {
    const std::size_t lf = encoded->find('\n', at);
    if (lf == std::string_view::npos) {
      compact.append(encoded->substr(at));
      break;
    }
    const std::size_t end = lf > at && (*encoded)[lf - 1] == '\r' ? lf - 1 : lf;
    compact.append(encoded->substr(at, end - at));
    at = lf + 1;
  }
  auto decoded = proto::base64_decode(compact);
  crypto::wipe(compact.data(), compact.size());
  crypto::wipe(copy.data(), copy.size());
  return decoded;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool decoded_content(GMimePart* part, proto::Bytes& out) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) {
    out.clear();
    return true;
  }
  if (auto plain = plain_base64(content)) {
    out = std::move(*plain);
    return true;
  }
  std::string decoded;
  auto sink = string_sink(decoded);
  if (!sink || g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return false;
  out.assign(decoded.begin(), decoded.end());
  crypto::wipe(decoded.data(), decoded.size());
  return true;
}

std::string decoded_text(GMimeTextPart* part) {
  // UTF-8 base64 text read as above: GMime's own reading converts it from UTF-8 to UTF-8, which
  // gives valid text back as it is, and ends its text at the first NUL.
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (content != nullptr && (charset == nullptr || ascii_iequals(charset, "utf-8"))) {
    if (auto plain = plain_base64(content)) {
      const std::string_view bytes(reinterpret_cast<const char*>(plain->data()), plain->size());
      const std::string_view text = bytes.substr(0, bytes.find('\0'));
      std::optional<std::string> out;
      if (charset == nullptr || proto::is_valid_utf8(text)) out.emplace(text);
      crypto::wipe(plain->data(), plain->size());
      if (out) return std::move(*out);
    }
  }
  GText text(g_mime_text_part_get_text(part));
  return std::string(text.view());
}

}  // namespace vantrel::mail::gmime

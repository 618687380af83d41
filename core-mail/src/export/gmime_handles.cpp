#include "export/gmime_handles.hpp"

#include <mutex>
#include <new>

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

bool decoded_content(GMimePart* part, std::string& out) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  std::string decoded;
  if (content != nullptr) {
    auto sink = string_sink(decoded);
    if (!sink || g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return false;
  }
  out = std::move(decoded);
  return true;
}

}  // namespace vantrel::mail::gmime

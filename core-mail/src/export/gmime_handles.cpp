#include "export/gmime_handles.hpp"

#include <mutex>

namespace vantrel::mail::gmime {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

FormatOptions::FormatOptions(GMimeNewLineFormat newline) : p_(g_mime_format_options_new()) {
  g_mime_format_options_set_newline_format(p_, newline);
}
FormatOptions::~FormatOptions() { g_mime_format_options_free(p_); }

ParserOptions::ParserOptions() : p_(g_mime_parser_options_new()) {}
ParserOptions::~ParserOptions() { g_mime_parser_options_free(p_); }

ObjectRef<GMimeStream> copied_stream(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return growing_stream();
  return ObjectRef<GMimeStream>(
      g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ObjectRef<GMimeStream> growing_stream() { return ObjectRef<GMimeStream>(g_mime_stream_mem_new()); }

std::span<const std::uint8_t> stream_bytes(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (array == nullptr || array->len == 0) return {};
  return {array->data, array->len};
}

bool write_object(GMimeObject* object, GMimeFormatOptions* options, std::string& out) {
  auto stream = growing_stream();
  if (!stream) return false;
  if (g_mime_object_write_to_stream(object, options, stream.get()) < 0) return false;
  const auto bytes = stream_bytes(stream.get());
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

bool decoded_content(GMimePart* part, std::string& out) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) {
    out.clear();
    return true;
  }
  auto stream = growing_stream();
  if (g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0) return false;
  const auto bytes = stream_bytes(stream.get());
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace vantrel::mail::gmime

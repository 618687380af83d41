#pragma once
// The one place that holds GMime and GLib objects: each kind behind a small owning handle, and
// the library set up once per process. Only the export sources include this header.

#include <gmime/gmime.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::mail::gmime {

// g_mime_init, once per process.
void ensure_init();

// Held across every parse (an imported message, a mailbox file's entries), which may run beside
// another on other threads: GMime's shared tables and GLib's slice allocator are guarded by GLib
// locks the thread checker cannot see, so parses running side by side go one after another under
// this lock instead.
std::mutex& parse_lock();

// An owned GObject reference (a message, part, multipart, stream, parser, address list, data
// wrapper, content type): unreferenced when dropped.
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(T* p) noexcept : p_(p) {}
  ~ObjectRef() { reset(); }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void reset() noexcept {
    if (p_ != nullptr) g_object_unref(p_);
    p_ = nullptr;
  }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A pointer of GMime or GLib that `Free` releases when dropped (not copied, not moved).
template <class T, auto Free>
class Owned {
 public:
  explicit Owned(T* p) noexcept : p_(p) {}
  ~Owned() {
    if (p_ != nullptr) Free(p_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* get() const noexcept { return p_; }

 private:
  T* p_;
};

// A text GLib allocated.
class GText : public Owned<char, g_free> {
 public:
  using Owned::Owned;
  std::string_view view() const noexcept {
    return get() ? std::string_view(get()) : std::string_view();
  }
};

// A parsed References list.
using ReferencesRef = Owned<GMimeReferences, g_mime_references_free>;

// Format options of our own (the line endings chosen).
class FormatOptions : public Owned<GMimeFormatOptions, g_mime_format_options_free> {
 public:
  explicit FormatOptions(GMimeNewLineFormat newline) : Owned(g_mime_format_options_new()) {
    g_mime_format_options_set_newline_format(get(), newline);
  }
};

// Parser options (the defaults).
class ParserOptions : public Owned<GMimeParserOptions, g_mime_parser_options_free> {
 public:
  ParserOptions() : Owned(g_mime_parser_options_new()) {}
};

// The bytes of a text, for the streams below.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A memory stream that reads `bytes` in place, without a copy: the bytes must outlive every
// holder of the stream (a data wrapper, the part, the message), and are never written.
ObjectRef<GMimeStream> borrowed_stream(std::span<const std::uint8_t> bytes);

// Writes `object` into `out` (replaced only on success); false when GMime reports a failure.
bool write_object(GMimeObject* object, GMimeFormatOptions* options, std::string& out);
// Writes `object` straight into `out` (appended, no intermediate buffer); `size_hint` is what
// `out` reserves beforehand. False when GMime reports a failure.
bool write_object_to_string(GMimeObject* object, GMimeFormatOptions* options, std::string& out,
                            std::size_t size_hint);

// The decoded content of a leaf part (transfer encoding undone), or false.
bool decoded_content(GMimePart* part, proto::Bytes& out);
// The text of a text part in UTF-8 as `g_mime_text_part_get_text` gives it (up to its first NUL).
std::string decoded_text(GMimeTextPart* part);

}  // namespace vantrel::mail::gmime

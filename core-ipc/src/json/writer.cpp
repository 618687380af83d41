#include "vantrel/ipc/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "json/plain_bytes.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::ipc {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < size) {
    i += detail::plain_run(data + i, size - i);
    if (i >= size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      const proto::Utf8Char ch = proto::utf8_char_at(text.substr(i));
      if (ch.len != 0) {
        i += ch.len;
        continue;
      }
      out.append(data + run, i - run);
      out.append("\xEF\xBF\xBD");
      run = ++i;
      continue;
    }
    out.append(data + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(data + run, size - run);
  out.push_back('"');
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out.append(s);
  if (s.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

std::string json_double_text(double v) {
  std::string s;
  append_json_double(s, v);
  return s;
}

void JsonWriter::integer(std::int64_t v) {
  value_start();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
  value_start();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

std::string json_text_of_str(std::string text) {
  std::string out;
  out.reserve(kJsonInitialCapacity);
  append_json_string(out, text);
  std::string().swap(text);
  return out;
}

}  // namespace vantrel::ipc

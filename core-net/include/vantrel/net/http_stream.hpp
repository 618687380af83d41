#pragma once
// The HTTP client of `http.hpp` with the body of the answer handed over as it arrives instead of
// being held until it is complete: for large downloads whose progress is shown. It is the same
// client underneath (the settings, the admission of every hop, the redirect rules, the TLS
// checks, the keep-alive pool, the connect and whole-request time-outs and the byte cap); only
// the answer that is not followed as a redirect is streamed.

#include <expected>
#include <functional>
#include <memory>

#include "vantrel/net/http.hpp"

namespace vantrel::net {

// Called once with the final answer's status, headers and URL (its body empty) before any of its
// body is read. False ends the exchange there: the body is not read and the connection is closed.
using HttpHeadSink = std::function<bool(const HttpResponse& head)>;
// Called for each piece of the body, in order, as it is read; never with an empty piece. The view
// is valid during the call only.
using HttpChunkSink = std::function<void(ByteView chunk)>;

class HttpStreamClient {
 public:
  static std::expected<HttpStreamClient, HttpError> create(HttpSettings settings);

  // Runs on the runtime of the awaiting coroutine; the sinks are called on its threads, one call
  // at a time, while the caller waits. The answer is the head handed to `on_head` (its body
  // empty); an error after `on_head` accepted the head (a body cut off, over the cap, or past the
  // time-out) means the pieces handed over are not the whole body.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request,
                                                                      HttpHeadSink on_head,
                                                                      HttpChunkSink on_chunk) const;

  const HttpSettings& settings() const noexcept;
  HttpPoolStats stats() const;

 private:
  explicit HttpStreamClient(std::shared_ptr<HttpClient::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<HttpClient::Impl> impl_;
};

}  // namespace vantrel::net

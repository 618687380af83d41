// vantrel-ui-serve: serves the embedded interface table over HTTP on 127.0.0.1, each response
// made by the application context's serve() (the page policy, the nonces), so a browser meets
// the pages as the window host serves them. It binds a free port, prints "PORT <n>" on one line
// of standard output and serves until it is stopped.
//
//   vantrel-ui-serve

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "vantrel/shell/context/app_context.hpp"

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request's target without its query, or empty when the head is not a GET request line.
std::string request_path(const std::string& head) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = std::string_view(head).substr(0, line_end);
  if (line.substr(0, 4) != "GET ") return {};
  const std::size_t end = line.find(' ', 4);
  if (end == std::string_view::npos) return {};
  std::string_view target = line.substr(4, end - 4);
  target = target.substr(0, target.find_first_of("?#"));
  return std::string(target);
}

void answer(int fd, const vantrel::shell::AppContext& context) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string path = request_path(head);
  auto served = path.empty() ? std::nullopt : context.serve(path, vantrel::shell::system_random());
  std::string out;
  if (!served) {
    out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, out);
    return;
  }
  out = "HTTP/1.1 200 OK\r\nContent-Type: " + served->content_type +
        "\r\nContent-Length: " + std::to_string(served->bytes.size()) +
        "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (served->policy) out += "Content-Security-Policy: " + *served->policy + "\r\n";
  out += "\r\n";
  out.append(reinterpret_cast<const char*>(served->bytes.data()), served->bytes.size());
  send_all(fd, out);
}

}  // namespace

int main() {
  const auto context = vantrel::shell::create_context(vantrel::shell::embedded_interface());
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return 1;
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  if (::listen(listener, 64) != 0) return 1;
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("PORT %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    answer(fd, context);
    ::close(fd);
  }
}

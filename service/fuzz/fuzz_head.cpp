// The service reads every request head itself and hands those it accepts to
// libsoup, which reads them again. If the two readers ever disagree about
// where a head ends, whether a body follows, the method or the Host, a
// client can hide a request or a body from the service's checks. This
// fuzzer gives each input to both: to ours as main.cpp does (leading empty
// lines dropped, the head cut at the first empty line, then parsed), and to
// a real SoupServer reading it from memory, and stops at any disagreement.
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http_head.hpp"

namespace {

// What libsoup made of one connection's bytes.
struct SoupView {
  bool got_headers = false;
  std::string method;
  std::optional<std::string> host;
  SoupEncoding encoding = SOUP_ENCODING_NONE;
  goffset length = 0;
};

SoupView* current = nullptr;

void on_got_headers(SoupServerMessage* msg, gpointer) {
  if (!current) return;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  current->got_headers = true;
  current->method = soup_server_message_get_method(msg);
  if (const char* host = soup_message_headers_get_one(headers, "Host")) current->host = host;
  current->encoding = soup_message_headers_get_encoding(headers);
  current->length = soup_message_headers_get_content_length(headers);
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

void answer(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  soup_server_message_set_status(msg, 200, nullptr);
}

SoupServer* server() {
  static SoupServer* server = [] {
    SoupServer* s = soup_server_new("raw-paths", TRUE, nullptr);
    soup_server_add_handler(s, nullptr, answer, nullptr, nullptr);
    g_signal_connect(s, "request-started", G_CALLBACK(on_request_started), nullptr);
    return s;
  }();
  return server;
}

void run_loop() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Runs libsoup's server on `bytes` as one connection whose client then
// waits, as the service's client does while its head is being read: an
// end of input would end the head for libsoup too.
SoupView libsoup_reads(std::string_view bytes) {
  SoupView view;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const int buffer = 256 * 1024;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (write(pair[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  GSocket* socket = g_socket_new_from_fd(pair[0], nullptr);
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  static GSocketAddress* local = g_inet_socket_address_new_from_string("127.0.0.1", 8765);
  static GSocketAddress* remote = g_inet_socket_address_new_from_string("127.0.0.1", 40000);
  current = &view;
  soup_server_accept_iostream(server(), G_IO_STREAM(stream), local, remote, nullptr);
  g_object_unref(stream);
  // Everything that can be read is read within a bounded number of turns.
  run_loop();
  current = nullptr;
  close(pair[1]);  // now libsoup sees the end and lets the connection go
  run_loop();
  return view;
}

[[noreturn]] void disagree(const char* what, std::string_view input) {
  std::fprintf(stderr, "the service and libsoup disagree: %s\ninput (%zu bytes): %s\n", what, input.size(),
               kada::escape_for_log(input).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A warning from GLib or libsoup means the harness itself is wrong.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  // And a harness in which libsoup reads nothing would find no disagreement.
  const SoupView plain = libsoup_reads("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  if (!plain.got_headers || plain.method != "GET" || plain.host != "h") {
    std::fprintf(stderr, "libsoup read nothing from the harness's stream\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libsoup drops heads over 64 KiB; the service answers those itself.
  if (size > 60 * 1024) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  input.remove_prefix(kada::leading_empty_lines(input));
  const std::size_t end = kada::find_head_end(input);
  if (end == std::string_view::npos) {
    // The service is still waiting for the head: libsoup must be too.
    if (libsoup_reads(input).got_headers) disagree("libsoup found a head where the service found none", input);
    return 0;
  }
  const std::string_view head = input.substr(0, end);
  if (libsoup_reads(head.substr(0, end - 1)).got_headers)
    disagree("libsoup ended the head before the service's empty line", input);

  const std::optional<kada::RequestHead> ours = kada::parse_request_head(head);
  if (!ours || ours->has_body) return 0;  // refused with 400, 413 or 405: libsoup never reads it
  const SoupView theirs = libsoup_reads(head);
  if (!theirs.got_headers) return 0;  // libsoup refused it on its own: no body read either
  if (theirs.encoding != SOUP_ENCODING_NONE && !(theirs.encoding == SOUP_ENCODING_CONTENT_LENGTH && theirs.length == 0))
    disagree("libsoup expects a body the service did not see", input);
  if (theirs.method != ours->method) disagree("the method", input);
  if (theirs.host.value_or("") != ours->host)
    disagree(("the Host header: libsoup read " + kada::escape_for_log(theirs.host.value_or("(none)"))).c_str(), input);
  return 0;
}

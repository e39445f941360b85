#include "probe_client.hpp"

#include <optional>
#include <string>

#include "pages.hpp"

namespace kada {

namespace {

// A probe waits at most this long for the address's answer; the player
// shows its message when it comes.
constexpr guint kProbeTimeoutSeconds = 10;
// Probes under way at once; past this the answer is "unknown" at once, so
// that a page cannot make the service hold connections open without end.
constexpr unsigned kProbesAtOnce = 16;

unsigned g_probes = 0;

SoupSession* probe_session() {
  static SoupSession* session = soup_session_new_with_options(
      "timeout", kProbeTimeoutSeconds, "idle-timeout", 5u, "user-agent", "kada-vod-service", nullptr);
  return session;
}

struct Probe {
  SoupServerMessage* msg = nullptr;  // one reference of ours
  SoupMessage* request = nullptr;
  bool client_gone = false;
  gulong finished_handler = 0;
};

void reply(SoupServerMessage* msg, const std::string& json) {
  soup_server_message_set_status(msg, 200, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Content-Type", "application/json; charset=utf-8");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Connection", "close");
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, json.data(), json.size());
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  std::optional<int> status;
  if (body) {
    status = static_cast<int>(soup_message_get_status(probe->request));
    // Only the status was wanted; closing drops the rest of the body.
    g_input_stream_close(body, nullptr, nullptr);
    g_object_unref(body);
  } else {
    g_clear_error(&error);
  }
  --g_probes;
  if (!probe->client_gone) {
    g_signal_handler_disconnect(probe->msg, probe->finished_handler);
    reply(probe->msg, probe_verdict(status));
    soup_server_message_unpause(probe->msg);
  }
  g_object_unref(probe->request);
  g_object_unref(probe->msg);
  delete probe;
}

}  // namespace

void answer_probe(SoupServerMessage* msg, std::string_view query) {
  // Only the player script of our own page may have the service ask an
  // address: a page of another site could send this request too (it cannot
  // read the answer, but the service would still send a request of its
  // choosing into the user's network). The engine says where a request
  // comes from (Fetch Metadata); without that word the probe is not made.
  const char* site = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Sec-Fetch-Site");
  if (!site || std::string_view(site) != "same-origin") {
    reply(msg, "{\"reason\":\"unknown\"}");
    return;
  }
  const std::optional<std::string> address = probe_address(query);
  GUri* uri = nullptr;
  if (address) {
    // Parsed as the engine took it: a '%' that starts no escape stays.
    uri = g_uri_parse(address->c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS | G_URI_FLAGS_PARSE_RELAXED),
                      nullptr);
  }
  if (!uri || g_probes >= kProbesAtOnce) {
    if (uri) g_uri_unref(uri);
    reply(msg, "{\"reason\":\"unknown\"}");
    return;
  }
  auto* probe = new Probe;
  probe->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  probe->request = soup_message_new_from_uri("GET", uri);
  g_uri_unref(uri);
  // The first byte is enough to know the file is there.
  soup_message_headers_replace(soup_message_get_request_headers(probe->request), "Range", "bytes=0-0");
  probe->finished_handler = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                                               static_cast<Probe*>(data)->client_gone = true;
                                             }),
                                             probe);
  ++g_probes;
  soup_server_message_pause(msg);
  soup_session_send_async(probe_session(), probe->request, G_PRIORITY_DEFAULT, nullptr, on_sent, probe);
}

}  // namespace kada

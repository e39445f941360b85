// The answers of the play service, whichever path a request came by:
// libsoup's handler, or the service's own writer for heads too long for
// libsoup (connections.cpp).
#pragma once

#include <libsoup/soup.h>

#include <string_view>

#include "http_head.hpp"
#include "pages.hpp"
#include "service.hpp"

namespace kada {

// One answer, whichever path the request came by: libsoup's or our own for
// heads libsoup cannot take.
struct Answer {
  int status = 200;
  kada::HeaderList headers;
  GBytes* body = nullptr;

  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  Answer(Answer&& other) noexcept : status(other.status), headers(std::move(other.headers)), body(other.body) {
    other.body = nullptr;
  }
  ~Answer() {
    if (body) g_bytes_unref(body);
  }
};

Answer common_answer(int status);
// An HTML page with the pages' headers (CSP, no caching).
Answer page_answer(Page&& page);
Answer method_not_allowed_answer(std::string_view method);
Answer bad_request_answer();
// 503 with Retry-After, for when too many long answers wait for readers.
Answer busy_answer();

// `target` is the request target in origin form; `range_header` is null
// when there is none or the client sent If-Range (we keep no validators, so
// the safe answer to If-Range is the whole file). Called on the main loop,
// and on the page builder's thread for long heads: it may only read what
// does not change after start-up.
Answer build_answer(Service& service, std::string_view method, std::string_view target,
                    std::string_view host_header, const char* range_header);

// Status, headers and body of `answer` onto a libsoup message.
void set_answer(SoupServerMessage* msg, const Answer& answer);

// libsoup's handler for every request it reads.
void handle_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data);

}  // namespace kada

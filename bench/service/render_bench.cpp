// Times the service's own work per request: building a play page from the
// query string, with no network or HTTP library involved.
// Usage: kada-vod-service-render-bench [ITERATIONS]
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pages.hpp"

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
  if (iterations <= 0) {
    std::fprintf(stderr, "usage: %s [ITERATIONS > 0]\n", argv[0]);
    return 2;
  }
  struct Case {
    const char* name;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"media", "str=http://127.0.0.1:8765/media/sample.webm"},
      {"media-escaped", "str=http://example.com/%E7%94%B5%E5%BD%B1/%E7%AC%AC1%E9%9B%86.mp4?a=1&b=2"},
      {"thunder", "str=thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYS5tcDRaWg=="},
      {"magnet", "str=magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Some%20Movie"
                 "&xl=1503238553&tr=udp://tracker.example:80/announce&tr=http://t.example/announce"},
      {"ed2k", "str=ed2k://|file|%E7%94%B5%E5%BD%B1.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/"},
      {"not-a-link", "str=just%20some%20words%20%3Cscript%3E"},
      {"long-4k", "str=http://example.com/" + std::string(4096, 'a') + ".mp4"},
      {"magnet-16m", [] {
         // 1.2 million parts, the kind of link meant to make a huge page.
         std::string q = "str=magnet:?dn=big";
         for (std::size_t i = 0; i < 1200000; ++i) q += (i % 2 ? "&tr=udp://t" : "&xt=urn:a:") + std::to_string(i % 100);
         return q;
       }()},
      {"media-16m", "str=http://a.com/v.mp4?" + std::string(16 * 1024 * 1024 - 30, 'a')},
      {"media-16m-amp", "str=http://a.com/v.mp4?" + std::string(16 * 1024 * 1024 - 30, '&')},
      {"web-16m-utf8", "str=http://a.com/" + [] {
         std::string s;
         while (s.size() < 16 * 1024 * 1024 - 40) s += "%E4%B8%AD";
         return s;
       }()},
  };
  std::size_t sink = 0;
  std::printf("%-14s %12s %10s %10s %12s   (CPU time of the rendering thread)\n", "page", "ns/page", "bytes",
              "query", "query MB/s");
  for (const Case& c : cases) {
    std::size_t bytes = 0;
    // Links of megabytes are rendered a few times, not as often as the rest.
    const long runs = c.query.size() > 1024 * 1024 ? 5 : iterations;
    // CPU time of this thread: the machine may be shared, and what we
    // want is the work a page costs, not how long others held the cores.
    timespec cpu_start{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    for (long i = 0; i < runs; ++i) {
      const kada::Page page = kada::render_play(c.query, "127.0.0.1:8765");
      bytes = page.html.size();
      sink += bytes;
    }
    timespec cpu_end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    const double elapsed_ns = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) * 1e9 +
                              static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec);
    const double ns = elapsed_ns / static_cast<double>(runs);
    std::printf("%-14s %12.0f %10zu %10zu %12.0f\n", c.name, ns, bytes, c.query.size(),
                static_cast<double>(c.query.size()) / ns * 1e9 / 1e6);
  }
  // Printed so the compiler cannot drop the loop.
  std::printf("(%ld iterations per page, 5 for links over 1 MiB; %zu bytes rendered in all)\n", iterations, sink);
  return 0;
}

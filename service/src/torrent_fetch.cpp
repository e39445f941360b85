#include "torrent_fetch.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "link.hpp"

namespace kada {

namespace {

// Each fetch holds a thread and up to 10 MiB until it ends; only the
// program's own requests start one, so a few at once is plenty.
constexpr int kMaxFetches = 8;
std::atomic<int> running_fetches{0};

constexpr long kMaxRedirects = 5;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_bittorrent_type(const char* type) {
  if (!type) return false;
  std::string t = lower(type);
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t == "application/x-bittorrent";
}

SourceError http_error(long status) {
  using Kind = SourceError::Kind;
  const std::string code = "（HTTP " + std::to_string(status) + "）";
  if (status == 404 || status == 410) return {Kind::kNotFound, "网站上没有这个种子文件" + code + "。"};
  if (status == 401 || status == 403) return {Kind::kRefused, "网站拒绝了取这个种子文件的请求" + code + "。"};
  return {Kind::kOther, "网站返回了错误" + code + "，没有取到种子文件。"};
}

SourceError curl_error(CURLcode code, int timeout_s) {
  using Kind = SourceError::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {Kind::kNoAnswer, "找不到这个网站（域名解析失败），没有取到种子文件。"};
    case CURLE_COULDNT_CONNECT:
      return {Kind::kNoAnswer, "连不上这个网站，没有取到种子文件。"};
    case CURLE_OPERATION_TIMEDOUT:
      return {Kind::kNoAnswer, "网站 " + std::to_string(timeout_s) + " 秒没有送来数据（或者送得太慢），没有取到种子文件。"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {Kind::kOther, "网站跳转了太多次（超过 " + std::to_string(kMaxRedirects) + " 次），没有取到种子文件。"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Kind::kRefused, "网站把请求转到了 http 和 https 以外的地址，本服务没有跟过去。"};
    case CURLE_FILESIZE_EXCEEDED:
      return {Kind::kOther, "网站送来的文件超过了 10 MB，不是一个种子文件，没有取完。"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return {Kind::kRefused, "和网站建立加密连接（HTTPS）失败，或者它的证书不可信。"};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return {Kind::kNoAnswer, "网站中途断开了连接，没有取到完整的种子文件。"};
    default:
      return {Kind::kOther, "取种子文件失败（libcurl 错误 " + std::to_string(static_cast<int>(code)) + "）。"};
  }
}

struct Job {
  std::string url;
  bool only_if_bittorrent = false;
  int timeout_s = 20;
  TorrentFetchDone done;
  TorrentFetch result;
  // What the write callback decided before it stopped the transfer.
  bool stopped_not_torrent = false;
  bool stopped_too_big = false;
  long stopped_status = 0;
  bool stalled = false;
  CURL* curl = nullptr;
  // The stall clock: bytes of the answers so far and when that last grew.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point moved_at;
};

// No byte of an answer (a redirect's included) for timeout_s: given up,
// however the bytes before came. curl's own low-speed check averages over
// several seconds, so a few bytes at the start would add to the wait.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* job = static_cast<Job*>(p);
  long header_bytes = 0;
  curl_easy_getinfo(job->curl, CURLINFO_HEADER_SIZE, &header_bytes);
  const curl_off_t moved = header_bytes + static_cast<curl_off_t>(job->result.bytes.size());
  const auto now = std::chrono::steady_clock::now();
  if (moved != job->moved) {
    job->moved = moved;
    job->moved_at = now;
    return 0;
  }
  if (now - job->moved_at < std::chrono::seconds(job->timeout_s)) return 0;
  job->stalled = true;
  return 1;
}

std::size_t on_body(char* data, std::size_t, std::size_t n, void* p) {
  auto* job = static_cast<Job*>(p);
  if (job->result.bytes.empty()) {
    // The first bytes of the last answer: its status and type are known.
    long status = 0;
    curl_easy_getinfo(job->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      job->stopped_status = status;  // an error page is of no use
      return 0;
    }
    if (job->only_if_bittorrent) {
      const char* type = nullptr;
      curl_easy_getinfo(job->curl, CURLINFO_CONTENT_TYPE, &type);
      if (!is_bittorrent_type(type)) {
        job->stopped_not_torrent = true;
        return 0;
      }
    }
  }
  if (job->result.bytes.size() + n > kMaxTorrentFileBytes) {
    job->stopped_too_big = true;
    return 0;
  }
  job->result.bytes.append(data, n);
  return n;
}

void run(Job& job) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    job.result.error = {SourceError::Kind::kOther, "无法准备网络请求（libcurl）。"};
    return;
  }
  job.curl = curl;
  curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(job.timeout_s));
  // A server that stops sending, and (the whole fetch's limit) one that
  // trickles a byte now and then.
  job.moved_at = std::chrono::steady_clock::now();
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &job);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3L * job.timeout_s);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxTorrentFileBytes));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kada-vod-service");
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: application/x-bittorrent, */*;q=0.5");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &job);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  const bool bittorrent = is_bittorrent_type(type);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  job.curl = nullptr;

  if (job.stopped_not_torrent) {
    job.result.not_a_torrent = true;
  } else if (job.stopped_status) {
    job.result.error = http_error(job.stopped_status);
  } else if (job.stalled) {
    job.result.error = curl_error(CURLE_OPERATION_TIMEDOUT, job.timeout_s);
  } else if (job.stopped_too_big) {
    job.result.error = curl_error(CURLE_FILESIZE_EXCEEDED, job.timeout_s);
  } else if (code != CURLE_OK) {
    job.result.error = curl_error(code, job.timeout_s);
  } else if (status < 200 || status > 299) {  // an error answer with no body
    job.result.error = http_error(status);
  } else if (job.only_if_bittorrent && !bittorrent) {
    job.result.not_a_torrent = true;
  } else if (job.result.bytes.empty()) {
    job.result.error = {SourceError::Kind::kUnplayable, "网站送来的种子文件是空的。"};
  } else {
    job.result.ok = true;
  }
  if (!job.result.ok) job.result.bytes.clear();
}

}  // namespace

bool is_torrent_address(std::string_view address) {
  const std::string scheme = lower(address.substr(0, address.find(':')));
  if (scheme != "http" && scheme != "https") return false;
  return path_extension(address) == "torrent";
}

bool fetch_torrent_file(std::string url, bool only_if_bittorrent, int timeout_s, TorrentFetchDone done) {
  if (running_fetches.fetch_add(1) >= kMaxFetches) {
    --running_fetches;
    return false;
  }
  // Before any worker thread of ours exists: curl_global_init is not
  // thread-safe (a second call only counts).
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  auto* job = new Job();
  job->url = std::move(url);
  job->only_if_bittorrent = only_if_bittorrent;
  job->timeout_s = timeout_s > 0 ? timeout_s : 20;
  job->done = std::move(done);
  std::thread([job] {
    run(*job);
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Job> j(static_cast<Job*>(data));
          --running_fetches;
          j->done(std::move(j->result));
          return G_SOURCE_REMOVE;
        },
        job);
  }).detach();
  return true;
}

}  // namespace kada

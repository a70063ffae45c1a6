#include "update/https_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os_error.h"
#include "platform/paths.h"

namespace tessaline {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { ::curl_easy_cleanup(curl); }
};

// Where the body goes, and what the write callback learnt about it.
struct Sink {
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool over_cap = false;
  std::string* text = nullptr;  // either into text...
  std::ofstream* file = nullptr;  // ...or into a file
  bool write_failed = false;
  int write_errno = 0;  // errno right after the failed write
  const ChunkCallback* on_chunk = nullptr;
  CURL* curl = nullptr;
};

// The low-speed limit and the deadline, checked by libcurl's progress callback, which runs at
// least once a second while nothing arrives. libcurl's own low-speed check cannot tell its
// time-out from a connect time-out, and the error would not say which limit ended the transfer.
struct Limits {
  using Clock = std::chrono::steady_clock;
  explicit Limits(const HttpsOptions& given)
      : options(given), started(Clock::now()), window_start(started) {}

  const HttpsOptions& options;
  Clock::time_point started;
  Clock::time_point window_start;  // the speed is measured from here...
  std::uint64_t window_bytes = 0;  // ...with this many bytes received before it
  std::optional<std::string> broken;  // which limit ended the transfer
};

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  Limits& limits = *static_cast<Limits*>(user);
  const HttpsOptions& options = limits.options;
  const Limits::Clock::time_point now = Limits::Clock::now();
  if (now - limits.started >= options.deadline) {
    limits.broken = "it took longer than " + std::to_string(options.deadline.count()) + " s";
    return 1;
  }
  const auto bytes = static_cast<std::uint64_t>(received < 0 ? 0 : received);
  const std::uint64_t wanted =
      options.low_speed_bytes * static_cast<std::uint64_t>(options.low_speed_time.count());
  if (bytes - limits.window_bytes >= wanted) {
    // Fast enough for a whole window: measure the next one from here.
    limits.window_start = now;
    limits.window_bytes = bytes;
  } else if (now - limits.window_start >= options.low_speed_time) {
    limits.broken = "less than " + std::to_string(options.low_speed_bytes) +
                    " bytes a second arrived for " +
                    std::to_string(options.low_speed_time.count()) + " s";
    return 1;
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const std::size_t length = size * count;
  if (sink.received + length > sink.cap) {
    sink.over_cap = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink.received += length;
  if (sink.text) {
    sink.text->append(data, length);
  } else if (!sink.file->write(data, static_cast<std::streamsize>(length))) {
    sink.write_failed = true;
    sink.write_errno = errno;
    return 0;
  }
  if (sink.on_chunk && *sink.on_chunk) {
    curl_off_t total = -1;
    ::curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*sink.on_chunk)(length, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total))
                                        : std::nullopt);
  }
  return length;
}

Status transfer(const std::string& url, Sink& sink, const HttpsOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(::curl_easy_init());
  if (!curl) return make_error("could not download " + url + ": libcurl did not start");
  CURL* c = curl.get();
  sink.curl = c;
  ::curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  ::curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  ::curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  ::curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  ::curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  ::curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  ::curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  Limits limits(options);
  ::curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  ::curl_easy_setopt(c, CURLOPT_XFERINFODATA, &limits);
  ::curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // A second line behind the callback's deadline, should libcurl not call it.
  ::curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.deadline.count() + 5));
  ::curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  ::curl_easy_setopt(c, CURLOPT_USERAGENT, "Tessaline-updater");
  ::curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  ::curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const std::string ca_file = path_text(options.ca_file_for_tests);
  if (!ca_file.empty()) ::curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());

  const CURLcode code = ::curl_easy_perform(c);
  if (code == CURLE_OK) return {};
  if (sink.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return make_error(url + " is larger than the limit of " + std::to_string(sink.cap) + " bytes");
  }
  if (sink.write_failed) return os_error("Could not write the download: ", sink.write_errno);
  if (limits.broken) return make_error("could not download " + url + ": " + *limits.broken);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    ::curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return make_error(url + " answered HTTP " + std::to_string(status));
  }
  return make_error("could not download " + url + ": " + ::curl_easy_strerror(code));
}

}  // namespace

Result<std::string> https_get(const std::string& url, std::uint64_t size_cap,
                              const HttpsOptions& options) {
  std::string body;
  Sink sink;
  sink.cap = size_cap;
  sink.text = &body;
  Status done = transfer(url, sink, options);
  if (!done) return done.take_error();
  return body;
}

Status https_download(const std::string& url, const std::filesystem::path& to,
                      std::uint64_t size_cap, const HttpsOptions& options,
                      const ChunkCallback& on_chunk) {
  std::ofstream file(to, std::ios::binary | std::ios::trunc);
  if (!file) return last_os_error("Could not write the download: ");
  Sink sink;
  sink.cap = size_cap;
  sink.file = &file;
  sink.on_chunk = &on_chunk;
  Status done = transfer(url, sink, options);
  if (!done) return done;
  file.close();
  if (!file) return last_os_error("Could not write the download: ");
  return {};
}

}  // namespace tessaline

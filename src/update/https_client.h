#pragma once

// HTTPS requests for the update service, on libcurl. Only https URLs are fetched, redirects
// included; the proxy variables the user has set (https_proxy, no_proxy) are honoured as libcurl
// reads them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace tessaline {

struct HttpsOptions {
  // How long connecting (name lookup and TLS handshake included) may take.
  std::chrono::seconds connect_timeout{30};
  // A transfer that brings fewer than `low_speed_bytes` a second, measured over `low_speed_time`,
  // fails: a server that sends a byte now and then never ends a download otherwise.
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // The whole request, connecting included, fails once it has taken this long.
  std::chrono::seconds deadline{120};
  // Tests only: the certificate authorities to trust instead of the system's. Empty in the
  // shipped configuration.
  std::filesystem::path ca_file_for_tests;
};

// Called for every chunk received: its length in bytes and, when the server sent one, the
// total length of the body.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// The body of `url`, at most `size_cap` bytes. Fails with "could not download <url>: " and
// libcurl's text ("Couldn't connect to server", "Timeout was reached", ...) or, past the limits
// of `options`, "less than <N> bytes a second arrived for <T> s" or "it took longer than <T> s";
// "<url> answered HTTP <code>", or "<url> is larger than the limit of <N> bytes". Callable from
// any thread.
Result<std::string> https_get(const std::string& url, std::uint64_t size_cap,
                              const HttpsOptions& options);

// Writes the body of `url` to the file `to` (created or truncated), at most `size_cap` bytes,
// calling `on_chunk` for each chunk. Fails as https_get does, or with "Could not write the
// download: " and the system's text. A failed download may leave a partial file behind; the
// caller removes it.
Status https_download(const std::string& url, const std::filesystem::path& to,
                      std::uint64_t size_cap, const HttpsOptions& options,
                      const ChunkCallback& on_chunk);

}  // namespace tessaline

#pragma once

// Tests only: what the update tests need to play the release side. Key pairs and signatures made
// with Debian's minisign, a certificate made with openssl, release archives made with tar, an
// HTTPS file server on loopback (tests/update/https_server.py), and snapshots of folders.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tessaline::testing {

// Runs a program and returns its standard output; fails the calling test (and returns "") when
// it does not exit with 0 within a minute.
std::string run_tool(const std::filesystem::path& program, const std::vector<std::string>& args);

// Standard base64 of bytes, and back ("" for text that is not base64).
std::string to_base64(std::string_view bytes);
std::string from_base64(std::string_view text);

struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_base64;  // the .pub file's base64 text: the form the build trusts
};

// A new minisign key pair without a password in `dir`, files named <name>.pub and <name>.key.
KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name);

enum class SignatureKind { kPrehashed, kLegacy };

// Signs `file` with minisign and returns the base64 text of the .minisig file (the manifest's
// form).
std::string sign(const std::filesystem::path& file, const KeyPair& key,
                 SignatureKind kind = SignatureKind::kPrehashed,
                 const std::string& trusted_comment = "release");

// A gzip-compressed tar archive of everything in `dir`, at `archive`.
void make_archive(const std::filesystem::path& dir, const std::filesystem::path& archive);

// A self-signed certificate for 127.0.0.1 in `dir`: cert.pem and key.pem.
struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
Certificate make_certificate(const std::filesystem::path& dir);

// The HTTPS server serving `root`; ends with the object.
class HttpsTestServer {
 public:
  HttpsTestServer(const Certificate& certificate, const std::filesystem::path& root);
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path_and_query` (which starts with "/").
  std::string url(std::string_view path_and_query) const;

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closed_port();

// Every entry under `dir`: relative path -> "dir", "link:<target>" or "file <mode>:<bytes>" (for
// more than 200 bytes their size and hash).
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::filesystem::path& dir);

// A program folder of the updating layout with one version: <root>/versions/<version>/ holding a
// launcher, a host module and a resource file (each with bytes of its own) and the version file,
// and <root>/current pointing at it.
void make_program_folder(const std::filesystem::path& root, const std::string& version);

// The folder of the source tree's tests/update (the HTTPS server script lives there).
std::filesystem::path test_scripts_dir();

}  // namespace tessaline::testing

/*
 * Builds what the update tests work on: signed archives, keys, certificates, program folders and a
 * local HTTPS server. Keys, signatures, archives and certificates come from the real command line
 * tools, started through run_tool. Most helpers report a problem as a test failure and then return
 * an empty or partial value, so a test goes on after the first error. An HttpsTestServer needs a
 * certificate from make_certificate and runs until its destructor ends it.
 */
#include "update/testing/release_fixture.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace tessaline::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to 60 seconds and returns what the tool wrote to standard output. The empty string
// stands for failure as well as for a tool that printed nothing, and the recorded test failure
// tells them apart.
std::string run_tool(const fs::path& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  options.stdin_mode = StreamMode::kNull;
  Result<CollectedRun> run = run_and_collect(options, 60s);
  if (!run) {
    ADD_FAILURE() << program << ": " << run.error();
    return "";
  }
  if (!run->status || !run->status->success()) {
    ADD_FAILURE() << program << " failed: " << run->err;
    return "";
  }
  return run->out;
}

std::string to_base64(std::string_view bytes) {
  // The length from libsodium includes the terminating NUL: 3 bytes need 4 characters and the NUL,
  // so 5 are allocated and 4 kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string from_base64(std::string_view text) {
  // Base64 text is longer than the bytes it stands for, so a buffer of the text's size is enough.
  // It is cut to the decoded length below.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Line breaks are skipped. With no end pointer given, libsodium fails unless the whole text was
  // consumed, so trailing characters that are not base64 give an empty result.
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), "\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "";
  }
  out.resize(length);
  return out;
}

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair pair{dir / (name + ".pub"), dir / (name + ".key"), ""};
  // -W makes a key without a password, so that signing later does not ask for one, and -f replaces
  // files from an earlier call with the same name.
  run_tool("minisign", {"-G", "-W", "-f", "-p", pair.public_file.string(), "-s",
                        pair.secret_file.string()});
  Result<std::string> text = read_file_bytes(pair.public_file);
  EXPECT_TRUE(text) << text.error();
  // Encodes the whole key file, including its comment line, and not only the key line inside it.
  if (text) pair.public_base64 = to_base64(*text);
  return pair;
}

std::string sign(const fs::path& file, const KeyPair& key, SignatureKind kind,
                 const std::string& trusted_comment) {
  // The suffix is added to the full name, so "a.tar.gz" gets "a.tar.gz.minisig" beside it.
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> args{"-S", "-s", key.secret_file.string(), "-m", file.string(),
                                "-x", signature.string(), "-t", trusted_comment};
  // Goes in right after "-S", ahead of the options that take values, so no option is separated
  // from its value.
  if (kind == SignatureKind::kLegacy) args.insert(args.begin() + 1, "-l");
  run_tool("minisign", args);
  Result<std::string> text = read_file_bytes(signature);
  EXPECT_TRUE(text) << text.error();
  return text ? to_base64(*text) : std::string();
}

void make_archive(const fs::path& dir, const fs::path& archive) {
  // Packing "." from inside the folder stores paths relative to it, so the name of the folder
  // itself does not appear in the archive.
  run_tool("tar", {"-czf", archive.string(), "-C", dir.string(), "."});
}

Certificate make_certificate(const fs::path& dir) {
  Certificate certificate{dir / "cert.pem", dir / "key.pem"};
  // The address is given as a subject alternative name because TLS clients check an IP address
  // there, and it has to match the host in url(). -nodes leaves the key unencrypted, so it can be
  // loaded without a password.
  run_tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1", "-keyout", certificate.key.string(), "-out",
                       certificate.cert.string()});
  return certificate;
}

fs::path test_scripts_dir() { return fs::path(TESSALINE_SOURCE_DIR) / "tests" / "update"; }

// Starts the script and waits for its first line, which names the port. A constructor cannot
// return an error, so a problem is recorded as a test failure.
HttpsTestServer::HttpsTestServer(const Certificate& certificate, const fs::path& root) {
  ProcessOptions options;
  options.program = "python3";
  options.args = {(test_scripts_dir() / "https_server.py").string(), certificate.cert.string(),
                  certificate.key.string(), root.string()};
  options.stdin_mode = StreamMode::kPipe;
  options.stdout_mode = StreamMode::kPipe;
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> started = Process::start(options);
  if (!started) {
    ADD_FAILURE() << "the HTTPS server did not start: " << started.error();
    // process_ stays empty here, and the destructor then has nothing to end.
    return;
  }
  process_ = std::make_unique<Process>(std::move(*started));
  OutputCapture captured;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (captured.text().find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // Each read waits 100 ms at most, so the limit of 20 seconds is checked again even while the
    // server stays silent.
    Result<bool> ended =
        process_->read_output(&captured, nullptr, std::chrono::steady_clock::now() + 100ms);
    if (!ended || *ended) break;
  }
  const std::string out = captured.text();
  // rfind from position 0 tests only the start of the text. For "port 45123" and a line break,
  // substr(5) leaves the number, and stoi stops at the line break.
  if (out.rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the HTTPS server did not say its port: " << out;
    return;
  }
  port_ = std::stoi(out.substr(5));
}

HttpsTestServer::~HttpsTestServer() {
  if (!process_) return;
  (void)process_->terminate();
  (void)process_->wait();
}

std::string HttpsTestServer::url(std::string_view path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

// Gives a port on which nothing listens, for tests of a refused connection. Binding to port 0
// makes the system choose a free one, getsockname reads it back, and closing the socket frees it.
// The result is 0 if either call fails.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Maps each path relative to `dir` to a text describing its type and content, so two states of a
// folder can be compared with ==. A folder that does not exist gives an empty snapshot.
Snapshot snapshot(const fs::path& dir) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().lexically_relative(dir).string();
    // Looks at the link itself. A status that follows links would describe the target, and a
    // changed `current` could go unnoticed.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[name] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      out[name] = "dir";
    } else {
      Result<std::string> bytes = read_file_bytes(it->path());
      std::string content = bytes ? *bytes : "<unreadable>";
      // Large files by size and hash, so that a failed comparison stays readable.
      if (content.size() > 200) {
        content = std::to_string(content.size()) + " bytes, hash " +
                  std::to_string(std::hash<std::string>()(content));
      }
      // The permissions are printed in decimal, so mode 0755 appears as "file 493:".
      out[name] = "file " + std::to_string(static_cast<int>(status.permissions())) + ":" + content;
    }
  }
  return out;
}

// A failed ASSERT_TRUE leaves only this function, and the calling test continues. One root takes
// one call, since creating `current` a second time throws.
void make_program_folder(const fs::path& root, const std::string& version) {
  const fs::path dir = root / "versions" / version;
  fs::create_directories(dir / "resources");
  ASSERT_TRUE(write_file(dir / "tessaline", "launcher of " + version + "\n"));
  fs::permissions(dir / "tessaline", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  ASSERT_TRUE(write_file(dir / "libtessaline_host.so", "module of " + version + "\n"));
  ASSERT_TRUE(write_file(dir / "resources" / "page.html", "<p>" + version + "</p>\n"));
  ASSERT_TRUE(write_file(dir / "version", version + "\n"));
  // The target is relative, in the form that linked_version accepts.
  fs::create_directory_symlink(fs::path("versions") / version, root / "current");
}

}  // namespace tessaline::testing

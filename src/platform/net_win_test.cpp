#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "platform/win_util_win.h"

namespace tessaline {
namespace {

// A listening loopback socket on a port the system picks.
class Listener {
 public:
  explicit Listener(int backlog = 4) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (socket_ != INVALID_SOCKET &&
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(socket_, backlog) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ::ntohs(address.sin_port);
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    close();
    ::WSACleanup();
  }
  void close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST(NetWinTest, ProbeAnswersForAListenerAndFailsAtOnceOnAClosedPort) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  EXPECT_TRUE(probe_loopback(listener.port(), std::chrono::milliseconds(300)));

  listener.close();
  // Without the fail-fast socket option Windows takes about two seconds to give up on a closed
  // loopback port; the probe must not.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_loopback(listener.port(), std::chrono::milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
}

// Connections the listener never accepts, opened until one is left pending or refused: its
// backlog is full from then on. Windows refuses further attempts; Wine, on Linux, drops them and
// retries for minutes. Either way the probe gives up by its limit.
TEST(NetWinTest, ProbeGivesUpOnAListenerWithAFullBacklog) {
  Listener listener(1);
  ASSERT_NE(listener.port(), 0);
  std::vector<SOCKET> clients;
  for (int i = 0; i < 64; ++i) {
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (client == INVALID_SOCKET) break;
    clients.push_back(client);
    u_long non_blocking = 1;
    ::ioctlsocket(client, FIONBIO, &non_blocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(listener.port());
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(client, &writable);
    timeval wait{0, 200 * 1000};
    if (::select(0, nullptr, &writable, nullptr, &wait) != 1) break;  // pending or refused
  }
  std::future<bool> probe = std::async(std::launch::async, [&] {
    return probe_loopback(listener.port(), std::chrono::milliseconds(300));
  });
  if (probe.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the probe still waits after 10 s";
    listener.close();  // refuses the next retry, which ends the probe
  }
  EXPECT_FALSE(probe.get());
  for (const SOCKET client : clients) ::closesocket(client);
}

// The owner of a listening socket, from the system's TCP table: this process for its own.
TEST(NetWinTest, PortListenerNamesThisProcessForItsOwnSocket) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  const std::optional<ListeningProcess> owner = port_listener(listener.port());
  if (!owner && win::running_under_wine()) {
    GTEST_SKIP() << "Wine's TCP table names no owner for a listening socket";
  }
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, static_cast<std::uint64_t>(::GetCurrentProcessId()));
  EXPECT_TRUE(is_same_or_descendant(owner->pid, ::GetCurrentProcessId()));
  EXPECT_FALSE(is_same_or_descendant(owner->pid, 0xFFFFFFF0u));
  listener.close();
  EXPECT_FALSE(port_listener(listener.port()).has_value());
}

}  // namespace
}  // namespace tessaline

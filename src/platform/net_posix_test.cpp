#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace tessaline {
namespace {

using std::chrono::milliseconds;

// A socket listening on 127.0.0.1 at a port the system picks.
int listen_on_loopback(std::uint16_t* port, int backlog = 4) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

TEST(NetPosixTest, ProbeSucceedsOnlyWhileSomethingListens) {
  std::uint16_t port = 0;
  const int listener = listen_on_loopback(&port);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(probe_loopback(port, milliseconds(300)));
  EXPECT_TRUE(probe_loopback(port, milliseconds(300)));  // each probe closes its connection again
  ::close(listener);
  EXPECT_FALSE(probe_loopback(port, milliseconds(300)));
}

// Connections that a listener never accepts, opened until one of them is left pending: its
// backlog is full from then on, and the system drops further attempts (and retries them for
// minutes) instead of refusing them.
std::vector<int> fill_backlog(std::uint16_t port) {
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    clients.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) continue;
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 200) == 0) break;  // still pending: the backlog is full
  }
  return clients;
}

TEST(NetPosixTest, ProbeGivesUpAtItsLimitOnAListenerWithAFullBacklog) {
  std::uint16_t port = 0;
  int listener = listen_on_loopback(&port, 0);
  ASSERT_GE(listener, 0);
  const std::vector<int> clients = fill_backlog(port);
  for (const milliseconds limit : {milliseconds(300), milliseconds(16)}) {
    SCOPED_TRACE(limit.count());
    // On a thread of its own, so that a probe that waits on the system's retries fails the test
    // rather than holding it for minutes.
    const auto before = std::chrono::steady_clock::now();
    std::future<bool> probe = std::async(std::launch::async, [&] { return probe_loopback(port, limit); });
    if (probe.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the probe still waits after 10 s";
      ::close(listener);  // refuses the next retry, which ends the probe
      listener = -1;
    }
    EXPECT_FALSE(probe.get());
    EXPECT_GE(std::chrono::steady_clock::now() - before, limit);
  }
  for (const int fd : clients) ::close(fd);
  if (listener >= 0) ::close(listener);
}

// The owner of a listening socket, named from /proc: this process for its own socket, another
// for a listener that is no process of ours (an orphan the shell left behind).
TEST(NetPosixTest, PortListenerNamesTheListeningProcess) {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(&port);
  ASSERT_GE(fd, 0);
  std::optional<ListeningProcess> owner = port_listener(port);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, static_cast<std::uint64_t>(::getpid()));
  EXPECT_TRUE(is_same_or_descendant(owner->pid, static_cast<std::uint64_t>(::getpid())));
  ::close(fd);
  EXPECT_FALSE(port_listener(port).has_value()) << "nothing listens any more";

  // A listener started through a shell that has ended: not a descendant of this process.
  char pid_file[] = "/tmp/tessaline-listener-XXXXXX";
  const int made = ::mkstemp(pid_file);
  ASSERT_GE(made, 0);
  ::close(made);
  const std::string command =
      "python3 -c \"import os, socket, sys, time\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
      "open(sys.argv[1], 'w').write('%d %d' % (os.getpid(), s.getsockname()[1]))\n"
      "time.sleep(30)\" " + std::string(pid_file) + " >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  long pid = 0;
  long other_port = 0;
  for (int i = 0; i < 300 && pid == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    if (FILE* in = std::fopen(pid_file, "r")) {
      if (std::fscanf(in, "%ld %ld", &pid, &other_port) != 2) pid = 0;
      std::fclose(in);
    }
  }
  ::unlink(pid_file);
  ASSERT_GT(pid, 0);
  owner = port_listener(static_cast<std::uint16_t>(other_port));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, static_cast<std::uint64_t>(pid));
  EXPECT_EQ(owner->name, "python3");
  EXPECT_FALSE(is_same_or_descendant(owner->pid, static_cast<std::uint64_t>(::getpid())));
}

}  // namespace
}  // namespace tessaline

#include "common/httpx/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::httpx {
namespace {

// A connected pair of loopback TCP sockets.
struct TcpPair {
  int server = -1;
  int client = -1;
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
};

// Sending a file to a peer that has gone fails with an error; it does not
// raise SIGPIPE, whose default action would end a program that serves
// files without ignoring the signal (this test program does not).
TEST(Conn, SendFileToAGonePeerIsAnErrorNotASignal) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs the default action";
  TcpPair pair;
  ASSERT_GE(pair.server, 0);
  linger hard{1, 0};  // close with a reset
  ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ::close(pair.client);

  FILE* file = ::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string block(1 << 16, 'x');
  ASSERT_EQ(::fwrite(block.data(), 1, block.size(), file), block.size());
  ::fflush(file);

  auto conn = NewSocketConn(pair.server);
  // The first write takes the reset; sends after it meet a closed pipe.
  (void)conn->Write("x");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(conn->SendFile("", ::fileno(file), 0, static_cast<int64_t>(block.size())));
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
  ::fclose(file);
}

}  // namespace
}  // namespace quillon::httpx

#include "common/httpx/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/base/temp_dir.h"
#include "common/httpx/client.h"
#include "common/httpx/server.h"
#include "common/httpx/test_support.h"
#include "common/httpx/tls_testing.h"

namespace quillon::httpx {
namespace {

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {NewSocketConn(fds[0]), NewSocketConn(fds[1])};
}

std::shared_ptr<const TLSServerConfig> ServerConfig(const testing::TestCA& ca, const std::string& host) {
  auto cfg = NewTLSServerConfig(ca.Issue({host}, {"127.0.0.1"}));
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
  return *cfg;
}

std::string WriteFile(const quillon::testing::TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A real client (libcurl) over a real socket: the server read the first
// bytes of the client's hello itself before handing the connection to TLS,
// as a proxy does after a CONNECT, and the frame serves requests inside.
TEST(TLSConn, ServesRequestsInsideWithBytesReadAhead) {
  testing::TestCA ca;
  auto cfg = ServerConfig(ca, "localhost");
  testing::LoopbackListener listener;
  int port = listener.port();

  auto router = std::make_shared<Router>();
  router->GET("/*path",
              [](Request& req, ResponseWriter& w) { WriteText(w, 200, "inside " + std::string(req.Path())); });
  Server server(router);
  size_t read_ahead = 0;
  std::thread serving([&] {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    auto conn = NewSocketConn(fd);
    char first[64];
    auto n = conn->Read(first, sizeof(first));  // part of the client hello
    ASSERT_TRUE(n.has_value());
    read_ahead = *n;
    auto tls = NewTLSServerConn(std::move(conn), std::string(first, *n), cfg);
    ASSERT_TRUE(tls->Handshake().has_value());
    EXPECT_EQ(tls->ServerName(), "localhost");
    server.ServeConn(std::move(tls));
  });

  quillon::testing::TempDir dir;
  ClientOptions opt;
  opt.ca_file = WriteFile(dir, "ca.pem", ca.CertPEM());
  opt.use_environment_proxy = false;
  Client client(opt);
  ClientRequest req;
  req.url = "https://localhost:" + std::to_string(port) + "/a/b";
  for (int i = 0; i < 3; ++i) {  // one kept-alive connection, three requests
    auto resp = client.Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "inside /a/b");
  }
  server.Close();
  serving.join();
  EXPECT_GT(read_ahead, 0u);
}

// A tunnel copies both ways at once: one thread writes a large stream
// while another reads the peer's, over the same TLS connection.
TEST(TLSConn, ReadsAndWritesOnTwoThreadsAtOnce) {
  testing::TestCA ca;
  auto scfg = ServerConfig(ca, "peer.test");
  quillon::testing::TempDir dir;
  auto ccfg = NewTLSClientConfig(WriteFile(dir, "ca.pem", ca.CertPEM()));
  ASSERT_TRUE(ccfg.has_value()) << ccfg.error().Message();
  auto [a, b] = SocketPair();
  auto server = NewTLSServerConn(std::move(a), "", scfg);
  auto client = NewTLSClientConn(std::move(b), "peer.test", *ccfg);
  std::thread hs([&] { EXPECT_TRUE(server->Handshake().has_value()); });
  ASSERT_TRUE(client->Handshake().has_value());
  hs.join();

  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  auto read_all = [](Conn& c, size_t n) {
    std::string out;
    char buf[8192];
    while (out.size() < n) {
      auto got = c.Read(buf, sizeof(buf));
      if (!got || *got == 0) break;
      out.append(buf, *got);
    }
    return out;
  };
  std::string server_got, client_got;
  std::thread server_writer([&] { EXPECT_TRUE(server->Write(big).has_value()); });
  std::thread server_reader([&] { server_got = read_all(*server, big.size()); });
  std::thread client_writer([&] { EXPECT_TRUE(client->Write(big).has_value()); });
  client_got = read_all(*client, big.size());
  server_writer.join();
  server_reader.join();
  client_writer.join();
  EXPECT_TRUE(server_got == big);
  EXPECT_TRUE(client_got == big);

  // Shutdown from another thread wakes a blocked reader.
  std::thread blocked([&] { EXPECT_FALSE(server->Read(big.data(), 16).value_or(1) > 0); });
  server->Shutdown();
  blocked.join();
}

TEST(TLSConn, HandshakeFailsForAClientThatDoesNotTrustTheCertificate) {
  testing::TestCA ca, other("Other CA");
  auto scfg = ServerConfig(ca, "peer.test");
  quillon::testing::TempDir dir;
  auto ccfg = NewTLSClientConfig(WriteFile(dir, "other.pem", other.CertPEM()));
  ASSERT_TRUE(ccfg.has_value());
  auto [a, b] = SocketPair();
  auto server = NewTLSServerConn(std::move(a), "", scfg);
  auto client = NewTLSClientConn(std::move(b), "peer.test", *ccfg);
  std::thread hs([&] { EXPECT_FALSE(server->Handshake().has_value()); });
  auto st = client->Handshake();
  client->Close();
  hs.join();
  EXPECT_FALSE(st.has_value());
}

TEST(TLSConn, ConfigRefusesAKeyThatDoesNotMatch) {
  testing::TestCA ca;
  auto one = ca.Issue({"a.test"});
  auto two = ca.Issue({"b.test"});
  EXPECT_FALSE(NewTLSServerConfig({one.chain_pem, two.key_pem}).has_value());
  EXPECT_FALSE(NewTLSServerConfig({"not pem", one.key_pem}).has_value());
}

}  // namespace
}  // namespace quillon::httpx

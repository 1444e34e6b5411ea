/*
 * Exercises the HTTP client end to end against real loopback servers. Origin builds a router whose
 * handlers echo what they received, redirect, stall or stream, so a test can judge the client by
 * the answer's body. The ClientTest fixture holds one such server, and the tests build clients
 * with different options and send requests to its paths. The cases cover methods and headers,
 * redirects, time limits and cancellation, body limits and streaming, proxies, allowed schemes and
 * error texts. Where the outcome depends on what reaches a socket, a separate Listener or second
 * server observes it.
 */
#include "common/httpx/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/netx/escape.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "common/httpx/server.h"
#include "common/httpx/test_support.h"

namespace quillon::httpx {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// The handlers report through the response body, because the tests see only the client's side of
// the exchange. A test that needs state shared with a handler builds its own Router instead of
// adding to this one.
std::shared_ptr<Router> Origin() {
  auto r = std::make_shared<Router>();
  r->Any("/hdr/:name", [](Request& req, ResponseWriter& w) {
    std::string name(req.Param("name"));
    WriteText(w, 200, req.Header().Has(name) ? std::string(req.Header().Get(name)) : "<none>");
  });
  r->GET("/redirect/:n", [](Request& req, ResponseWriter& w) {
    // Counts down to a fixed end: /redirect/3 leads to 2, 1 and then 0, so a chain numbered n
    // takes exactly n redirects before the 200.
    int n = std::stoi(std::string(req.Param("n")));
    if (n == 0) return WriteText(w, 200, "end");
    w.Header().Set("Location", "/redirect/" + std::to_string(n - 1));
    w.WriteHeader(302);
  });
  // Shows both the method and the body that arrived, which is how the redirect tests tell a
  // rewritten request from a repeated one.
  r->Any("/method", [](Request& req, ResponseWriter& w) {
    WriteText(w, 200, std::string(req.Method()) + " " + std::string(req.Body()));
  });
  r->POST("/see-other", [](Request&, ResponseWriter& w) {
    w.Header().Set("Location", "/method");
    w.WriteHeader(303);
  });
  r->POST("/temporary", [](Request&, ResponseWriter& w) {
    w.Header().Set("Location", "/method");
    w.WriteHeader(307);
  });
  // Redirects to whatever the url parameter holds, so callers must pass the target through
  // QueryEscape to keep its own separators out of this query.
  r->GET("/to", [](Request& req, ResponseWriter& w) {
    w.Header().Set("Location", std::string(req.Query("url")));
    w.WriteHeader(302);
  });
  // Stalls far longer than the limits the tests set, so a request here ends early only through a
  // time-out or cancellation.
  r->GET("/slow", [](Request& req, ResponseWriter& w) {
    req.Context()->WaitFor(20s);
    WriteText(w, 200, "late");
  });
  r->GET("/big", [](Request&, ResponseWriter& w) { WriteText(w, 200, std::string(100000, 'b')); });
  // Flushes after each write with no length declared, so the answer goes out chunked;
  // BodyLimitAndStreaming checks for that header.
  r->GET("/pieces", [](Request&, ResponseWriter& w) {
    for (const char* p : {"one,", "two,", "three"}) {
      (void)w.Write(p);
      (void)w.Flush();
    }
  });
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so every test gets its own server and no
  // state carries over.
  TestServer server_{Origin()};
  std::string url(std::string_view path) { return server_.url(path); }
  // The same server under another host name, for cross-host redirects.
  std::string other_host_url(std::string_view path) {
    return "http://localhost:" + server_.addr().substr(server_.addr().rfind(':') + 1) + std::string(path);
  }
};

TEST_F(ClientTest, HeadersGetHeadAndPost) {
  Client client;
  ClientRequest req;
  req.url = url("/hdr/X-Custom");
  req.headers.Set("X-Custom", "yes");
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "yes");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->headers.Get("content-type"), "text/plain; charset=utf-8");

  // The client adds no Accept header of its own.
  EXPECT_EQ(client.Get(nullptr, url("/hdr/Accept"))->body, "<none>");

  auto head = client.Head(nullptr, url("/big"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);  // /big is registered for GET only

  auto post = client.Post(nullptr, url("/method"), "text/plain", "payload");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "POST payload");
}

TEST_F(ClientTest, RedirectLimits) {
  struct Case {
    // The pairs sit on either side of the limit: a chain equal to max must succeed, and one longer
    // must fail.
    int max;
    int chain;
    std::string want_error;  // empty: success
  } cases[] = {
      {10, 10, ""},
      {10, 11, "stopped after 10 redirects"},
      {5, 5, ""},
      {5, 6, "stopped after 5 redirects"},
  };
  for (const auto& c : cases) {
    ClientOptions opt;
    opt.max_redirects = c.max;
    Client client(opt);
    auto resp = client.Get(nullptr, url("/redirect/" + std::to_string(c.chain)));
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body, "end");
      // The response carries the URL that finally answered, not the one requested.
      EXPECT_EQ(resp->url, url("/redirect/0"));
    } else {
      ASSERT_FALSE(resp);
      // The error names the target that was not fetched. With a limit of 10 and a chain of 11, ten
      // redirects lead to /redirect/1, whose answer points to /redirect/0, and 11 - 10 - 1 = 0.
      std::string at = url("/redirect/" + std::to_string(c.chain - c.max - 1));
      EXPECT_EQ(resp.error().Message(), "Get \"" + at + "\": " + c.want_error);
    }
  }
  ClientOptions none;
  // A negative limit differs from running out of redirects: the 302 comes back as a success, with
  // its Location still relative as the server sent it.
  none.max_redirects = -1;
  auto raw = Client(none).Get(nullptr, url("/redirect/3"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->headers.Get("Location"), "/redirect/2");
}

TEST_F(ClientTest, RedirectsChangeMethodsAsHttpSays) {
  Client client;
  auto see_other = client.Post(nullptr, url("/see-other"), "text/plain", "body");
  ASSERT_TRUE(see_other);
  // A 303 turns the POST into a GET without a body, so nothing follows the space. The 307 below
  // must repeat both method and body.
  EXPECT_EQ(see_other->body, "GET ");
  auto temporary = client.Post(nullptr, url("/temporary"), "text/plain", "body");
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary->body, "POST body");
}

TEST_F(ClientTest, CrossHostRedirectsDropCredentialsAndMeetThePolicy) {
  ClientOptions opt;
  // The policy changes User-Agent only when the host changes. Authorization is left alone here, so
  // its absence at the target shows the client's own rule at work.
  opt.redirect_policy = [](RedirectStep& step) {
    if (netx::URL::Parse(step.from)->Hostname() != netx::URL::Parse(step.to)->Hostname()) {
      step.headers.Set("User-Agent", "plain-client");
    }
    return base::Ok();
  };
  Client client(opt);
  // The target echoes a single header per request, so the same cross-host redirect runs once for
  // each header to be checked.
  for (const char* header : {"Authorization", "User-Agent"}) {
    ClientRequest req;
    req.url = url("/to?url=" + netx::QueryEscape(other_host_url(std::string("/hdr/") + header)));
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("User-Agent", "Browser/1.0");
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, header == std::string("Authorization") ? "<none>" : "plain-client");
  }
  // Within one host every header goes along.
  ClientRequest same;
  same.url = url("/to?url=" + netx::QueryEscape(url("/hdr/Authorization")));
  same.headers.Set("Authorization", "Bearer secret");
  EXPECT_EQ(client.Do(same)->body, "Bearer secret");
}

TEST_F(ClientTest, TimeoutsAndCancellation) {
  ClientOptions opt;
  opt.timeout = 300ms;
  auto timed_out = Client(opt).Get(nullptr, url("/slow"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrDeadlineExceeded())) << timed_out.error().Message();
  EXPECT_TRUE(timed_out.error().Message().starts_with("Get \"" + url("/slow") + "\": "));

  // Canceled while the origin holds the request, not before it arrives.
  auto waiting = std::make_shared<Router>();
  // Neither a promise nor a once_flag can be copied, so the handler holds them through shared
  // pointers.
  auto entered = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  waiting->GET("/slow", [entered, once](Request& req, ResponseWriter& w) {
    // Setting a promise twice throws, so call_once keeps the handler harmless should the request
    // arrive more than once.
    std::call_once(*once, [&] { entered->set_value(); });
    req.Context()->WaitFor(20s);
    WriteText(w, 200, "late");
  });
  TestServer holding(waiting);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels once the handler has signalled arrival. The bounded wait lets the thread finish even
  // if the request never gets there.
  std::thread canceller([cancel = cancel, arrived = entered->get_future()] {
    (void)arrived.wait_for(60s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto canceled = Client().Get(ctx, holding.url("/slow"));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled()));
  // The handler would hold the request for 20 seconds, so finishing under 10 shows that the
  // cancellation ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // This client has no time-out of its own, so the deadline can come only from the context.
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 200ms);
  auto deadline = Client().Get(dctx, url("/slow"));
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(base::Is(deadline.error(), base::ErrDeadlineExceeded()));
  dcancel();
}

TEST_F(ClientTest, BodyLimitAndStreaming) {
  Client client;
  ClientRequest req;
  req.url = url("/big");
  // The body is 100000 bytes, so the limit cuts it. That counts as success with truncated set, not
  // as an error.
  auto limited = client.Do(req, 1000);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->body.size(), 1000u);
  EXPECT_TRUE(limited->truncated);

  req.url = url("/pieces");
  int heads = 0;
  std::string body;
  auto streamed = client.Stream(
      req,
      [&](const ClientResponse& r) {
        ++heads;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.Get("Transfer-Encoding"), "chunked");
        return base::Ok();
      },
      [&](std::string_view piece) {
        // Pieces are joined before comparing, since their boundaries need not match the server's
        // writes.
        body.append(piece);
        return base::Ok();
      });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body, "one,two,three");

  auto stopped = client.Stream(
      req, [](const ClientResponse&) { return base::Ok(); },
      [](std::string_view) -> base::Status { return base::Fail("client gone"); });
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Message().find("client gone"), std::string::npos);
}

TEST_F(ClientTest, StreamedUploads) {
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = url("/method");
  int calls = 0;
  // Hands out "stream", then "ed", then an empty part whose size 0 ends the body. The index stays
  // at 2, so further calls also report the end. No body_length is set, so the upload is chunked.
  req.body_reader = [&](char* buf, size_t n) -> base::Result<size_t> {
    static const std::string parts[] = {"stream", "ed", ""};
    const std::string& p = parts[std::min(calls++, 2)];
    std::memcpy(buf, p.data(), std::min(n, p.size()));
    return p.size();
  };
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "POST streamed");
}

TEST_F(ClientTest, ProxySettings) {
  // A proxy address where nothing listens.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ClientOptions direct;
  direct.use_environment_proxy = false;
  auto ok = Client(direct).Get(nullptr, url("/hdr/X"));
  auto via_env = Client().Get(nullptr, url("/hdr/X"));
  ::unsetenv("http_proxy");
  // Both requests ran while the variable was set, and it is removed before any assertion can leave
  // the test, so later tests don't inherit the dead proxy.
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(via_env);
}

// A loopback port that records whether anything connected to it.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that Connected can ask for a waiting connection without hanging when there
    // is none.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Takes one waiting connection off the queue per call, so a true answer uses up the evidence.
  bool Connected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ClientTest, OnlyHttpAndHttpsLeaveTheClient) {
  Listener raw;
  std::string port = std::to_string(raw.port());
  char path[] = "/tmp/quillon-client-XXXXXX";
  // The file really exists and has content, so a file URL fails because of its scheme and not
  // because the path is missing.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "secret", 6), 6);
  ::close(fd);
  std::string file_url = std::string("file://") + path;
  std::string gopher_url = "gopher://127.0.0.1:" + port + "/_SET%20x%201";
  Client client;
  for (const std::string& target :
       {file_url, gopher_url, "FILE://" + std::string(path), "dict://127.0.0.1:" + port + "/x",
        "ftp://127.0.0.1:" + port + "/x", "telnet://127.0.0.1:" + port,
        // The same through a redirect of an ordinary http answer.
        url("/to?url=" + netx::QueryEscape(file_url)), url("/to?url=" + netx::QueryEscape(gopher_url))}) {
    auto resp = client.Get(nullptr, target);
    ASSERT_FALSE(resp) << target;
    EXPECT_TRUE(base::Is(resp.error(), ErrUnsupportedScheme())) << target << ": " << resp.error().Message();
  }
  // One check covers the whole loop, because a connection made by any target would still be
  // waiting in the listen queue.
  EXPECT_FALSE(raw.Connected());
  ::unlink(path);
  // A host without a scheme is still guessed as http by libcurl, never as
  // another protocol.
  auto guessed = client.Get(nullptr, "ftp.invalid.localhost:" + port + "/x");
  ASSERT_FALSE(guessed);
  EXPECT_FALSE(raw.Connected());
  // The same client still follows an ordinary redirect after all those refusals.
  EXPECT_TRUE(client.Get(nullptr, url("/redirect/1")));
}

TEST(Client, ConnectionErrorsNameTheRequest) {
  // The failure text starts with the method and URL, and a refused connection must not be mistaken
  // for a cancellation.
  auto resp = Client().Get(nullptr, "http://127.0.0.1:1/x");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with("Get \"http://127.0.0.1:1/x\": ")) << resp.error().Message();
  EXPECT_FALSE(base::Is(resp.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace quillon::httpx

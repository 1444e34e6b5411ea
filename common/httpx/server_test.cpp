/*
 * Runs the HTTP server against raw socket clients and checks the answers and the connection states
 * they see. A typical test fills a Router, starts a server on it, sends literal request text and
 * compares the parsed answers. Handlers run on connection threads, so whatever they capture by
 * reference is declared before the server and outlives it. The two shutdown tests run Serve on a
 * thread of their own because they need its result or its end, and the last test hands the server
 * one end of a socket pair without listening at all.
 */
#include "common/httpx/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/httpx/middleware.h"
#include "common/httpx/test_support.h"

namespace quillon::httpx {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::RawClient;
using testing::TestServer;

// Lines written by a sink, safe across connection threads.
struct Lines {
  // Guards lines, which connection threads append to while the test thread reads.
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink holds a pointer to this object, so a test declares its Lines before the server that
  // writes to it. Locals are destroyed in reverse order, so the server goes first.
  LineSink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  // Returns a copy, so the checks run without the lock and a late line cannot move the strings
  // under them.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Follows one connection through two pipelined requests, a third that ends it, and then the
// different default of HTTP/1.0.
TEST(Server, KeepAlivePipeliningAndClose) {
  auto r = std::make_shared<Router>();
  r->GET("/echo/:v", [](Request& req, ResponseWriter& w) { WriteText(w, 200, req.Param("v")); });
  TestServer s(r);

  RawClient c(s.addr());
  // Both requests go out in one write, so bytes of the second may already be read while the first
  // is served. The server must keep them and answer in order.
  c.Send("GET /echo/one HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/two HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.Read();
  auto b = c.Read();
  EXPECT_EQ(a.body, "one");
  EXPECT_EQ(b.body, "two");
  EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(a.headers["date"].empty());

  c.Send("GET /echo/three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = c.Read();
  EXPECT_EQ(last.body, "three");
  EXPECT_EQ(last.headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed());

  // HTTP/1.0 keeps the connection only when asked to.
  RawClient old(s.addr());
  old.Send("GET /echo/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(old.Read().headers["connection"], "keep-alive");
  // Without a Connection header an HTTP/1.0 request means close, although the request before it on
  // this connection asked for keep-alive.
  old.Send("GET /echo/b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().body, "b");
  EXPECT_TRUE(old.WaitClosed());
}

TEST(Server, UnknownPathsAndMethodsGetThePlainNotFound) {
  auto r = std::make_shared<Router>();
  r->GET("/healthy", [](Request&, ResponseWriter& w) { WriteText(w, 200, "ok"); });
  TestServer s(r);
  // The three cases are an unknown path, a known path with the wrong method, and HEAD on a route
  // registered for GET. The last two show that a wrong method gives 404 rather than 405, and that
  // GET does not imply HEAD.
  for (const char* req : {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", "POST /healthy HTTP/1.1\r\nHost: x\r\n\r\n",
                          "HEAD /healthy HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawClient c(s.addr());
    c.Send(req);
    bool head = std::string_view(req).starts_with("HEAD");
    // Read has to know that this answers HEAD, because such an answer has no body even when its
    // head gives a length.
    auto resp = c.Read(20s, head);
    EXPECT_EQ(resp.status, 404) << req;
    if (!head) {
      EXPECT_EQ(resp.body, "404 page not found");
    }
  }
}

TEST(Server, PathsAreDecodedBeforeRouting) {
  auto r = std::make_shared<Router>();
  r->GET("/stream/*filepath", [](Request& req, ResponseWriter& w) {
    WriteText(w, 200, std::string(req.Param("filepath")) + "|" + std::string(req.Query("q")));
  });
  TestServer s(r);
  // %20 becomes a space and %C3%BC the two UTF-8 bytes of one letter. In the query, + also becomes
  // a space and %26 an ampersand, which does not split the value because decoding comes after
  // splitting. The catch-all parameter keeps its leading slash.
  auto resp = Exchange(s.addr(), "GET /stream/my%20dir/f%C3%BC.mp4?q=a+b%26 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(resp.body, "/my dir/f\xc3\xbc.mp4|a b&");
}

TEST(Server, MiddlewareOrderGroupsAndNoRoute) {
  auto r = std::make_shared<Router>();
  auto trace = std::make_shared<std::string>();
  // Builds a middleware that writes "name>" before the rest of the chain and "<name" after it, so
  // the trace shows the nesting as well as the order.
  auto mark = [trace](std::string name) {
    return [trace, name](Request&, ResponseWriter&, Next& next) {
      *trace += name + ">";
      next();
      *trace += "<" + name;
    };
  };
  r->Use(mark("global"));
  auto& api = r->Group("/api");
  api.Use(mark("api"));
  api.Use([](Request& req, ResponseWriter& w, Next& next) {
    // Returning without calling next() ends the chain here. The middlewares outside this one still
    // run their second half, hence "global>api><api<global" with no "handler" in the middle.
    if (req.Header().Get("X-Stop") == "1") {
      WriteText(w, 403, "stopped");
      return;
    }
    next();
  });
  api.GET("/x", [trace](Request&, ResponseWriter& w) {
    *trace += "handler";
    WriteText(w, 200, "x");
  });
  TestServer s(r);

  EXPECT_EQ(Exchange(s.addr(), "GET /api/x HTTP/1.1\r\nHost: h\r\n\r\n").body, "x");
  EXPECT_EQ(*trace, "global>api>handler<api<global");

  trace->clear();
  EXPECT_EQ(Exchange(s.addr(), "GET /api/x HTTP/1.1\r\nHost: h\r\nX-Stop: 1\r\n\r\n").status, 403);
  EXPECT_EQ(*trace, "global>api><api<global");

  // Unmatched requests pass the router's own middleware, not a group's.
  trace->clear();
  // The path lies under /api but matches no route, so the group's "api" mark must not show up in
  // the trace.
  EXPECT_EQ(Exchange(s.addr(), "GET /api/none HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
  EXPECT_EQ(*trace, "global><global");
}

TEST(Server, CrashRecoveryAnswers500AndKeepsServing) {
  Lines reports, access;
  auto r = std::make_shared<Router>();
  // AccessLog is registered before Recovery and so wraps it. By the time control returns to the
  // log, the exception has become a 500, which is the status it records.
  r->Use(AccessLog(access.sink()));
  r->Use(Recovery(reports.sink()));
  r->GET("/boom", [](Request&, ResponseWriter& w) {
    // Neither this header nor the written text has been flushed when the handler throws, so the
    // answer can still be replaced by an empty 500.
    w.Header().Set("X-Half", "done");
    (void)w.Write("partial");
    throw std::runtime_error("handler exploded");
  });
  // An int is not a std::exception, so recovery must also catch other types. The report is then
  // expected to contain the type's name.
  r->GET("/int", [](Request&, ResponseWriter&) { throw 42; });
  r->GET("/ok", [](Request&, ResponseWriter& w) { WriteText(w, 200, "fine"); });
  TestServer s(r);

  RawClient c(s.addr());
  c.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  auto resp = c.Read();
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.headers.count("x-half"), 0u);  // what the handler set before failing is dropped
  c.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "fine");  // same connection still served

  EXPECT_EQ(Exchange(s.addr(), "GET /int HTTP/1.1\r\nHost: h\r\n\r\n").status, 500);

  auto lines = reports.get();
  // Two of the three requests threw, so there are two reports, but the access log below holds
  // three lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("std::runtime_error: handler exploded"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("stack at recovery"), std::string::npos);
  EXPECT_NE(lines[1].find("int"), std::string::npos);
  auto log = access.get();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("| 500 |"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("| 127.0.0.1 | GET \"/boom\""), std::string::npos) << log[0];
}

TEST(AccessLog, LatencyTextAndLineLayout) {
  struct Case {
    std::chrono::nanoseconds took;
    const char* want;
  } cases[] = {
      {0ns, "0ns"},        {999ns, "999ns"},         {1us, "1µs"},     {35100ns, "35.1µs"}, {123456ns, "123µs"},
      {1204us, "1.204ms"}, {123456789ns, "123.5ms"}, {2500ms, "2.5s"}, {61s, "61s"},
  };
  // The cases sit around the unit changes: 999ns stays in nanoseconds and 1us moves up. Fractions
  // are rounded, so 123456789ns gives 123.5ms, and trailing zeros are dropped, so 2500ms gives
  // 2.5s. Seconds are the largest unit, as 61s shows.
  for (const Case& c : cases) EXPECT_EQ(FormatLatency(c.took), c.want) << c.took.count();

  Lines access;
  auto r = std::make_shared<Router>();
  r->Use(AccessLog(access.sink()));
  r->GET("/ok", [](Request&, ResponseWriter& w) { WriteText(w, 200, "fine"); });
  TestServer s(r);
  EXPECT_EQ(Exchange(s.addr(), "GET /ok?x=1 HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  auto log = access.get();
  ASSERT_EQ(log.size(), 1u);
  // "[HTTP] <stamp> | 200 | <latency right-aligned in 10 bytes> | 127.0.0.1 | GET "/ok?x=1""
  const std::string& line = log[0];
  size_t status = line.find(" | 200 | ");
  ASSERT_NE(status, std::string::npos) << line;
  // 9 is the length of " | 200 | ", so took_at is the first byte of the latency field, including
  // its padding.
  size_t took_at = status + 9;
  size_t took_end = line.find(" | ", took_at);
  ASSERT_NE(took_end, std::string::npos) << line;
  // The field is at least 10 bytes wide, and the next check wants no space at its end. Together
  // they mean padding on the left.
  EXPECT_GE(took_end - took_at, 10u) << line;
  EXPECT_NE(line[took_end - 1], ' ') << line;
  EXPECT_EQ(line.substr(took_end), " | 127.0.0.1 | GET \"/ok?x=1\"") << line;
}

TEST(Server, ThrowPastEveryMiddlewareStillAnswers500) {
  Lines errors;
  auto r = std::make_shared<Router>();
  r->GET("/boom", [](Request&, ResponseWriter&) { throw std::logic_error("no recovery here"); });
  r->GET("/ok", [](Request&, ResponseWriter& w) { WriteText(w, 200, "fine"); });
  ServerOptions opt;
  opt.error_log = errors.sink();
  TestServer s(r, opt);
  RawClient c(s.addr());
  c.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().status, 500);
  // Unlike a failure caught by Recovery, one that reaches the server itself costs the connection.
  // The next request therefore uses a new one, which shows that the server survived.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(Exchange(s.addr(), "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n").body, "fine");
  ASSERT_EQ(errors.get().size(), 1u);
  EXPECT_NE(errors.get()[0].find("no recovery here"), std::string::npos);
}

TEST(Server, FlushStreamsPiecesBeforeTheHandlerEnds) {
  auto r = std::make_shared<Router>();
  auto release = std::make_shared<std::promise<void>>();
  // The future is shared because a std::future cannot be copied along with the lambda. The wait
  // below has a limit, so a failed test does not leave the handler stuck for good.
  r->GET("/events", [released = release->get_future().share()](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write(": connected\n\n");
    (void)w.Flush();
    (void)released.wait_for(60s);
    (void)w.Write("event: done\ndata: {}\n\n");
    (void)w.Flush();
  });
  TestServer s(r);

  RawClient c(s.addr());
  c.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  // The head and the first chunk arrive while the handler still waits.
  std::string seen;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + 20s;
  // One recv may return any part of the stream, so the pieces are collected until the expected
  // text is complete.
  while (seen.find(": connected\n\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(c.fd(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos) << seen;
  // The chunk size is hexadecimal: ": connected" and two newlines make 13 bytes, written as d.
  EXPECT_NE(seen.find("d\r\n: connected\n\n\r\n"), std::string::npos) << seen;
  // The handler is released only after its first chunk was looked for, so that chunk cannot owe
  // its arrival to the handler's end.
  release->set_value();
  until = std::chrono::steady_clock::now() + 20s;
  // The closing chunk is searched for after "done". While "done" has not arrived, the inner find
  // gives npos, the outer search from there fails too, and the loop goes on.
  while (seen.find("0\r\n\r\n", seen.find("done")) == std::string::npos && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(c.fd(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("event: done"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("0\r\n\r\n"));
}

// HTTP/1.0 has no chunked coding, and after the flush the full length is still unknown. The end of
// the connection is then the one mark for the end of the body.
TEST(Server, StreamingToHttp10EndsWithTheConnection) {
  auto r = std::make_shared<Router>();
  r->GET("/s", [](Request&, ResponseWriter& w) {
    (void)w.Write("a");
    (void)w.Flush();
    (void)w.Write("b");
  });
  TestServer s(r);
  auto resp = Exchange(s.addr(), "GET /s HTTP/1.0\r\n\r\n");
  EXPECT_EQ(resp.body, "ab");
  EXPECT_EQ(resp.headers["connection"], "close");
  EXPECT_EQ(resp.headers.count("content-length"), 0u);
}

TEST(Server, HeadAnswersCarryTheLengthButNoBody) {
  auto r = std::make_shared<Router>();
  // This handler states a length without writing anything, and the server must pass 1234 on rather
  // than replace it with 0.
  r->HEAD("/f", [](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Length", "1234");
    w.WriteHeader(200);
  });
  // Here the handler writes a body for HEAD. The server counts its 5 bytes for Content-Length but
  // must not send them.
  r->Handle("HEAD", "/g", [](Request&, ResponseWriter& w) { (void)w.Write("hello"); });
  TestServer s(r);
  RawClient c(s.addr());
  // The requests are pipelined so that a wrongly sent body would land in front of the next head
  // and spoil its parsing.
  c.Send("HEAD /f HTTP/1.1\r\nHost: h\r\n\r\nHEAD /g HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read(20s, true).headers["content-length"], "1234");
  auto g = c.Read(20s, true);
  EXPECT_EQ(g.headers["content-length"], "5");
  // Nothing else follows on the connection.
  c.Send("HEAD /f HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read(20s, true).status, 200);
}

TEST(Server, HijackHandsOverTheSocketAndTheBytesReadAhead) {
  auto r = std::make_shared<Router>();
  r->NoRoute([](Request& req, ResponseWriter& w) {
    if (req.Method() != "CONNECT") {
      WriteText(w, 400, "Bad Request");
      return;
    }
    // After a successful Hijack the handler owns the connection, and the server neither answers on
    // it nor tracks it.
    auto taken = w.Hijack();
    ASSERT_TRUE(taken);
    std::string host(req.Host());
    // The handler returns while the tunnel lives on, so the thread takes the connection by move
    // and a copy of the host instead of views into the request.
    std::thread([t = std::move(*taken), host]() mutable {
      (void)t.conn->Write("HTTP/1.1 200 Connection Established\r\n\r\n");
      // HELLO follows the head in the same write, so some or all of it may already sit in
      // buffered. Starting from there and reading up to 10 bytes gives HELLOWORLD however the
      // bytes were split.
      std::string got = t.buffered;
      char buf[256];
      while (got.size() < 10) {
        auto n = t.conn->Read(buf, sizeof(buf));
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      (void)t.conn->Write(host + " " + got);
      t.conn->Close();
    }).detach();
  });
  TestServer s(r);
  RawClient c(s.addr());
  c.Send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nHELLO");
  auto head = c.Read(20s, /*no_body=*/true);
  EXPECT_EQ(head.status, 200);
  c.Send("WORLD");
  std::string rest;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof(buf), 0)) > 0) rest.append(buf, static_cast<size_t>(n));
  // Read may have taken bytes beyond the head, so its body is joined with what recv delivered.
  EXPECT_EQ(head.body + rest, "example.com:443 HELLOWORLD");
  EXPECT_EQ(s.server().ConnectionCount(), 0u);  // taken-over connections are not tracked
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  auto r = std::make_shared<Router>();
  // The handler uses these by reference, so they are declared before the server.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, saw_done = false;
  r->GET("/wait", [&](Request& req, ResponseWriter&) {
    // Asking for the context is what makes the server watch this socket for a hang-up.
    auto ctx = req.Context();
    {
      // The lock covers just the flag. Holding it during the wait below would keep the test thread
      // from seeing started and closing the client.
      std::lock_guard lock(mu);
      started = true;
    }
    cv.notify_all();
    // True means the context ended, false that 30 seconds passed, so saw_done is set only by a
    // real hang-up.
    bool done = ctx->WaitFor(30s);
    std::lock_guard lock(mu);
    saw_done = done;
    cv.notify_all();
  });
  TestServer s(r);
  {
    RawClient c(s.addr());
    c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return started; }));
  }  // the client closes here
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return saw_done; }));
}

TEST(Server, StreamedRequestBodiesAndExpectContinue) {
  auto r = std::make_shared<Router>();
  RouteOptions streaming;
  streaming.stream_body = true;
  r->POST(
      "/upload",
      [](Request& req, ResponseWriter& w) {
        std::string got;
        int reads = 0;
        // A 3-byte buffer forces several reads: the 11 bytes of "hello world" need at least four.
        // The handler appends 1 to the answer when there was more than one read.
        char buf[3];
        while (true) {
          auto n = req.ReadBody(buf, sizeof(buf));
          if (!n || *n == 0) break;
          got.append(buf, *n);
          ++reads;
        }
        WriteText(w, 200, got + " " + std::to_string(reads > 1));
      },
      streaming);
  r->POST("/whole", [](Request& req, ResponseWriter& w) { WriteText(w, 200, req.Body()); });
  r->POST(
      "/ignore", [](Request&, ResponseWriter& w) { WriteText(w, 200, "ignored"); }, streaming);
  TestServer s(r);

  RawClient c(s.addr());
  c.Send(
      "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "hello world 1");

  // The client waits for "100 Continue" before it sends the body.
  c.Send("POST /whole HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer must be read before the body is sent. /whole does not stream, so its
  // handler runs once the 4 bytes have arrived.
  auto interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.Send("data");
  EXPECT_EQ(c.Read().body, "data");

  // A handler that leaves a small streamed body unread does not break the
  // next request on the connection.
  c.Send("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.Read().body, "ignored");
  // If the unread "abc" stayed in the connection, it would be taken for the start of this request
  // line.
  c.Send("POST /whole HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nnext");
  EXPECT_EQ(c.Read().body, "next");
}

TEST(Server, GracefulShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  auto r = std::make_shared<Router>();
  std::atomic<bool> entered{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  r->GET("/slow", [&](Request&, ResponseWriter& w) {
    entered = true;
    // Finishes only once the shutdown is under way.
    (void)released.wait_for(60s);
    WriteText(w, 200, "finished");
  });
  r->GET("/fast", [](Request&, ResponseWriter& w) { WriteText(w, 200, "fast"); });
  auto server = std::make_unique<Server>(r);
  // Listening happens on the test thread, so the address is known and clients can connect even
  // before Serve accepts.
  ASSERT_TRUE(server->Listen("127.0.0.1:0"));
  std::string addr = server->Addr();
  base::Status served;
  std::thread serving([&] { served = server->Serve(); });

  // Once its answer is read, this connection merely waits for another request, which makes it idle
  // for the shutdown.
  RawClient idle(addr);
  idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "fast");

  RawClient busy(addr);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  // Shutdown blocks until /slow ends, and the test itself has to release /slow, so it runs on
  // another thread.
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(ctx); });
  // The idle connection is closed at once; the shutdown goes on waiting
  // for the active request.
  EXPECT_TRUE(idle.WaitClosed());
  // A timeout from a zero wait means Shutdown has not returned yet.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  release.set_value();
  auto st = shutdown.get();
  EXPECT_TRUE(st) << st.error().Message();
  auto resp = busy.Read();
  EXPECT_EQ(resp.status, 200) << resp.head;
  EXPECT_EQ(resp.body, "finished");
  EXPECT_EQ(resp.headers["connection"], "close");
  serving.join();
  // Serve reports even an orderly end as an error. served is written by the serving thread, so it
  // is read only after the join.
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), ErrServerClosed()));
  cancel();
}

TEST(Server, ShutdownDeadlineCutsRequestsThatDoNotFinish) {
  auto r = std::make_shared<Router>();
  std::atomic<bool> entered{false};
  r->GET("/stuck", [&](Request& req, ResponseWriter&) {
    entered = true;
    // The wait is far longer than the 200ms given to Shutdown, so the deadline passes first and
    // the connection is cut.
    req.Context()->WaitFor(30s);  // ends when the server closes
  });
  auto server = std::make_unique<Server>(r);
  ASSERT_TRUE(server->Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)server->Serve(); });
  RawClient c(server->Addr());
  c.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto st = server->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
  serving.join();
  server.reset();  // returns once the stuck handler saw its context end
  cancel();
}

TEST(Server, ServeConnServesAnyConnection) {
  auto r = std::make_shared<Router>();
  r->GET("/x", [](Request& req, ResponseWriter& w) { WriteText(w, 200, req.RemoteAddr()); });
  Server server(r);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // ServeConn works on the calling thread until the connection ends, so it gets a thread here
  // while the test plays the client.
  std::thread t([&] { server.ServeConn(NewSocketConn(fds[0])); });
  // Connection: close makes the server end the connection after one answer. The read loop below
  // ends on that, and so does the join.
  std::string req = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fds[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fds[1], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  t.join();
  ::close(fds[1]);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

}  // namespace
}  // namespace quillon::httpx

/*
 * Sends HTTP requests through libcurl and returns the answer, either collected in memory or handed
 * piece by piece to callbacks. Do and Stream both end in Run, which takes a pooled handle and
 * loops over the hops of a redirect chain, calling Perform once for each. Perform sets the options
 * afresh, drives the transfer and translates its outcome. Meanwhile libcurl calls OnHeader, OnBody
 * and OnUpload, which leave their results and failures in the hop's Exchange. Concurrent requests
 * share the options, fixed at construction, and the pool of idle handles, which a mutex guards.
 */
#include "common/httpx/client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "common/httpx/conn.h"
#include "common/netx/url.h"

namespace quillon::httpx {
namespace {

// libcurl wants its global setup finished before other use; call_once makes threads that arrive
// during the first request wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the operation name in request errors.
std::string Op(std::string_view method) {
  std::string out = base::ToLower(method);
  // The cast matters because toupper is undefined for negative char values.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Puts the operation and URL in front of the cause's text and wraps the cause, so base::Is still
// finds its kind.
base::Error RequestError(std::string_view method, std::string_view url, const base::Error& cause) {
  return base::WrapWith(Op(method) + " " + base::Quote(url) + ": " + cause.Message(), cause);
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Sensitive headers follow a redirect only to the same host or a
// sub-domain of it.
bool SameOrSubdomain(std::string_view from_url, std::string_view to_url) {
  auto from = netx::URL::Parse(from_url);
  auto to = netx::URL::Parse(to_url);
  // A URL that does not parse counts as another host, so the sensitive headers are dropped.
  if (!from || !to) return false;
  std::string a = base::ToLower(from->Hostname());
  std::string b = base::ToLower(to->Hostname());
  if (a == b) return true;
  // The dot keeps a mere common ending from matching: from "example.com", "api.example.com" passes
  // and "badexample.com" does not. The size test comes first and keeps the index in range.
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

// One pooled handle pair: the multi handle keeps the connections and the
// DNS cache between requests, the easy handle runs one exchange at a time.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The easy handle goes first, since libcurl wants easy handles cleaned up before the multi
  // handle. Perform has already detached it by then.
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// The state of one exchange (one hop of a redirect chain).
struct Exchange {
  ClientResponse* resp = nullptr;
  // False when max_redirects is negative; a redirect is then delivered like any other answer.
  bool follow = false;
  bool redirect = false;  // the answer is a redirect that will be followed
  bool head_seen = false;
  // Both callbacks are borrowed from the caller of Run, and null means none was given.
  const std::function<base::Status(const ClientResponse&)>* on_head = nullptr;
  const std::function<base::Status(std::string_view)>* on_body = nullptr;
  uint64_t max_body = 0;
  // A callback can tell libcurl only to stop, which yields a generic code; the real error travels
  // here and Perform prefers it to that code.
  std::optional<base::Error> failure;  // from a callback
  bool stopped_at_limit = false;
  // Upload.
  std::string_view body;
  // Starts at 0 in each hop's new Exchange, so a 307 or 308 sends the whole body again.
  size_t body_offset = 0;
  const std::function<base::Result<size_t>(char*, size_t)>* reader = nullptr;
};

// libcurl passes one complete header line per call, the blank line that ends the head included.
// Returning anything but the full size aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ClientResponse& resp = *ex->resp;
  // A status line begins a new head, so headers collected from an interim answer are thrown away
  // rather than mixed with the final ones.
  if (line.starts_with("HTTP/")) {
    resp.headers.Clear();
    size_t sp = line.find(' ');
    resp.proto = std::string(line.substr(0, sp));
    resp.status = 0;
    if (sp != std::string_view::npos) {
      // Reads at most three characters after the first space: "HTTP/1.1 404 Not Found" builds 4,
      // 40, 404. Without a space the status stays 0.
      for (char c : line.substr(sp + 1, 3)) {
        if (c >= '0' && c <= '9') resp.status = resp.status * 10 + (c - '0');
      }
    }
    return total;
  }
  if (line.empty()) {
    if (resp.status < 200) return total;  // an interim answer such as 100 Continue
    // Decided at the blank line, when all headers are known. A redirect status without a Location
    // cannot be followed and is treated as the final answer.
    ex->redirect = ex->follow && IsRedirectStatus(resp.status) && resp.headers.Has("Location");
    if (!ex->redirect) {
      ex->head_seen = true;
      // The pointer may be null and the function it points to may be empty, so both are tested
      // before the call.
      if (ex->on_head && *ex->on_head) {
        if (auto st = (*ex->on_head)(resp); !st) {
          ex->failure = st.error();
          return 0;
        }
      }
    }
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  resp.headers.AddRaw(line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)));
  return total;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t total = size * count;
  // The body of a redirect that will be followed is read and dropped, which lets the connection be
  // used again for the next hop.
  if (ex->redirect) return total;
  if (ex->on_body && *ex->on_body) {
    if (auto st = (*ex->on_body)(std::string_view(data, total)); !st) {
      ex->failure = st.error();
      return 0;
    }
    return total;
  }
  std::string& body = ex->resp->body;
  // The stored body never grows past max_body, so this cannot wrap. With a limit of 10 and 8 bytes
  // stored, a piece of 5 adds 2 and stops the transfer; a piece of exactly 2 fits and does not
  // count as cut off.
  uint64_t room = ex->max_body - body.size();
  if (total > room) {
    body.append(data, static_cast<size_t>(room));
    ex->stopped_at_limit = true;
    return 0;
  }
  body.append(data, total);
  return total;
}

// Fills libcurl's buffer with the next part of the body; returning 0 tells libcurl that the body
// has ended.
size_t OnUpload(char* buf, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t room = size * count;
  if (ex->reader) {
    auto n = (*ex->reader)(buf, room);
    if (!n) {
      ex->failure = n.error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }
  // After the last byte the difference is 0, so the next call copies nothing and ends the upload.
  size_t take = std::min(room, ex->body.size() - ex->body_offset);
  std::memcpy(buf, ex->body.data() + ex->body_offset, take);
  ex->body_offset += take;
  return take;
}

// The scheme of a URL that names one ("HTTP" of "HTTP://h/"), lower case;
// empty when the text has none before "://".
std::string SchemeOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view scheme = url.substr(0, sep);
  for (char c : scheme) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return base::ToLower(scheme);
}

// Run calls this before every hop, so a redirect to another scheme is refused just as a first URL
// would be.
base::Status CheckScheme(std::string_view url) {
  std::string scheme = SchemeOf(url);
  // A URL without a scheme is left to libcurl, whose protocol list below
  // still allows only http and https.
  if (scheme.empty() || scheme == "http" || scheme == "https") return base::Ok();
  return base::Fail(base::WrapWith("unsupported protocol scheme \"" + scheme + "\"", ErrUnsupportedScheme()));
}

}  // namespace

// Like the kinds below, this is one shared object built on first use; failures wrap it with their
// own text, and callers test for it with base::Is.
const base::Error& ErrUnsupportedScheme() {
  static const base::Error err = base::Error::Sentinel("unsupported protocol scheme");
  return err;
}

const base::Error& ErrHostNotFound() {
  static const base::Error err = base::Error::Sentinel("host not found");
  return err;
}
const base::Error& ErrConnectionRefused() {
  static const base::Error err = base::Error::Sentinel("connection refused");
  return err;
}
const base::Error& ErrCertificateNotTrusted() {
  static const base::Error err = base::Error::Sentinel("server certificate not trusted");
  return err;
}
const base::Error& ErrTLSHandshake() {
  static const base::Error err = base::Error::Sentinel("TLS handshake failed");
  return err;
}
const base::Error& ErrNoAnswer() {
  static const base::Error err = base::Error::Sentinel("no answer in time");
  return err;
}

namespace {

// The kind a libcurl failure stands for, or null.
const base::Error* TransportKind(CURLcode code) {
  // Codes not listed give null, and Perform then returns libcurl's text without a kind.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return &ErrHostNotFound();
    case CURLE_COULDNT_CONNECT:
      return &ErrConnectionRefused();
    case CURLE_PEER_FAILED_VERIFICATION:
      return &ErrCertificateNotTrusted();
    case CURLE_SSL_CONNECT_ERROR:
      return &ErrTLSHandshake();
    case CURLE_OPERATION_TIMEDOUT:
      return &ErrNoAnswer();
    default:
      return nullptr;
  }
}

}  // namespace

// A handle serves one request at a time: Take removes it from the pool and Give puts it back, so
// only the pool itself needs a lock.
struct Client::Impl {
  ClientOptions opt;
  // Guards idle and is not held during a transfer.
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The handle returned last is taken first, as its connections are the most likely to be
        // still open.
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    return h;
  }
  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    // Beyond 100 idle handles the extra one is destroyed with its connections instead of being
    // kept.
    if (idle.size() < 100) idle.push_back(std::move(h));
  }

  base::Result<ClientResponse> Run(const ClientRequest& req, uint64_t max_body,
                                   const std::function<base::Status(const ClientResponse&)>* on_head,
                                   const std::function<base::Status(std::string_view)>* on_body);
  base::Status Perform(Handle& h, const ClientRequest& req, const std::string& method, const std::string& url,
                       const Headers& headers, bool send_body, Exchange& ex, Clock::time_point start);
};

// Runs one hop. Success means that an answer arrived, whatever its status, or that the body was
// stopped at its limit. The start time is that of the whole chain, so the time limit covers all
// hops together.
base::Status Client::Impl::Perform(Handle& h, const ClientRequest& req, const std::string& method,
                                   const std::string& url, const Headers& headers, bool send_body, Exchange& ex,
                                   Clock::time_point start) {
  CURL* e = h.easy;
  // Clears what the last hop or request set, such as a method or NOBODY, yet keeps open
  // connections and the DNS cache.
  curl_easy_reset(e);
  // Zeroed so that an empty buffer later means libcurl gave no detail, and the general text for
  // the code is used.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which do not mix with threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Redirects are followed by Run, one Perform each; both lists still say
  // http and https only, whatever libcurl guesses for a URL without one.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Otherwise a proxy's answer to CONNECT would reach OnHeader and be read as a head from the
  // server.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.max_idle_connection_age.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opt.expect_continue_timeout.count()));
  if (opt.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  }
  if (opt.timeout.count() > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opt.timeout - (Clock::now() - start));
    // What is left of the limit: with 30 s allowed and 12 s spent, this hop gets 18000 ms. The
    // minimum of 1 matters because libcurl reads 0 as no limit.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  // A configured proxy wins. The empty string turns off proxies, environment variables included;
  // leaving the option unset lets libcurl read those variables.
  if (!opt.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, opt.proxy.c_str());
  } else if (!opt.use_environment_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (!opt.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opt.ca_file.c_str());
  if (!opt.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, opt.ca_dir.c_str());
  if (!opt.verify_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // HEAD needs NOBODY rather than just a method name, or libcurl would wait for a body that does
  // not come.
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    // An upload is sent as PUT by default, so the method name is set explicitly below. This branch
    // also serves a GET that carries a body.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (req.body_reader) {
      ex.reader = &req.body_reader;
      // When the length is unknown it is left unset, and libcurl uses chunked encoding on
      // HTTP/1.1.
      if (req.body_length) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.body_length));
    } else {
      // Only a view: req must outlive the transfer, which it does because Run's caller holds it.
      ex.body = req.body;
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // In libcurl's syntax "Name;" sends a header with an empty value, while "Name:" would remove
    // the header.
    std::string line = name + (value.empty() ? ";" : ": " + value);
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl adds these on its own unless told otherwise.
  if (!headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!headers.Has("Expect")) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  curl_multi_add_handle(h.multi, e);
  uint64_t watch = 0;
  // A cancel can come from another thread while this one waits in the poll below;
  // curl_multi_wakeup may be called from there and ends the wait at once.
  if (req.ctx) watch = req.ctx->OnDone([multi = h.multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool canceled = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Tested before cancellation, so a transfer that has just completed is not reported as
    // canceled.
    if (finished) break;
    if (req.ctx && req.ctx->IsDone()) {
      canceled = true;
      break;
    }
    // Waits for network activity, a wakeup or at most one second, then goes round again.
    curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
  }
  // Must come before the handle returns to the pool, or a late cancel could wake another request's
  // transfer or touch a freed handle.
  if (req.ctx) req.ctx->RemoveOnDone(watch);
  // The easy handle refers to the header list while attached, so it is detached before the list is
  // freed. Detaching also lets the next hop add it again.
  curl_multi_remove_handle(h.multi, e);
  curl_slist_free_all(list);

  // The order of these tests sets what the caller sees: cancellation first, then a callback's own
  // error, then libcurl's result.
  if (canceled) return base::Fail(req.ctx->Err().value_or(base::ErrCanceled()));
  if (ex.failure) return base::Fail(*ex.failure);
  // Stopping at the limit is this client's choice, so libcurl's write error counts as success here
  // and Run marks the answer as truncated.
  if (result == CURLE_WRITE_ERROR && ex.stopped_at_limit) return base::Ok();
  if (result == CURLE_OK) return base::Ok();
  // libcurl's clock may fire a little early; a time-out near the whole
  // limit is the client's own.
  if (result == CURLE_OPERATION_TIMEDOUT && opt.timeout.count() > 0 && Clock::now() - start >= opt.timeout * 9 / 10) {
    // With a limit of 30 s, a time-out from 27 s on is reported as the deadline. An earlier one,
    // such as a connect time-out, falls through and becomes ErrNoAnswer.
    return base::Fail(
        base::WrapWith("context deadline exceeded (Client.Timeout exceeded)", base::ErrDeadlineExceeded()));
  }
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
  if (const base::Error* kind = TransportKind(result)) return base::Fail(base::WrapWith(std::move(text), *kind));
  return base::Fail(std::move(text));
}

// Follows the chain until an answer is final or something fails, and hands the handle back before
// each return. Method, URL, headers and the body flag are local copies because a redirect may
// change them for the next hop.
base::Result<ClientResponse> Client::Impl::Run(const ClientRequest& req, uint64_t max_body,
                                               const std::function<base::Status(const ClientResponse&)>* on_head,
                                               const std::function<base::Status(std::string_view)>* on_body) {
  GlobalInit();
  auto start = Clock::now();
  std::string method = req.method.empty() ? "GET" : base::ToUpper(req.method);
  std::string url = req.url;
  Headers headers = req.headers;
  bool send_body = !req.body.empty() || static_cast<bool>(req.body_reader);
  int followed = 0;
  auto handle = Take();
  while (true) {
    ClientResponse resp;
    Exchange ex;
    ex.resp = &resp;
    ex.follow = opt.max_redirects >= 0;
    ex.on_head = on_head;
    ex.on_body = on_body;
    ex.max_body = max_body;
    if (send_body && req.body_reader && followed > 0) {
      // A streamed body is gone after the first attempt.
      send_body = false;
    }
    auto st = CheckScheme(url);
    if (st) st = Perform(*handle, req, method, url, headers, send_body, ex, start);
    if (!st) {
      Give(std::move(handle));
      return base::Fail(RequestError(method, url, st.error()));
    }
    char* effective = nullptr;
    // The strings from curl_easy_getinfo belong to the easy handle, so they are copied before the
    // handle is given back or used again.
    curl_easy_getinfo(handle->easy, CURLINFO_EFFECTIVE_URL, &effective);
    resp.url = effective ? effective : url;
    resp.truncated = ex.stopped_at_limit;
    if (!ex.redirect) {
      Give(std::move(handle));
      return resp;
    }

    char* location = nullptr;
    curl_easy_getinfo(handle->easy, CURLINFO_REDIRECT_URL, &location);
    // libcurl's redirect URL is already resolved to an absolute one; the raw header is only the
    // fallback.
    std::string next = location ? location : std::string(resp.headers.Get("Location"));
    // 307 and 308 ask for the same method and body again; the other redirects go on without a
    // body.
    bool keeps_body = resp.status == 307 || resp.status == 308;
    if (keeps_body && req.body_reader) {
      // The body cannot be sent again: the redirect is the answer.
      Give(std::move(handle));
      // OnHeader took this answer for one to be followed and did not report its head, so that is
      // made up for here.
      if (on_head && *on_head) {
        if (auto h = (*on_head)(resp); !h) return base::Fail(RequestError(method, url, h.error()));
      }
      return resp;
    }
    // With a limit of 10, ten redirects are followed and the eleventh fails. A limit of 0 makes
    // the first redirect an error, unlike a negative limit, which returns it as the answer.
    if (followed >= opt.max_redirects) {
      Give(std::move(handle));
      auto err = base::Error::New("stopped after " + std::to_string(opt.max_redirects) + " redirects");
      return base::Fail(RequestError(method, next, err));
    }
    if (!keeps_body) {
      // A POST goes on as GET, while HEAD stays HEAD so that no body is asked for.
      if (method != "GET" && method != "HEAD") method = "GET";
      send_body = false;
    }
    // Compares with the hop just made, not with the first URL. Once removed the headers stay away
    // for the rest of the chain, even if it leads back to the first host.
    if (!SameOrSubdomain(resp.url, next)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) headers.Del(h);
    }
    // Asked after the method and headers were adjusted, so the policy sees what the next hop would
    // send. Its refusal is reported against the next URL.
    if (opt.redirect_policy) {
      RedirectStep step{resp.status, resp.url, next, followed, method, headers};
      if (auto p = opt.redirect_policy(step); !p) {
        Give(std::move(handle));
        return base::Fail(RequestError(method, next, p.error()));
      }
    }
    ++followed;
    url = std::move(next);
  }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(options); }
// Defined here because destroying impl_ needs the complete Impl type.
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->opt; }

// Without callbacks OnBody collects the body in the response, up to max_body bytes.
base::Result<ClientResponse> Client::Do(const ClientRequest& req, uint64_t max_body) const {
  return impl_->Run(req, max_body, nullptr, nullptr);
}

base::Result<ClientResponse> Client::Stream(const ClientRequest& req,
                                            const std::function<base::Status(const ClientResponse&)>& on_head,
                                            const std::function<base::Status(std::string_view)>& on_body) const {
  // The limit of 0 has no effect while on_body is callable. With an empty on_body, the first body
  // byte stops the transfer and the answer comes back truncated, with no body.
  return impl_->Run(req, 0, &on_head, &on_body);
}

base::Result<ClientResponse> Client::Get(const base::ContextPtr& ctx, std::string_view url) const {
  ClientRequest req;
  req.url = std::string(url);
  req.ctx = ctx;
  return Do(req);
}

base::Result<ClientResponse> Client::Head(const base::ContextPtr& ctx, std::string_view url) const {
  ClientRequest req;
  req.method = "HEAD";
  req.url = std::string(url);
  req.ctx = ctx;
  return Do(req);
}

// An empty body is not uploaded: the request then carries only the method name and headers.
base::Result<ClientResponse> Client::Post(const base::ContextPtr& ctx, std::string_view url,
                                          std::string_view content_type, std::string body) const {
  ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.ctx = ctx;
  req.headers.Set("Content-Type", content_type);
  req.body = std::move(body);
  return Do(req);
}

}  // namespace quillon::httpx

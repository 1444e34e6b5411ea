/*
 * Turns the end of a download or processing job into signed HTTP notifications and, for a
 * successful download, a program run. Bus events and JobFinished feed closures into one
 * mutex-guarded queue, which a fixed set of worker threads drains. A download's closure reads the
 * configuration and the task record, queues one further closure per interested hook, then runs the
 * program itself. One condition variable serves both the workers and WaitIdle. All blocking work
 * gets the shared context, so cancelling it unblocks the threads at shutdown.
 */
#include "internal/service/completion_hooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "common/netx/url.h"
#include "common/procx/procx.h"
#include "internal/logger/logger.h"
#include "internal/repository/download_task_repository.h"

namespace quillon::service {
namespace {

std::string NowRFC3339() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // gmtime_r fills this local struct rather than static storage, so several threads can build
  // timestamps at once. The text is twenty characters plus the terminator, well inside buf.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The host a hook is logged by: its URL may carry a token in its path or
// query, its secret is never logged at all.
std::string HookHost(const std::string& url) {
  auto parsed = netx::URL::Parse(url);
  return parsed ? parsed->host : std::string("(unparsable URL)");
}

// The match is exact and case-sensitive; a hook with an empty Events list gets nothing.
bool WantsEvent(const config::Hook& hook, const std::string& event) {
  for (const auto& e : hook.Events) {
    if (e == event) return true;
  }
  return false;
}

}  // namespace

std::string HookSignature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  // Each byte becomes two digits, high half first: 0xAF gives "a" (10), then "f" (15). SHA-256
  // yields 32 bytes, so the full result is 7 + 64 = 71 characters.
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

std::vector<std::string> ExpandCompletionArgs(const std::vector<std::string>& args, const std::string& file_path,
                                              const std::string& name, const std::string& url, const std::string& id) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) {
    // One pass, so a value that itself holds "{name}" stays as it is.
    std::string expanded;
    // i moves past a whole key after a replacement and by one character otherwise. With id "t1",
    // "{id}-{x}" matches at 0, appends "t1" and moves i to 4; the rest matches no key and is
    // copied as it stands, giving "t1-{x}".
    for (size_t i = 0; i < a.size();) {
      bool replaced = false;
      // The pairs hold pointers, so no value is copied at each position. No key is a prefix of
      // another, so their order does not affect the result.
      for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"{filePath}", &file_path},
                                       {"{name}", &name},
                                       {"{url}", &url},
                                       {"{id}", &id}}) {
        if (std::string_view(a).substr(i).starts_with(key)) {
          expanded += *value;
          i += key.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) expanded += a[i++];
    }
    out.push_back(std::move(expanded));
  }
  return out;
}

CompletionHooks::CompletionHooks(config::AppConfig* cfg, event::Bus* bus, repository::DownloadTaskRepository* tasks,
                                 CompletionHookOptions options)
    : cfg_(cfg), bus_(bus), tasks_(tasks), options_(options) {
  // The context and client_ must be set before the first worker starts, because the workers use
  // both without a lock.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  httpx::ClientOptions o;
  o.timeout = options_.attempt_timeout;
  o.connect_timeout = options_.attempt_timeout;
  // A signed notification goes where it was configured to, and only there.
  o.max_redirects = -1;
  o.use_environment_proxy = false;
  client_ = std::make_unique<httpx::Client>(o);
  // At least one thread starts even when workers is 0 or negative; otherwise queued work would
  // never run.
  for (int i = 0; i < std::max(options_.workers, 1); ++i) workers_.emplace_back([this] { WorkerLoop(); });
  // With a null bus, only JobFinished feeds the pool.
  if (bus_) {
    subs_.push_back(bus_->Subscribe(model::kTopicTaskSuccess, [this](const model::TaskSuccessPayload& p) {
      OnDownloadEnd(p.ID, true, p.FilePath, "");
    }));
    subs_.push_back(bus_->Subscribe(model::kTopicTaskFailed, [this](const model::TaskFailedPayload& p) {
      OnDownloadEnd(p.ID, false, "", p.Err ? p.Err->Message() : "Unknown error");
    }));
  }
}

CompletionHooks::~CompletionHooks() {
  subs_.clear();
  // This reaches requests, waits between attempts and a running program. Without it the joins
  // below could last as long as the program's time limit.
  cancel_();
  {
    // Setting the flag under mu_ keeps a worker from finding it false and going to sleep just
    // after the notification.
    base::MutexLock lock(mu_);
    closing_ = true;
  }
  changed_.NotifyAll();
  // Work still in the queue is dropped, since WorkerLoop checks closing_ before it takes an item.
  for (auto& t : workers_) t.join();
}

void CompletionHooks::OnDownloadEnd(const std::string& id, bool success, const std::string& file_path,
                                    const std::string& error) {
  // Everything but the hand-over happens on the pool: the event's thread
  // reads no configuration and no database here. By then the task service
  // has stored the outcome, so the record gives the final file path.
  Enqueue([this, id, success, file_path, error](const base::ContextPtr& ctx) {
    Event e;
    e.name = success ? "download-success" : "download-failed";
    e.id = id;
    e.file_path = file_path;
    e.error = error;
    e.status = success ? "success" : "failed";
    const std::vector<config::Hook> hooks = cfg_->GetHooks();
    const std::vector<std::string> program = success ? cfg_->GetOnComplete() : std::vector<std::string>();
    const bool wanted = std::any_of(hooks.begin(), hooks.end(), [&](const auto& h) { return WantsEvent(h, e.name); });
    // Tested before the lookup, so an event nobody is waiting for costs no database read.
    if (!wanted && program.empty()) return;
    // Title and URL come only from the record; without one they stay empty and the path from the
    // event is kept.
    if (tasks_) {
      if (auto task = tasks_->FindByID(id)) {
        e.title = task->Name;
        e.url = task->URL;
        if (!task->FilePath.empty()) e.file_path = task->FilePath;
      }
    }
    // Notify only queues the deliveries, so other workers can send them while this one is held up
    // by the program.
    if (wanted) Notify(e);
    if (!program.empty()) RunProgram(ctx, ExpandCompletionArgs(program, e.file_path, e.title, e.url, e.id), e.id);
  });
}

// Unlike a download, a job is handled on the caller's thread up to the finished JSON text; only
// the deliveries move to the pool. Just the first output is reported, and the URL stays empty.
void CompletionHooks::JobFinished(const model::MediaJob& job) {
  std::string name;
  if (job.Status == model::kMediaJobSucceeded) {
    name = "job-succeeded";
  } else if (job.Status == model::kMediaJobFailed) {
    name = "job-failed";
  } else {
    return;
  }
  Event e;
  e.name = name;
  e.id = job.JobID;
  e.status = job.Status;
  e.error = job.Error;
  if (!job.Outputs.empty()) {
    e.title = job.Outputs[0].Name;
    e.file_path = job.Outputs[0].Path;
  }
  Notify(e);
}

void CompletionHooks::Notify(const Event& e) {
  const std::vector<config::Hook> hooks = cfg_->GetHooks();
  base::OrderedJson body = base::OrderedJson::object();
  body["event"] = e.name;
  body["id"] = e.id;
  body["name"] = e.title;
  body["url"] = e.url;
  body["filePath"] = e.file_path;
  body["status"] = e.status;
  body["error"] = e.error;
  body["time"] = NowRFC3339();
  // Built once, so each hook and each retry carries the same bytes and the same time. Names and
  // paths may hold invalid UTF-8, on which the default strict handler would throw; replace
  // substitutes those bytes.
  const std::string text = body.dump(-1, ' ', false, base::OrderedJson::error_handler_t::replace);
  // One piece of work per hook: a receiver that is down holds up only its
  // own deliveries.
  for (const config::Hook& h : hooks) {
    if (!WantsEvent(h, e.name)) continue;
    // The hook, event name and text are captured by value because the closure can run after this
    // function has returned.
    Enqueue([this, h, name = e.name, text](const base::ContextPtr& ctx) { Deliver(ctx, h, name, text); });
  }
}

void CompletionHooks::Deliver(const base::ContextPtr& ctx, const config::Hook& hook, const std::string& event,
                              const std::string& body) {
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = hook.URL;
  req.body = body;
  req.ctx = ctx;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "Quillon-Hook");
  req.headers.Set("X-Quillon-Event", event);
  if (!hook.Secret.empty()) req.headers.Set("X-Quillon-Signature", HookSignature(hook.Secret, body));
  const std::string host = HookHost(hook.URL);
  auto wait = options_.backoff;
  for (int attempt = 1;; ++attempt) {
    std::string why;
    auto r = client_->Do(req, 64 * 1024);
    if (r && r->status >= 200 && r->status < 300) {
      if (attempt > 1) logger::Infof("hook to %s delivered %s on attempt %d", host, event, attempt);
      return;
    }
    // The client's message names the URL, which may hold a token.
    why = r ? "HTTP status " + std::to_string(r->status)
            : base::ReplaceAll(r.error().Message(), hook.URL, host);
    if (ctx->IsDone()) return;
    // attempt starts at 1, so with retries at 3 this first holds on attempt 4, after waits of 1, 2
    // and 4 seconds by default.
    if (attempt > options_.retries) {
      logger::Warn("Hook delivery given up", {logger::String("host", host), logger::String("event", event),
                                              logger::Int("attempts", attempt), logger::String("error", why)});
      return;
    }
    logger::Warn("Hook delivery failed, retrying", {logger::String("host", host), logger::String("event", event),
                                                    logger::Int("attempt", attempt), logger::String("error", why)});
    if (ctx->WaitFor(wait)) return;
    wait *= 2;
  }
}

void CompletionHooks::RunProgram(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                                 const std::string& task_id) {
  if (args.empty()) return;
  auto say = [&](const std::string& line) {
    if (bus_) bus_->Publish(model::kTopicTaskMessage, model::MessageEvent{task_id, "onComplete: " + line});
  };
  say("running " + args[0]);
  // Derived from ctx, so the program ends at its time limit or at shutdown, whichever comes first.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, options_.program_timeout);
  procx::Command cmd;
  cmd.name = args[0];
  cmd.args.assign(args.begin() + 1, args.end());
  // Holds this worker until the program ends; the output is published only then, line by line,
  // without blank lines.
  procx::RunResult r = procx::CombinedOutput(run_ctx, cmd);
  cancel();
  for (const auto& line : base::Split(std::string(base::TrimSpace(r.output)), "\n")) {
    if (!base::TrimSpace(line).empty()) say(std::string(base::TrimSpace(line)));
  }
  if (!r.ok()) {
    say("failed: " + r.error->Message());
    logger::Warn("onComplete program failed", {logger::String("id", task_id), logger::String("program", args[0]),
                                               logger::Err(*r.error)});
  }
}

void CompletionHooks::Enqueue(Work work) {
  {
    base::MutexLock lock(mu_);
    if (closing_) return;
    queue_.push_back(std::move(work));
  }
  // WaitIdle sleeps on the same variable, so waking a single thread could pick it and leave the
  // workers asleep.
  changed_.NotifyAll();
}

void CompletionHooks::WorkerLoop() {
  for (;;) {
    Work work;
    {
      base::MutexLock lock(mu_);
      changed_.Wait(lock, [&]() REQUIRES(mu_) { return closing_ || !queue_.empty(); });
      if (closing_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop, so WaitIdle cannot see an empty queue and a zero
      // count while this item is still to run.
      ++busy_;
    }
    // Runs without mu_, since a download's work calls Enqueue through Notify and would otherwise
    // deadlock. Its deliveries are queued before busy_ drops, so WaitIdle sees no idle gap between
    // the two.
    work(ctx_);
    {
      base::MutexLock lock(mu_);
      --busy_;
    }
    changed_.NotifyAll();
  }
}

bool CompletionHooks::WaitIdle(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  return changed_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) { return queue_.empty() && busy_ == 0; });
}

}  // namespace quillon::service

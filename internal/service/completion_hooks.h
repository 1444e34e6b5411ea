// What runs when work ends: the configured notification hooks (signed POSTs)
// for finished downloads and processing jobs, and the onComplete program
// after each successful download. Both run on a small pool of their own
// threads, so the event that starts them never waits for a receiver or a
// program.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "common/base/thread_annotations.h"
#include "internal/config/config.h"
#include "internal/model/media_job.h"
#include "internal/model/task_event.h"
#include "internal/pkg/event/bus.h"

namespace quillon::repository {
class DownloadTaskRepository;
}
namespace quillon::httpx {
class Client;
}

namespace quillon::service {

struct CompletionHookOptions {
  // One delivery attempt, connection and answer included.
  std::chrono::milliseconds attempt_timeout{10000};
  // Attempts after the first; the wait before each doubles from backoff.
  int retries = 3;
  std::chrono::milliseconds backoff{1000};
  // The onComplete program is killed after this.
  std::chrono::milliseconds program_timeout{std::chrono::minutes(10)};
  int workers = 4;
};

// "sha256=" and the lower-case hex HMAC-SHA256 of body under secret: the
// X-Quillon-Signature a receiver checks.
std::string HookSignature(std::string_view secret, std::string_view body);

// The arguments of an onComplete program with {filePath}, {name}, {url}
// and {id} replaced in each (the program itself included).
std::vector<std::string> ExpandCompletionArgs(const std::vector<std::string>& args, const std::string& file_path,
                                              const std::string& name, const std::string& url, const std::string& id);

class CompletionHooks {
 public:
  // Subscribes to the download events of bus; tasks (may be null) gives
  // each event's task record. The hooks and the program are read from cfg
  // at each event.
  CompletionHooks(config::AppConfig* cfg, event::Bus* bus, repository::DownloadTaskRepository* tasks,
                  CompletionHookOptions options = {});
  // Ends the subscriptions, cuts deliveries and programs still running and
  // waits for the pool's threads.
  ~CompletionHooks();
  CompletionHooks(const CompletionHooks&) = delete;
  CompletionHooks& operator=(const CompletionHooks&) = delete;

  // A processing job reached a final status ("job-succeeded" and
  // "job-failed"; a cancelled job notifies nobody).
  void JobFinished(const model::MediaJob& job);

  // Waits until no work is queued or running; false when the time passed.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Event {
    std::string name;  // "download-success" ...
    std::string id, title, url, file_path, status, error;
  };
  using Work = std::function<void(const base::ContextPtr&)>;

  void OnDownloadEnd(const std::string& id, bool success, const std::string& file_path, const std::string& error);
  void Notify(const Event& e);
  void Deliver(const base::ContextPtr& ctx, const config::Hook& hook, const std::string& event,
               const std::string& body);
  void RunProgram(const base::ContextPtr& ctx, const std::vector<std::string>& args, const std::string& task_id);
  void Enqueue(Work work);
  void WorkerLoop();

  config::AppConfig* cfg_;
  event::Bus* bus_;
  repository::DownloadTaskRepository* tasks_;
  CompletionHookOptions options_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // Shared by the pool: kept-alive connections to receivers that answer.
  std::unique_ptr<httpx::Client> client_;

  base::Mutex mu_;
  base::CondVar changed_;
  std::deque<Work> queue_ GUARDED_BY(mu_);
  int busy_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
  std::vector<event::Subscription> subs_;
};

}  // namespace quillon::service

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/httpx/server_impl.h"

namespace quillon::httpx::detail {

HangupWatcher::~HangupWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof(one));
    thread_.join();
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HangupWatcher::Add(int fd, std::function<void()> on_hangup) {
  std::lock_guard lock(mu_);
  if (epoll_fd_ < 0) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    thread_ = std::thread([this] { Loop(); });
  }
  if (epoll_fd_ < 0) return;
  epoll_event ev{};
  // Only a hang-up: bytes of a pipelined next request must stay unread.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) entries_[fd] = std::move(on_hangup);
}

void HangupWatcher::Remove(int fd) {
  std::lock_guard lock(mu_);
  if (entries_.erase(fd) > 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatcher::Loop() {
  epoll_event events[64];
  while (true) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) return;
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(fd);
        if (it == entries_.end()) continue;
        fn = std::move(it->second);
        entries_.erase(it);
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      }
      if (fn) fn();
    }
  }
}

}  // namespace quillon::httpx::detail

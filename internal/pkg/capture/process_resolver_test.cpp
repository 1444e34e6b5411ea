#include "internal/pkg/capture/process_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/temp_dir.h"
#include "common/httpx/test_support.h"
#include "common/procx/procx.h"

namespace quillon::capture {
namespace {

procx::RunResult Ok(std::string out) {
  procx::RunResult r;
  r.output = std::move(out);
  r.exit_status = 0;
  return r;
}

procx::RunResult Failed() {
  procx::RunResult r;
  r.error = base::Error::New("exit status 1");
  return r;
}

TEST(ProcessResolverMac, FindsTheApplicationBehindAConnection) {
  const std::string lsof =
      "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "server      100 me     7u  IPv4 0x1    0t0  TCP 127.0.0.1:51000->127.0.0.1:9000 (ESTABLISHED)\n"
      "short line\n"
      "Google\\x20 abc me 7u IPv4 0x1 0t0 TCP 127.0.0.1:51000->127.0.0.1:9000 (ESTABLISHED)\n"
      "Google\\x20 200 me 7u IPv4 0x1 0t0 TCP 127.0.0.1:51000->127.0.0.1:9000 (ESTABLISHED)\n";
  std::vector<std::vector<std::string>> calls;
  CommandRunner run = [&](std::chrono::milliseconds, const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> call{name};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    if (name == "lsof") return Ok(lsof);
    if (name == "ps") {
      return Ok("/Applications/Google Chrome.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper\n");
    }
    if (name == "mdls") return Ok("com.google.Chrome\n");
    return Failed();
  };
  auto info = resolveWithLsof({"127.0.0.1", 51000, 9000}, run, /*own_pid=*/100);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PID, 200);
  EXPECT_EQ(info->AppName, "Google Chrome");
  EXPECT_EQ(info->BundleID, "com.google.Chrome");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"lsof", "-nP", "-a", "-iTCP", "-sTCP:ESTABLISHED"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"ps", "-p", "200", "-o", "comm="}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"mdls", "-raw", "-name", "kMDItemCFBundleIdentifier",
                                                "/Applications/Google Chrome.app"}));

  // No match, and a failing lsof: none.
  EXPECT_FALSE(resolveWithLsof({"127.0.0.1", 51001, 9000}, run, 100));
  CommandRunner broken = [](std::chrono::milliseconds, const std::string&, const std::vector<std::string>&) {
    return Failed();
  };
  EXPECT_FALSE(resolveWithLsof({"127.0.0.1", 51000, 9000}, broken, 100));
}

TEST(ProcessResolverMac, NamesWithoutBundle) {
  EXPECT_EQ(resolveAppName("curl", "/usr/bin/curl", ""), "curl");
  EXPECT_EQ(resolveAppName("py", "/opt/tool.py", ""), "tool");
  EXPECT_EQ(resolveAppName("cmd", "", ""), "cmd");
  EXPECT_EQ(findBundlePath("/usr/bin/curl"), "");
  EXPECT_FALSE(matchesClientToProxy("127.0.0.1:5->127.0.0.1:9 (CLOSE_WAIT)", 5, 9));
}

TEST(ProcessResolver, CachesEachConnectionForFiveSeconds) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int lookups = 0;
  ProcessResolver r(
      [&](const SocketIdentity&) -> std::optional<ProcessInfo> {
        ++lookups;
        return ProcessInfo{7, "app", "/bin/app", ""};
      },
      [&] { return now; });
  EXPECT_FALSE(r.Resolve({"127.0.0.1", 0, 9000}));
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(r.Resolve({"127.0.0.1", 5000, 9000})->PID, 7);
  now += std::chrono::seconds(4);
  EXPECT_TRUE(r.Resolve({"127.0.0.1", 5000, 9000}));
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(r.Resolve({"127.0.0.1", 5001, 9000}));
  EXPECT_EQ(lookups, 2);
  now += std::chrono::seconds(2);
  EXPECT_TRUE(r.Resolve({"127.0.0.1", 5000, 9000}));
  EXPECT_EQ(lookups, 3);
}

// A real connection from a child program to a listener of this process:
// the socket table and the child's descriptors name the child.
TEST(ProcessResolverLinux, FindsTheChildProgramBehindARealConnection) {
  httpx::testing::LoopbackListener listener;
  int port = listener.port();

  quillon::testing::TempDir dir;
  std::filesystem::create_directories(dir / "applications");
  std::ofstream(dir / "applications/sleepy.desktop")
      << "[Desktop Entry]\nName=Sleepy Shell\nExec=/usr/bin/bash %U\n[Desktop Action x]\nName=Other\n";

  // bash holds a connection open through /dev/tcp until told to stop.
  procx::Command cmd;
  cmd.name = "bash";
  cmd.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; read -t 30 <&3"};
  auto child = procx::Start(cmd);
  ASSERT_TRUE(child) << child.error().Message();
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  int cfd = ::accept(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_GE(cfd, 0);
  int client_port = ntohs(addr.sin_port);

  ProcTables tables;
  tables.application_dirs = {dir / "applications"};
  auto info = ResolveWithProc({"127.0.0.1", client_port, port}, tables, currentPID());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PID, (*child)->Pid());
  EXPECT_EQ(std::filesystem::path(info->ProcessPath).filename(), "bash");
  EXPECT_EQ(info->AppName, "Sleepy Shell");

  tables.application_dirs.clear();
  EXPECT_EQ(ResolveWithProc({"127.0.0.1", client_port, port}, tables, currentPID())->AppName, "bash");
  // This process holds the other end, which is never taken for the client.
  EXPECT_FALSE(ResolveWithProc({"127.0.0.1", port, client_port}, tables, currentPID()));

  ::write(cfd, "x\n", 2);
  (void)(*child)->Wait(base::Background());
  ::close(cfd);
}

TEST(ProcessResolverLinux, SocketTableRows) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C350 0100007F:2328 06 00000000:00000000 00:00000000 00000000  1000        0 0\n"
      "   1: 0100007F:C350 0100007F:2328 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n";
  EXPECT_EQ(FindSocketInode(table, 50000, 9000), 4242u);
  EXPECT_EQ(FindSocketInode(table, 9000, 50000), 0u);
  EXPECT_EQ(FindSocketInode("garbage", 1, 2), 0u);
}

}  // namespace
}  // namespace quillon::capture

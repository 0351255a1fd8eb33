// The host frees everything the web globals and the HTTP host hold: runs that use them,
// including a request still waiting when the script phase ends, leave no script object
// behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/fd.h"
#include "script_host/script_run.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A loopback port that accepts connections (the kernel completes them from the backlog)
// but never answers: a request to it waits until it is aborted or the host stops.
struct SilentPort {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  SilentPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
};

std::string run(const std::string& driver, ScriptRunDiagnostics* d) {
  ScriptRunRequest r;
  r.driver_script = driver;
  r.timeout = 30s;
  r.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  r.services = std::make_shared<ScriptRunServices>();
  auto out = run_script_task(std::move(r), d);
  return out ? to_compact(*out) : "ERR:" + out.error();
}

TEST(WebGlobals, RunsLeaveNoObjectsBehind) {
  SilentPort silent;
  ASSERT_NE(silent.port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  struct Case {
    std::string driver, expected;
  } cases[] = {
      {R"((async () => {
          const d = new TextDecoder();
          const parts = [d.decode(new Uint8Array([0xe2, 0x82]), { stream: true }), d.decode(new Uint8Array([0xac]))];
          const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode("x")));
          const any = AbortSignal.any([new AbortController().signal, AbortSignal.timeout(1)]);
          await new Promise((r) => any.addEventListener("abort", r));
          const r = new Response("body"); const c = r.clone();
          const cloned = structuredClone({ m: new Map([[1, [2]]]) });
          return JSON.stringify([parts.join(""), digest.length, await c.text(), cloned.m.get(1), crypto.randomUUID().length]);
        })())",
       R"(["€",32,"body",[2],36])"},
      // A refused connection and an aborted request.
      {"(async () => { const failed = await fetch('http://127.0.0.1:1/').catch((e) => e.message);"
       " const c = new AbortController(); const p = fetch('" + url + "', { signal: c.signal }).catch((e) => e.name);"
       " setTimeout(() => c.abort(), 20); const aborted = await p;"
       " return JSON.stringify([failed, aborted]); })()",
       R"(["HTTP 连接失败或超时","AbortError"])"},
  };
  for (const auto& c : cases) {
    ScriptRunDiagnostics d;
    EXPECT_EQ(run(c.driver, &d), c.expected) << c.driver;
    EXPECT_EQ(d.objects_left, std::optional<size_t>(0)) << c.driver;
  }
}

// Requests still waiting when the script phase ends are failed by the host's stop;
// otherwise they would outlast the HTTP clean-up window and fail the run.
TEST(WebGlobals, HostStopEndsWaitingRequests) {
  SilentPort silent;
  ASSERT_NE(silent.port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  ScriptRunDiagnostics d;
  EXPECT_EQ(run("(async () => { fetch('" + url + "').catch(() => {}); __quelvarinFetch(JSON.stringify({url: '" + url +
                    "', method: 'GET', headers: []}), async () => {}).catch(() => {}); return '{}'; })()",
                &d),
            "{}");
}

}  // namespace
}  // namespace qv

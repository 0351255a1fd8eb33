/*
 * Drives run_script_task end to end through a Harness that gives each run its own command
 * catalogue, a 30 s deadline, a fresh cancellation flag and an event sink that records events.
 * Each test builds a driver script, usually through answer(), runs it, and compares one string:
 * compact JSON on success or "ERR:" plus the failure text. Tests register native commands to watch
 * the invoke bridge, the order in which calls settle, the gate after cancellation and the
 * wind-down drain. StartLatch lets a script wait until a blocking command has really begun on its
 * worker. Diagnostics checks expect objects_left to be 0.
 */
#include "script_host/script_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A run with a private command catalogue. An event of type "cancel" sets the run's
// cancellation flag, as Ctrl+C would, at an exact point of the script.
struct Harness {
  // Commands are added per test. services->commands points here, so the Harness must outlive every
  // run made from its requests.
  CommandRegistry registry;
  // Each request holds this same pointer, so members a test fills in, such as add_run_states or
  // read_kv_value, apply to every request made from this Harness.
  std::shared_ptr<ScriptRunServices> services = std::make_shared<ScriptRunServices>();
  // The sink appends from the run's side, hence mu. The test reads the list only after run has
  // returned.
  std::vector<std::string> events;
  std::mutex mu;

  Harness() { services->commands = &registry; }

  ScriptRunRequest request(std::string driver) {
    ScriptRunRequest r;
    r.driver_script = std::move(driver);
    r.timeout = 30s;
    // Each request gets a fresh flag, so one case's cancellation never carries into the next. The
    // sink captures the same shared_ptr so it can set it.
    r.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    auto flag = r.cancel_flag;
    r.event_sink = [this, flag](const std::string& event) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(event);
      auto parsed = parse_json(event);
      // The flag is set inside the sink call, so cancellation takes effect at the script's emit
      // statement, before its next statement runs.
      if (parsed && json_string(*parsed, "type") == "cancel") flag->store(true);
      // Lets a script make the sink fail on demand, to test how the emit native reports that
      // failure.
      if (parsed && json_string(*parsed, "type") == "sink-fails") return fail("console gone");
      return {};
    };
    r.services = services;
    return r;
  }
};

// Folds both outcomes into one comparable string. For example, a run answering {"a":1} gives
// {"a":1}, and a failure "x" gives ERR:x.
std::string outcome(const Result<Json>& r) { return r ? to_compact(*r) : "ERR:" + r.error(); }

std::string run(ScriptRunRequest r, ScriptRunDiagnostics* d = nullptr) {
  return outcome(run_script_task(std::move(r), d));
}

// Wraps an expression into a driver that answers its JSON.
std::string answer(const std::string& body) {
  // The async wrapper makes the completion value a promise, and JSON.stringify turns the body's
  // return value into the JSON text the run requires. For example, the body "return 1;" resolves
  // to the text 1 and the outcome 1.
  return "(async () => { " + body + " })().then((v) => JSON.stringify(v))";
}

// The cases expect three checks. The completion value must be a real promise; a thenable is
// refused, as is the result of a replaced global Promise. The promise must resolve to a string,
// and that string must be valid JSON. A thrown value with a string message gives that message, a
// newline and the stack. Other thrown values give a fixed prefix followed by their string form.
TEST(ScriptRun, DriverOutcomes) {
  struct Case {
    std::string driver, expected;
  } cases[] = {
      {R"((async()=>'{"a":1}')())", R"({"a":1})"},
      {R"((async()=>"nope")())", "ERR:JS 运行结果不是有效 JSON"},
      {R"((async()=>"{}")())", "{}"},
      {"(async()=>42)()", "ERR:JS 运行结果不是字符串"},
      {"(async()=>({}))()", "ERR:JS 运行结果不是字符串"},
      {"1", "ERR:JS 驱动脚本没有返回 Promise"},
      {"({ then(r) { r('1'); } })", "ERR:JS 驱动脚本没有返回 Promise"},
      {"(async()=>{ throw { message: 'plain' }; })()", "ERR:plain\n"},
      {"(async()=>{ throw 7; })()", "ERR:JS 运行抛出异常：7"},
      {"(async()=>{ throw { message: 5 }; })()", "ERR:JS 运行抛出异常：[object Object]\n"},
      {"(async()=>{ throw { get message() { throw 1; }, stack: 's' }; })()",
       "ERR:JS 运行抛出异常：[object Object]\ns"},
      {"throw new TypeError('sync')", "ERR:sync\n    at <eval> (eval_script)\n"},
      {"(", "ERR:unexpected token in expression: ''\n    at eval_script:1\n"},
      // Lone surrogates leave the engine as U+FFFD.
      {"(async()=>'\"' + '\\ud800x' + '\"')()", "\"\xEF\xBF\xBDx\""},
      // Replacing the global Promise does not fool the driver's checks.
      {"Promise = function(){}; (async()=>'[1]')()", "[1]"},
  };
  for (const auto& c : cases) {
    Harness h;
    ScriptRunDiagnostics d;
    EXPECT_EQ(run(h.request(c.driver), &d), c.expected) << c.driver;
    // Every case, failing ones included, must leave no script object alive when the runtime is
    // freed.
    EXPECT_EQ(d.objects_left, std::optional<size_t>(0)) << c.driver;
  }
}

TEST(ScriptRun, RejectedErrorGivesMessageAndStack) {
  Harness h;
  std::string got = run(h.request("(async()=>{ throw new Error('bad'); })()"));
  // rfind(..., 0) == 0 is a starts-with test. The stack frames themselves are not pinned, only
  // that they name eval_script.
  EXPECT_EQ(got.rfind("ERR:bad\n    at ", 0), 0u) << got;
  EXPECT_NE(got.find("eval_script"), std::string::npos) << got;
}

TEST(ScriptRun, PreparationChecks) {
  testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "ws");
  { std::ofstream(dir / "file") << "x"; }
  struct Case {
    std::optional<std::string> ws;
    bool cancelled;
    std::string expected;
  } cases[] = {
      {"rel/ws", false, "ERR:任务工作区必须是绝对路径"},
      {"", false, "ERR:任务工作区必须是绝对路径"},
      {(dir / "file").string(), false, "ERR:任务工作区必须是目录"},
      {(dir / "missing").string(), false, "ERR:任务工作区不存在或无法访问"},
      // Cancellation is looked at before the workspace.
      {"rel/ws", true, "ERR:用户中断 JS 运行"},
      {(dir / "ws").string(), false, "{}"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.request("(async()=>'{}')()");
    r.task_workspace = c.ws;
    // Setting the flag before the call stands for Ctrl+C pressed before the run starts.
    r.cancel_flag->store(c.cancelled);
    EXPECT_EQ(run(std::move(r)), c.expected) << c.ws.value_or("-");
  }
}

TEST(ScriptRun, RunStatesGetTheCanonicalWorkspaceAndLeasesAreReleasedOnce) {
  testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "ws");
  // Running through the symlink checks that add_run_states receives the resolved folder, not the
  // path as given.
  std::filesystem::create_directory_symlink(dir / "ws", dir / "link");
  Harness h;
  std::optional<std::filesystem::path> seen;
  // Counts calls to the release step. A successful run must call it exactly once.
  int released = 0;
  h.services->add_run_states = [&](const ScriptRunServices::Preparation& prep,
                                   StateRegistry&) -> Result<std::function<Status()>> {
    seen = prep.task_workspace;
    return std::function<Status()>([&]() -> Status {
      ++released;
      return {};
    });
  };
  auto r = h.request("(async()=>'{}')()");
  r.task_workspace = (dir / "link").string();
  EXPECT_EQ(run(std::move(r)), "{}");
  EXPECT_EQ(seen, dir / "ws");
  EXPECT_EQ(released, 1);

  // A failed release is the run's outcome, ahead of everything else.
  h.services->add_run_states = [](const ScriptRunServices::Preparation&,
                                  StateRegistry&) -> Result<std::function<Status()>> {
    return std::function<Status()>([]() -> Status { return fail("工作区锁不可用"); });
  };
  auto endless = h.request("(async()=>{ for(;;){} })()");
  // Without the failing release, a 1 s deadline on an endless loop would end in the deadline text.
  // The expected outcome shows the release failure takes its place.
  endless.timeout = 1s;
  EXPECT_EQ(run(std::move(endless)), "ERR:工作区锁不可用");
}

// With an override, the saved preferences are read. A providerId string, trimmed of ASCII and
// ideographic (U+3000) spaces, binds the override key to that provider. Blank, non-string, missing
// or non-object preferences bind nothing, so get_api_key answers null. Text that is not JSON fails
// the run.
TEST(ScriptRun, ProviderKeyOverrideBindsTheSavedProvider) {
  struct Case {
    std::optional<std::string> prefs;
    std::string expected;
  } cases[] = {
      {std::nullopt, "null"},
      {R"({"model":"x"})", "null"},
      {R"({"providerId":"  \u3000 "})", "null"},
      {R"({"providerId":7})", "null"},
      {R"([1])", "null"},
      {R"({"providerId":" openai\u3000"})", R"({"key":"sk-1","provider":"openai"})"},
      {"not json", "ERR:模型偏好格式无效"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Echoes whatever ProviderKeyBinding the run put into its states, or null when none was bound.
    h.registry.add("get_api_key", [](const Json&, const CommandContext& ctx) -> Result<Json> {
      auto* binding = ctx.state<ProviderKeyBinding>();
      if (!binding) return Json(nullptr);
      return Json{{"provider", binding->provider_id}, {"key", binding->key}};
    });
    h.services->kv_store_dir = [](const std::filesystem::path& root) -> Result<std::filesystem::path> {
      return root / "persistent-kv";
    };
    h.services->read_kv_value = [&](const std::filesystem::path& store,
                                    const std::string& key) -> Result<std::optional<std::string>> {
      // The store folder must be kv_store_dir applied to app_data_root: "/data" joined with
      // "persistent-kv".
      EXPECT_EQ(store, std::filesystem::path("/data/persistent-kv"));
      EXPECT_EQ(key, "quelvarin.prefs.v1");
      return c.prefs;
    };
    auto r = h.request(answer("return await invoke('get_api_key', { providerId: 'openai' });"));
    r.app_data_root = "/data";
    r.provider_key_override = "sk-1";
    EXPECT_EQ(run(std::move(r)), c.expected) << c.prefs.value_or("-");
  }
  // Without an override the preferences are not read at all.
  Harness h;
  h.services->kv_store_dir = [](const std::filesystem::path& root) -> Result<std::filesystem::path> {
    return root;
  };
  h.services->read_kv_value = [](const std::filesystem::path&,
                                 const std::string&) -> Result<std::optional<std::string>> {
    // This reader always fails. The first run still succeeds, which shows the reader is never
    // called without an override. The second run shows that its failure becomes the run's outcome.
    return fail("应用存储正在被其他进程更新，请重试");
  };
  EXPECT_EQ(run(h.request("(async()=>'{}')()")), "{}");
  auto r = h.request("(async()=>'{}')()");
  r.provider_key_override = "k";
  EXPECT_EQ(run(std::move(r)), "ERR:应用存储正在被其他进程更新，请重试");
}

// Each case keeps the engine busy in a different way: a bare loop, catastrophic regex
// backtracking, an endless microtask chain, a promise that never settles, and a loop that catches
// what is thrown inside it. All must end with the deadline text after 1 s.
TEST(ScriptRun, DeadlineEndsEndlessWork) {
  struct Case {
    std::string name, driver;
  } cases[] = {
      {"loop", "(async()=>{ for(;;){} })()"},
      {"regex", R"((async()=>{ /(a+)+$/.test("a".repeat(64) + "b"); return "{}"; })())"},
      {"jobs", "(async()=>{ for(;;) await null; })()"},
      {"pending", "(async()=>{ await new Promise(() => {}); })()"},
      {"caught", "(async()=>{ for(;;) { try { for(;;){} } catch (e) {} } })()"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.request(c.driver);
    r.timeout = 1s;
    EXPECT_EQ(run(std::move(r)), "ERR:JS 运行超过时间限制") << c.name;
  }
}

TEST(ScriptRun, CancellationWithAndWithoutGrace) {
  // Used as a prefix, so each body carries on right after the flag is set.
  const std::string cancel = "__quelvarinEmitEvent(JSON.stringify({type:'cancel'}));";
  struct Case {
    std::string name, body;
    bool grace;
    std::string expected;
  } cases[] = {
      // The script sees the flag and answers within the window: its answer counts.
      {"answers", cancel + "return { seen: __quelvarinCancellationRequested() };", true,
       R"({"seen":true})"},
      {"no grace", cancel + "return 1;", false, "ERR:用户中断 JS 运行"},
      {"ignores", cancel + "for(;;){}", true, "ERR:用户中断 JS 运行"},
      {"ignores, no grace", cancel + "for(;;){}", false, "ERR:用户中断 JS 运行"},
      {"waits", cancel + "await new Promise(() => {});", true, "ERR:用户中断 JS 运行"},
  };
  // With grace, an answer given within the window counts. Without grace, the run fails even if the
  // script returns at once. Looping or waiting past the window also fails, with or without grace.
  for (const auto& c : cases) {
    Harness h;
    auto r = h.request(answer(c.body));
    r.cancel_grace = c.grace;
    EXPECT_EQ(run(std::move(r)), c.expected) << c.name;
  }
}

TEST(ScriptRun, RunEventNative) {
  std::string big_type = std::string(4 * 1024 * 1024 - 12, 'x');
  struct Case {
    std::string name, expr;
    bool with_sink;
    std::string expected;
  } cases[] = {
      {"ok", "'{\"type\" : \"a\"}'", true, "null"},
      {"empty type", "'{\"type\":\"\"}'", true, "null"},
      {"exact limit", "'{\"type\":\"' + 'x'.repeat(4194304 - 11) + '\"}'", true, "null"},
      {"over limit", "'{\"type\":\"' + 'x'.repeat(4194304 - 10) + '\"}'", true, "\"运行事件超过大小上限\""},
      {"not json", "'{'", true, "\"运行事件不是有效 JSON\""},
      {"array", "'[1]'", true, "\"运行事件格式无效\""},
      {"numeric type", "'{\"type\":1}'", true, "\"运行事件格式无效\""},
      {"no sink", "'{\"type\":\"a\"}'", false, "\"未配置运行事件输出\""},
      {"no sink, bad", "'[1]'", false, "\"运行事件格式无效\""},
      {"sink fails", "'{\"type\":\"sink-fails\"}'", true, "\"运行事件输出失败\""},
      {"not a string", "{ type: 'a' }", true, "\"TypeError\""},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.request(answer("try { return __quelvarinEmitEvent(" + c.expr +
                              ") ?? null; } catch (e) { return e instanceof TypeError ? 'TypeError' : e.message; }"));
    // The "no sink, bad" case shows the format is checked before the missing sink.
    if (!c.with_sink) r.event_sink = nullptr;
    EXPECT_EQ(run(std::move(r)), c.expected) << c.name;
  }
  Harness h;
  EXPECT_EQ(run(h.request(answer("__quelvarinEmitEvent('{\"type\" :  \"a\",\"z\":1}'); return 0;"))), "0");
  ASSERT_EQ(h.events.size(), 1u);
  // The sink gets the text byte for byte, spacing and extra fields included, not a reserialised
  // copy.
  EXPECT_EQ(h.events[0], "{\"type\" :  \"a\",\"z\":1}");
}

TEST(ScriptRun, TerminalInputNative) {
  Harness h;
  // Without an input_source, the native is not defined at all.
  EXPECT_EQ(run(h.request(answer("return typeof __quelvarinPollInput;"))), "\"undefined\"");
  struct Case {
    Result<std::optional<std::string>> input;
    std::string expected;
  } cases[] = {
      {std::optional<std::string>(), "\"none\""},
      {std::optional<std::string>("是"), "\"是\""},
      {std::optional<std::string>(std::string(65536, 'y')), "65536"},
      {std::optional<std::string>(std::string(65537, 'y')), "\"终端输入超过大小上限\""},
      {fail("tty gone"), "\"终端输入不可用\""},
  };
  for (const auto& c : cases) {
    Harness h;
    // Texts longer than 9 come back as their length, so the 64 KiB cases stay short: 65536 bytes
    // pass and 65537 are refused.
    auto r = h.request(answer(
        "try { const v = __quelvarinPollInput(); return v === undefined ? 'none' : v.length > 9 ? "
        "v.length : v; } catch (e) { return e.message; }"));
    auto input = c.input;
    // Every poll gets the same Result. A failed Result surfaces as a thrown error with a fixed
    // message, not the source's own text.
    r.input_source = [input]() { return input; };
    EXPECT_EQ(run(std::move(r)), c.expected);
  }
}

TEST(ScriptRun, GlobalsAndTheirArity) {
  Harness h;
  std::string names =
      "['__quelvarinCancellationRequested','__quelvarinEmitEvent','setTimeout','setInterval',"
      "'clearTimeout','clearInterval','invoke']";
  // Function.length is pinned for each global. For example, setTimeout reports 1 even though it
  // passes extra arguments on to its callback.
  EXPECT_EQ(run(h.request(answer("return " + names + ".map((n) => n + ':' + globalThis[n].length);"))),
            R"(["__quelvarinCancellationRequested:0","__quelvarinEmitEvent:1","setTimeout:1","setInterval:1","clearTimeout:1","clearInterval:1","invoke:1"])");
  // clearTimeout and clearInterval must be the same function object, and a global QuelvarinCore
  // object must exist.
  EXPECT_EQ(run(h.request(answer("return [clearTimeout === clearInterval, typeof QuelvarinCore];"))),
            R"([true,"object"])");
}

// Ids start at 1 and are not reused after a clear (a=1, b=2 cleared, c=3). A string callback
// throws without using an id. Extra arguments reach the callback. Delay 0 fires only after pending
// microtasks. A 2147483648 ms delay fires promptly. Numeric-string ids clear their timer. Timers
// are capped at 4096, and clearing one admits another.
TEST(ScriptRun, Timers) {
  struct Case {
    std::string name, body, expected;
  } cases[] = {
      {"ids", "const a = setTimeout(() => {}, 1e6); const b = setTimeout(() => {}, 1e6); clearTimeout(b); "
              "const c = setTimeout(() => {}, 1e6); return [a, b, c];", "[1,2,3]"},
      {"string callback", "try { setTimeout('x', 1); } catch (e) { return [e.name, e.message, setTimeout(() => {}, 1)]; }",
       R"(["TypeError","原生定时器只接受函数，不执行字符串代码",1])"},
      {"order", "const o = []; await new Promise((r) => { setTimeout(() => { o.push('late'); r(); }, 30); "
                "setTimeout((x, y) => o.push(x + y), 'abc', 'p', 'q'); setTimeout(() => o.push(1.9), 1.9); }); return o;",
       R"(["pq",1.9,"late"])"},
      {"zero waits for the job", "let fired = false; setTimeout(() => { fired = true; }, 0); "
                                 "await null; const now = fired; await new Promise((r) => setTimeout(r, 5)); return [now, fired];",
       "[false,true]"},
      {"wrapping delay", "const t = Date.now(); await new Promise((r) => setTimeout(r, 2147483648)); return Date.now() - t < 10000;",
       "true"},
      {"interval clears itself", "let n = 0; await new Promise((r) => { const id = setInterval(() => { if (++n === 3) { clearInterval(id); "
                                 "setTimeout(r, 20); } }, 1); }); return n;", "3"},
      {"clear own one-shot", "await new Promise((r) => { const id = setTimeout(() => { clearTimeout(id); r(); }, 1); }); return 'ok';",
       "\"ok\""},
      {"numeric string clears", "let hit = false; const id = setTimeout(() => { hit = true; }, 5); clearTimeout(String(id)); "
                                "clearTimeout(); await new Promise((r) => setTimeout(r, 20)); return hit;", "false"},
      {"limit", "const ids = []; let err; try { for (;;) ids.push(setTimeout(() => {}, 1e6)); } catch (e) { err = [e.name, e.message]; } "
                "const n = ids.length; clearTimeout(ids[0]); const again = setTimeout(() => {}, 1e6); return [n, err, again > 0];",
       R"([4096,["RangeError","定时器数量超限或 ID 重复"],true])"},
  };
  for (const auto& c : cases) {
    Harness h;
    ScriptRunDiagnostics d;
    EXPECT_EQ(run(h.request(answer(c.body)), &d), c.expected) << c.name;
    // Timers still pending when the run ends, such as the 1e6 ms ones, must not keep objects
    // alive.
    EXPECT_EQ(d.objects_left, std::optional<size_t>(0)) << c.name;
  }
}

// Ends the run with the timer failure text even while the driver waits on a promise that never
// settles. A rejected promise from an async callback counts too, and the first failure wins over
// later ones.
TEST(ScriptRun, FailedTimerCallbackEndsTheRun) {
  struct Case {
    std::string name, body, expected_prefix;
  } cases[] = {
      {"throws", "setTimeout(() => { throw new RangeError('r1'); }, 1); await new Promise(() => {});",
       "ERR:JS 定时器回调失败：RangeError: r1\n    at "},
      {"number", "setTimeout(() => { throw 42; }, 1); await new Promise(() => {});", "ERR:JS 定时器回调失败：42\n"},
      {"first wins", "setTimeout(() => { throw 1; }, 1); setTimeout(() => { throw 2; }, 1); await new Promise(() => {});",
       "ERR:JS 定时器回调失败：1\n"},
      {"rejected thenable", "setInterval(async () => { throw 'async'; }, 1); await new Promise(() => {});",
       "ERR:JS 定时器回调失败：async\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    std::string got = run(h.request(answer(c.body)));
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name << ": " << got;
  }
  Harness h;
  // The full text for a thrown number: prefix, value, newline, and nothing after it.
  EXPECT_EQ(run(h.request(answer("setTimeout(() => { throw 42; }, 1); await new Promise(() => {});"))),
            "ERR:JS 定时器回调失败：42\n");
}

// One Harness serves every case, so its registry is shared. Each case checks objects_left on its
// own run.
TEST(ScriptRun, InvokeBridge) {
  Harness h;
  h.registry.add("get_runtime_environment", [](const Json& args, const CommandContext&) -> Result<Json> {
    return args;
  });
  h.registry.add("persistent_kv_list", [](const Json&, const CommandContext&) -> Result<Json> {
    return Json(nullptr);
  });
  h.registry.add("persistent_kv_migrate_secrets", [](const Json&, const CommandContext&) -> Result<Json> {
    // An empty failure text still rejects the call; the error message is then "".
    return fail("");
  });
  struct Case {
    std::string name, body, expected;
  } cases[] = {
      {"default args", "return await invoke('get_runtime_environment');", "{}"},
      {"args", "return await invoke('get_runtime_environment', { key: 'quelvarin.a', n: [1, '二'] });",
       R"({"key":"quelvarin.a","n":[1,"二"]})"},
      {"null result", "return [await invoke('persistent_kv_list')];", "[null]"},
      {"null args", "try { await invoke('get_runtime_environment', null); } catch (e) { return e.message; }",
       "\"命令参数必须是对象\""},
      {"empty error still throws", "try { await invoke('persistent_kv_migrate_secrets', {}); return 'no'; } catch (e) { return e.message; }",
       "\"\""},
      {"unknown", "try { await invoke('no_such'); } catch (e) { return e.message; }", "\"原生运行时尚未接入该命令\""},
      {"cyclic args", "const a = {}; a.a = a; try { await invoke('get_runtime_environment', a); } catch (e) { return e.name; }",
       "\"TypeError\""},
      {"function args", "try { await invoke('get_runtime_environment', () => 1); } catch (e) { return e.name; }", "\"TypeError\""},
      {"number name", "try { await invoke(5); } catch (e) { return e.name; }", "\"TypeError\""},
  };
  for (const auto& c : cases) {
    ScriptRunDiagnostics d;
    EXPECT_EQ(run(h.request(answer(c.body)), &d), c.expected) << c.name;
    EXPECT_EQ(d.objects_left, std::optional<size_t>(0)) << c.name;
  }
}

// The slow call blocks until persistent_kv_list runs, and that call is sent only after the fast
// result has arrived. So "fast" is pushed before "slow". The test can only pass if calls run on
// separate workers at the same time.
TEST(ScriptRun, CallsSettleInTheOrderTheirWorkersFinish) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The first call ends only when a third one, sent after the second settled, says so.
  h.registry.add("detect_toolchains", [&](const Json&, const CommandContext&) -> Result<Json> {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return Json("slow");
  });
  h.registry.add("get_runtime_environment", [](const Json&, const CommandContext&) -> Result<Json> {
    return Json("fast");
  });
  h.registry.add("persistent_kv_list", [&](const Json&, const CommandContext&) -> Result<Json> {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
    return Json(nullptr);
  });
  EXPECT_EQ(run(h.request(answer("const o = []; const slow = invoke('detect_toolchains').then((v) => o.push(v)); "
                                 "o.push(await invoke('get_runtime_environment')); await invoke('persistent_kv_list'); "
                                 "await slow; return o;"))),
            R"(["fast","slow"])");
}

TEST(ScriptRun, GateAfterCancellationAdmitsOnlyCleanupCommands) {
  for (bool grace : {true, false}) {
    Harness h;
    h.registry.add("persistent_kv_list", [](const Json&, const CommandContext&) -> Result<Json> {
      return Json("stored");
    });
    h.registry.add("detect_toolchains", [](const Json&, const CommandContext&) -> Result<Json> {
      return Json("read");
    });
    auto r = h.request(answer(
        "__quelvarinEmitEvent(JSON.stringify({type:'cancel'})); const m = async (c) => { try { return await invoke(c, {}); } "
        "catch (e) { return e.message; } }; return [await m('persistent_kv_list'), await m('detect_toolchains')];"));
    r.cancel_grace = grace;
    // With grace, the script keeps running: persistent_kv_list is still served while
    // detect_toolchains is refused with a message. Without grace, the run ends with the
    // interruption text.
    EXPECT_EQ(run(std::move(r)), grace ? R"(["stored","运行已停止，拒绝新命令"])" : "ERR:用户中断 JS 运行");
  }
}

// Lets a script wait until a blocking command has really started on its worker: the
// command `get_runtime_environment` answers only once `detect_toolchains` is running.
struct StartLatch {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // started never goes back to false, so every wait after the first mark returns at once.
  void mark() {
    std::lock_guard<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
  }
  void add_to(CommandRegistry& registry) {
    registry.add("get_runtime_environment", [this](const Json&, const CommandContext&) -> Result<Json> {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return started; });
      return Json(true);
    });
  }
};

// The first invoke is not awaited, so the script answers 1 while detect_toolchains is still on its
// worker. Awaiting the latch command ensures it has started by then.
const char* kStartSlowCommand = "invoke('detect_toolchains'); await invoke('get_runtime_environment'); return 1;";

TEST(ScriptRun, WindDownWaitsForCommandsInFlight) {
  Harness h;
  StartLatch latch;
  latch.add_to(h.registry);
  std::atomic<bool> finished{false};
  h.registry.add("detect_toolchains", [&](const Json&, const CommandContext&) -> Result<Json> {
    latch.mark();
    std::this_thread::sleep_for(300ms);
    finished = true;
    return Json("late");
  });
  bool finished_at_release = false;
  h.services->add_run_states = [&](const ScriptRunServices::Preparation&,
                                   StateRegistry&) -> Result<std::function<Status()>> {
    return std::function<Status()>([&]() -> Status {
      // Records, at the moment the leases are released, whether the 300 ms command had returned.
      // True shows the drain waited for it.
      finished_at_release = finished.load();
      return {};
    });
  };
  // The script answers before the command ends; the leases go only after it ended.
  EXPECT_EQ(run(h.request(answer(kStartSlowCommand))), "1");
  EXPECT_TRUE(finished_at_release);
}

TEST(ScriptRun, HungCommandDoesNotHoldTheRunForever) {
  // The hung worker outlives the run (and this test), so what it uses is never freed.
  auto* h = new Harness();
  auto* latch = new StartLatch();
  latch->add_to(h->registry);
  auto release_hang = std::make_shared<std::atomic<bool>>(false);
  // Captures shared or heap pointers only, never locals, because the worker keeps looping after
  // this test returns.
  h->registry.add("detect_toolchains", [release_hang, latch](const Json&, const CommandContext&) -> Result<Json> {
    latch->mark();
    while (!release_hang->load()) std::this_thread::sleep_for(50ms);
    return Json(nullptr);
  });
  auto released = std::make_shared<bool>(false);
  h->services->add_run_states = [released](const ScriptRunServices::Preparation&,
                                           StateRegistry&) -> Result<std::function<Status()>> {
    return std::function<Status()>([released]() -> Status {
      *released = true;
      return {};
    });
  };
  ScriptRunDiagnostics d;
  // The script answered 1, but the drain's timeout text becomes the outcome.
  EXPECT_EQ(run(h->request(answer(kStartSlowCommand)), &d), "ERR:原生命令清理超过时间限制");
  EXPECT_TRUE(d.drain_timed_out);
  // The leases stay for owner-death pruning.
  EXPECT_FALSE(*released);
  // Lets the stray worker leave its loop.
  release_hang->store(true);
}

// Runaway recursion must throw "stack overflow" inside the script, while 300 nested calls still
// fit. Each push in the memory case adds a new 1 MiB string, so the heap limit is reached after
// about 64 pushes and surfaces as a catchable error.
TEST(ScriptRun, EngineLimits) {
  struct Case {
    std::string name, body, expected;
  } cases[] = {
      {"deep recursion is an error, not a crash",
       "const f = (n) => f(n + 1) + 1; try { f(0); } catch (e) { return e.message; }", "\"stack overflow\""},
      {"recursion depth available", "const f = (n) => n === 0 ? 0 : f(n - 1) + 1; return f(300);", "300"},
      {"memory limit", "try { const a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length); } catch (e) { return 'caught'; }",
       "\"caught\""},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(run(h.request(answer(c.body))), c.expected) << c.name;
  }
}

TEST(ScriptRun, ManyRunsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight runs on eight threads, each with its own Harness and timer, must each get back their own
  // index.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Harness h;
      std::string expected = "[" + std::to_string(i) + "]";
      if (run(h.request(answer("await new Promise((r) => setTimeout(r, 5)); return [" + std::to_string(i) + "];"))) ==
          expected)
        ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace qv

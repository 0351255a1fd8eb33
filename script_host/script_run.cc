#include "script_host/script_run.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/utf8.h"
#include "script_host/run_state.h"

namespace qv {

using script::Clock;
using script::Engine;
using script::RunState;
using script::Value;
using script::Args;

namespace {

constexpr size_t kInterpreterStack = 8 * 1024 * 1024;
constexpr auto kCancelWatch = std::chrono::milliseconds(10);
constexpr auto kHttpCleanup = std::chrono::seconds(2);
// A command that hangs (a locked keyring, a wedged git) must not keep the run from
// ending: past this the run fails and keeps its leases for owner-death pruning.
constexpr auto kDrainLimit = std::chrono::seconds(10);

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim_unicode_space(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t pos = begin;
    if (!is_unicode_space(utf8_decode(s, pos))) break;
    begin = pos;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    if (!is_unicode_space(utf8_decode(s, pos))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// The driver's promise as it settles.
struct Phase {
  bool done = false;
  std::optional<std::string> result;  // fulfilled with a string
  Value exception;                    // rejected or threw
  bool has_exception = false;
  std::string failure;                // a failure the host describes itself
};

// Runs posted completions, due timers and engine jobs; stops early once a watcher has
// something to say, so a script that keeps queueing jobs cannot starve them.
bool pump(RunState& run, const Phase& phase, const std::function<bool()>& watchers_due) {
  bool progress = run.loop->run_ready();
  while (run.engine->has_pending_job()) {
    run.engine->run_pending_job();
    progress = true;
    if (phase.done || watchers_due()) break;
  }
  return progress;
}

bool error_signalled(RunState& run) {
  std::lock_guard<std::mutex> lock(run.script_error_mu);
  return run.script_error_signalled;
}

// A string property of a thrown object; nullopt when missing, not a string, or when
// reading it threw (that exception is dropped: the run is over).
std::optional<std::string> string_property(Engine& e, const Value& obj, const char* name) {
  Value v = e.get(obj, name);
  if (v.is_exception()) {
    (void)e.take_exception();
    return std::nullopt;
  }
  return e.string_value(v.raw());
}

// The binding layer's own words for a failure that carries no usable message.
std::string describe_value(Engine& e, const Value& v) {
  auto shown = e.to_string(v.raw());
  if (!shown) (void)e.take_exception();
  return "JS 运行抛出异常：" + shown.value_or("（无法显示的值）");
}

std::string describe_failure(Engine& e, const Phase& phase) {
  if (!phase.has_exception) return phase.failure;
  const Value& exc = phase.exception;
  if (!exc.is_object()) return describe_value(e, exc);
  auto message = string_property(e, exc, "message");
  if (!message) message = describe_value(e, exc);
  return *message + "\n" + string_property(e, exc, "stack").value_or("");
}

Result<Json> execute(RunState& run, const std::function<Status()>& release_leases,
                     ScriptRunDiagnostics* diagnostics) {
  auto engine = Engine::create(script::kRunMemoryLimit, script::kRunMaxStack);
  if (!engine) return fail(engine.error());
  run.engine = std::move(*engine);
  run.loop = std::make_unique<script::RunLoop>();
  run.engine->set_interrupt_check([&run] { return run.interrupt_now(); });
  Engine& e = *run.engine;

  Phase phase;
  {
    Value completion = setup_script_context(run);
    if (completion.is_exception()) {
      phase.done = true;
      phase.exception = e.take_exception();
      phase.has_exception = true;
    } else if (!e.is_promise(completion)) {
      phase.done = true;
      phase.failure = "JS 驱动脚本没有返回 Promise";
    } else {
      Phase* p = &phase;
      bool attached = e.then(
          completion,
          [p](Engine& e, const Args& args) -> Value {
            p->done = true;
            if (auto text = e.string_value(args.at(0))) p->result = std::move(*text);
            else p->failure = "JS 运行结果不是字符串";
            return e.undefined();
          },
          [p](Engine& e, const Args& args) -> Value {
            p->done = true;
            p->exception = Value(e.context(), JS_DupValue(e.context(), args.at(0)));
            p->has_exception = true;
            return e.undefined();
          });
      if (!attached) {
        phase.done = true;
        phase.exception = e.take_exception();
        phase.has_exception = true;
      }
    }
  }

  // Supervision: the script phase against the timer-failure signal, the deadline and the
  // cancellation watch. Outcomes do not depend on which of several ready ones is looked
  // at first (the precedence below settles them), so the order here is fixed.
  bool grace = false;
  Clock::time_point grace_end{};
  auto watchers_due = [&] {
    auto now = Clock::now();
    if (error_signalled(run)) return true;
    if (grace) return now >= grace_end;
    return now >= run.deadline || run.cancelled();
  };
  for (;;) {
    bool progress = pump(run, phase, watchers_due);
    if (phase.done || error_signalled(run)) break;
    auto now = Clock::now();
    if (!grace) {
      if (now >= run.deadline) break;
      if (run.cancelled()) {
        if (!run.cancel_grace) break;
        {
          std::lock_guard<std::mutex> lock(run.cancel_seen_mu);
          if (!run.cancel_seen_at) run.cancel_seen_at = now;
        }
        // The clean-up window: the script may still return its own result, but the
        // commands it started are told to stop now. A failure here is the wind-down's.
        (void)stop_native_commands(*run.command_host);
        grace = true;
        grace_end = now + script::kCancelGrace;
        continue;
      }
    } else if (now >= grace_end) {
      break;
    }
    if (!progress) run.loop->wait(grace ? grace_end : std::min(run.deadline, now + kCancelWatch));
  }

  // Wind-down, always in this order.
  run.run_stopped->store(true);
  run.http->stop();
  bool http_timed_out = false;
  auto http_end = Clock::now() + kHttpCleanup;
  while (run.http->in_flight.load() > 0) {
    if (Clock::now() >= http_end) {
      http_timed_out = true;
      break;
    }
    // A failure of such a job is ignored: the script phase is over.
    if (e.has_pending_job()) e.run_pending_job();
    else if (!run.loop->run_ready()) run.loop->wait(http_end);
  }
  Status stopped = stop_native_commands(*run.command_host);
  bool drained = run.inflight->wait_zero_for(kDrainLimit);
  Status released;
  if (drained && release_leases) released = release_leases();

  Result<Json> outcome = fail("");
  std::optional<std::string> timer_failure;
  {
    std::lock_guard<std::mutex> lock(run.script_error_mu);
    timer_failure = std::move(run.script_error);
    run.script_error.reset();
  }
  bool script_string = phase.done && phase.result.has_value();
  if (!drained) outcome = fail("原生命令清理超过时间限制");
  else if (!released) outcome = fail(released.error());
  else if (!stopped) outcome = fail(stopped.error());
  else if (http_timed_out) outcome = fail("HTTP 请求清理超过时间限制");
  else if (run.cancelled() && (!run.cancel_grace || !script_string)) outcome = fail("用户中断 JS 运行");
  else if (timer_failure) outcome = fail("JS 定时器回调失败：" + *timer_failure);
  else if (Clock::now() >= run.deadline || !phase.done) outcome = fail("JS 运行超过时间限制");
  else if (script_string) {
    auto parsed = parse_json(*phase.result);
    if (parsed) outcome = std::move(*parsed);
    else outcome = fail("JS 运行结果不是有效 JSON");
  } else {
    outcome = fail(describe_failure(e, phase));
  }

  // Free every script value the host holds before the runtime goes.
  run.loop->queue()->close();
  for (auto& release : run.release_values) release();
  run.release_values.clear();
  phase.exception = Value();
  auto left = run.engine->shutdown();
  if (diagnostics) {
    diagnostics->objects_left = left;
    diagnostics->drain_timed_out = !drained;
  }
  run.engine.reset();
  run.loop.reset();
  return outcome;
}

struct ThreadJob {
  std::function<void()> body;
};

void* thread_main(void* arg) {
  static_cast<ThreadJob*>(arg)->body();
  return nullptr;
}

// Runs `body` on a new thread with an 8 MiB stack and waits for it.
Status run_on_interpreter_thread(std::function<void()> body) {
  ThreadJob job{std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kInterpreterStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("无法创建 JS 运行线程");
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace

bool script::RunState::interrupt_now() {
  auto now = Clock::now();
  if (now >= deadline) return true;
  if (!cancelled()) return false;
  if (!cancel_grace) return true;
  std::lock_guard<std::mutex> lock(cancel_seen_mu);
  if (!cancel_seen_at) cancel_seen_at = now;
  return now - *cancel_seen_at >= kCancelGrace;
}

Result<Json> run_script_task(ScriptRunRequest request, ScriptRunDiagnostics* diagnostics) {
  if (request.cancel_flag && request.cancel_flag->load()) return fail("用户中断 JS 运行");
  auto start = Clock::now();
  auto limit = std::chrono::duration_cast<Clock::duration>(request.timeout);
  if (request.timeout.count() < 0 || limit > Clock::time_point::max() - start)
    return fail("JS 运行时间限制无效");

  std::optional<std::filesystem::path> workspace;
  if (request.task_workspace) {
    const std::string& given = *request.task_workspace;
    if (given.empty() || given.front() != '/') return fail("任务工作区必须是绝对路径");
    char* real = ::realpath(given.c_str(), nullptr);
    if (!real) return fail("任务工作区不存在或无法访问");
    workspace = std::filesystem::path(real);
    std::free(real);
    struct stat st;
    if (::stat(workspace->c_str(), &st) != 0) return fail("任务工作区不存在或无法访问");
    if (!S_ISDIR(st.st_mode)) return fail("任务工作区必须是目录");
  }

  static const ScriptRunServices kNoServices;
  const ScriptRunServices& services = request.services ? *request.services : kNoServices;
  std::optional<std::filesystem::path> store_dir;
  if (services.kv_store_dir) {
    auto dir = services.kv_store_dir(request.app_data_root);
    if (!dir) return fail(dir.error());
    store_dir = std::move(*dir);
  }

  std::optional<ProviderKeyBinding> binding;
  if (request.provider_key_override) {
    std::string prefs = "{}";
    if (services.read_kv_value && store_dir) {
      auto stored = services.read_kv_value(*store_dir, "quelvarin.prefs.v1");
      if (!stored) return fail(stored.error());
      if (stored->has_value()) prefs = **stored;
    }
    auto parsed = parse_json(prefs);
    if (!parsed) return fail("模型偏好格式无效");
    // Anything but a usable provider id drops the override without a word.
    if (auto id = json_string(*parsed, "providerId")) {
      std::string trimmed = trim_unicode_space(*id);
      if (!trimmed.empty()) binding = ProviderKeyBinding{trimmed, *request.provider_key_override};
    }
  }

  auto run = std::make_unique<RunState>();
  run->deadline = start + limit;
  run->cancel_flag = request.cancel_flag ? request.cancel_flag
                                         : std::make_shared<std::atomic<bool>>(false);
  run->cancel_grace = request.cancel_grace;
  run->event_sink = request.event_sink;
  run->input_source = request.input_source;
  run->driver_script = std::move(request.driver_script);
  run->agent_bundle = services.agent_bundle;
  run->agent_bundle_bytecode = services.agent_bundle_bytecode;
  run->command_host = std::make_shared<CommandHostState>();
  run->command_host->write_permission = request.allow_write;
  run->command_host->sandbox_enforcement = request.sandbox_available;

  auto states = std::make_shared<StateRegistry>();
  states->add(run->command_host);
  states->add(std::make_shared<RouterRunState>(RouterRunState{run->run_stopped, request.allow_write}));
  if (binding) states->add(std::make_shared<ProviderKeyBinding>(*binding));
  std::function<Status()> release_leases;
  if (services.add_run_states) {
    ScriptRunServices::Preparation prep{workspace, request.app_data_root, store_dir, binding,
                                       request.allow_write};
    auto added = services.add_run_states(prep, *states);
    if (!added) return fail(added.error());
    release_leases = std::move(*added);
  }

  NativeCommandContext& ctx = run->native_ctx;
  ctx.deadline = run->deadline;
  ctx.stop_flag = run->run_stopped;
  ctx.cancel_flag = run->cancel_flag;
  ctx.inflight = run->inflight;
  ctx.admit_cleanup = request.cancel_grace;
  ctx.allow_write = request.allow_write;
  ctx.commands = services.commands;
  ctx.run_states = states;

  Result<Json> outcome = fail("JS 运行线程未结束");
  Status started = run_on_interpreter_thread(
      [&] {
        try {
          outcome = execute(*run, release_leases, diagnostics);
        } catch (const std::exception& e) {
          outcome = fail(std::string("JS 运行失败：") + e.what());
        }
      });
  if (!started) return fail(started.error());
  return outcome;
}

}  // namespace qv

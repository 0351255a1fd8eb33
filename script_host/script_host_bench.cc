// Start-up of a headless run: a fresh runtime on its own thread, natives, shims, the
// agent bundle and a trivial driver, measured end to end through run_script_task.
// Reported as a median over repetitions. Run: build/script_host/script_host_bench
#include <benchmark/benchmark.h>

#include <string>

#include "script_host/engine.h"
#include "script_host/script_run.h"

namespace {

// About 1 MB of code shaped like the bundler's output: many small modules with classes,
// closures, object literals and strings, gathered into one exports object.
std::string synthetic_bundle(size_t target_bytes) {
  std::string out = "var QuelvarinCore = (() => {\n  const exports = {};\n";
  for (int i = 0; out.size() < target_bytes; ++i) {
    std::string n = std::to_string(i);
    out += "  // module " + n + "\n";
    out += "  class Store" + n + " {\n    constructor(options = {}) { this.items = new Map(); this.limit = options.limit ?? " + n +
           "; this.name = `store-" + n + "`; }\n"
           "    add(key, value) { if (this.items.size >= this.limit) { const first = this.items.keys().next().value; this.items.delete(first); }"
           " this.items.set(key, { value, at: Date.now(), tags: [\"a\", \"b\", \"c\"] }); return this; }\n"
           "    get(key) { const hit = this.items.get(key); return hit ? hit.value : undefined; }\n"
           "    toJSON() { return { name: this.name, size: this.items.size, keys: [...this.items.keys()] }; }\n  }\n";
    out += "  function format" + n + "(input, opts) {\n    const parts = String(input).split(/\\s+/).filter(Boolean);\n"
           "    const mapped = parts.map((p, idx) => idx % 2 ? p.toUpperCase() : p.toLowerCase());\n"
           "    if (opts && opts.join === false) return mapped;\n"
           "    return mapped.join(opts?.separator ?? \" \") + \" (模块 " + n + " 的说明文字，用于测量解析时间)\";\n  }\n";
    out += "  const table" + n + " = { id: " + n + ", label: \"entry-" + n +
           "\", flags: { enabled: true, retries: 3, backoff: [100, 200, 400] }, describe() { return format" + n +
           "(this.label, { separator: \"-\" }); } };\n";
    out += "  exports.Store" + n + " = Store" + n + "; exports.format" + n + " = format" + n + "; exports.table" + n +
           " = table" + n + ";\n";
  }
  out += "  return exports;\n})();\n";
  return out;
}

void run_startup(benchmark::State& state, std::string_view source, std::string_view bytecode) {
  static qv::CommandRegistry registry;
  auto services = std::make_shared<qv::ScriptRunServices>();
  services->commands = &registry;
  services->agent_bundle = source;
  services->agent_bundle_bytecode = bytecode;
  for (auto _ : state) {
    qv::ScriptRunRequest request;
    request.driver_script = "(async () => JSON.stringify({ ok: typeof QuelvarinCore === 'object' }))()";
    request.timeout = std::chrono::seconds(30);
    request.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    request.services = services;
    auto result = qv::run_script_task(std::move(request));
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}

// The embedded bundle, compiled at build time.
void BM_RunStartupEmbeddedBundle(benchmark::State& state) { run_startup(state, {}, {}); }

// A 1 MB bundle parsed from source on every run.
void BM_RunStartup1MBBundle(benchmark::State& state) {
  static const std::string bundle = synthetic_bundle(1 << 20);
  state.counters["bundle_bytes"] = static_cast<double>(bundle.size());
  run_startup(state, bundle, {});
}

// The same bundle compiled ahead, as the build does for the embedded one.
void BM_RunStartup1MBBundleCompiled(benchmark::State& state) {
  static const std::string bytecode = *qv::script::compile_script(synthetic_bundle(1 << 20));
  run_startup(state, {}, bytecode);
}

BENCHMARK(BM_RunStartupEmbeddedBundle)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunStartup1MBBundle)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunStartup1MBBundleCompiled)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

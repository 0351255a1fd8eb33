// The one place that turns a bare context into the environment the agent bundle expects.
// The order is fixed: later steps use what earlier ones installed (the prelude uses the
// timers, the bundle reaches native commands through `invoke`, the driver calls the
// bundle's exports).
#include "script_host/run_state.h"
#include "script_host/embedded_scripts.h"

namespace qv::script {

namespace {

Value evaluate_for_effect(Engine& e, std::string_view source) {
  Value v = e.eval(source);
  if (v.is_exception()) return v;
  return {};
}

// The bundle is compiled at build time: parsing a megabyte of source would dominate the
// start of every run.
Value evaluate_bundle(RunState& run) {
  Engine& e = *run.engine;
  if (!run.agent_bundle_bytecode.empty()) {
    Value v = e.eval_compiled(run.agent_bundle_bytecode);
    return v.is_exception() ? v : Value();
  }
  if (!run.agent_bundle.empty()) return evaluate_for_effect(e, run.agent_bundle);
  Value v = e.eval_compiled(embedded_agent_bundle_bytecode());
  return v.is_exception() ? v : Value();
}

using Step = Value (*)(RunState&);

// Natives first, then the shims over them, the prelude (which needs the timers), then
// `invoke`, then the bundle.
constexpr Step kSteps[] = {
    install_cancellation_native,
    install_input_native,
    install_crypto,
    install_text_encoding,
    install_fetch_natives,
    install_event_native,
    install_timers,
    install_prelude,
    install_invoke,
    evaluate_bundle,
};

}  // namespace

Value setup_script_context(RunState& run) {
  for (Step step : kSteps) {
    Value failed = step(run);
    if (failed.is_exception()) return failed;
  }
  return run.engine->eval(run.driver_script);
}

}  // namespace qv::script

// The one place that turns a bare context into the environment the agent bundle expects.
// The order is fixed: later steps use what earlier ones installed (the prelude uses the
// timers, the bundle reaches native commands through `invoke`, the driver calls the
// bundle's exports).
#include "script_host/run_state.h"
#include "agent/bundle.h"

namespace qv::script {

namespace {

Value evaluate_for_effect(Engine& e, std::string_view source) {
  Value v = e.eval(source);
  if (v.is_exception()) return v;
  return {};
}

Value evaluate_bundle(RunState& run) {
  return evaluate_for_effect(*run.engine,
                             run.agent_bundle.empty() ? agent_bundle_source() : run.agent_bundle);
}

using Step = Value (*)(RunState&);

// Natives first, then the shims over them, then `invoke`, then the bundle. The crypto,
// text-encoding and fetch natives take their places after the input native, and the
// prelude after the timers.
constexpr Step kSteps[] = {
    install_cancellation_native,
    install_input_native,
    install_event_native,
    install_timers,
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

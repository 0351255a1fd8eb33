/*
 * Builds the one process-wide ScriptRunServices that headless script runs use, and supplies the
 * hook that adds each run's own states to its StateRegistry. The services are created on the first
 * call and shared afterward; the command registry they point at lives in a function-local static
 * for the rest of the process. add_run_states registers the storage binding, the lease state and,
 * when a task workspace is given, the workspace state with two views of it. It then returns a
 * function that releases the run's leases.
 */
#include "app/headless_services.h"

#include <mutex>

#include "app/command_catalog.h"
#include "storage/kv_store.h"
#include "storage/storage_state.h"
#include "tools/process/task_workspace.h"
#include "workspace/lease_registry.h"
#include "workspace/lease_run_state.h"
#include "workspace/path_guard.h"
#include "workspace/workspace_state.h"

namespace qv {

namespace {

// The command host's view of the run's WorkspaceState.
class RunWorkspace final : public TaskWorkspace {
 public:
  explicit RunWorkspace(std::shared_ptr<WorkspaceState> state) : state_(std::move(state)) {}

  // Converts the resolver's result into a filesystem path, passing its error through unchanged.
  Result<std::filesystem::path> resolve_task_workspace(
      const std::optional<std::string>& workspace_path) const override {
    auto root = qv::resolve_task_workspace(*state_, workspace_path);
    if (!root) return std::move(root).take_error();
    return std::filesystem::path(*root);
  }

  Result<std::filesystem::path> resolve_workspace_file(
      const std::optional<std::string>& workspace_path, const std::string& path) const override {
    auto file = qv::resolve_workspace_file(*state_, workspace_path, path);
    if (!file) return std::move(file).take_error();
    return std::filesystem::path(*file);
  }

 private:
  std::shared_ptr<WorkspaceState> state_;
};

Result<std::function<Status()>> add_run_states(const ScriptRunServices::Preparation& prep,
                                               StateRegistry& states) {
  auto binding = std::make_shared<StorageBinding>();
  binding->data_root = prep.app_data_root;
  if (prep.provider_key) {
    binding->api_key_override = ProviderKeyOverride{prep.provider_key->provider_id,
                                                    prep.provider_key->key};
  }
  binding->allow_write = prep.allow_write;
  states.add(binding);

  // The returned release function captures this shared pointer, so the lease state stays alive
  // until that function is dropped.
  auto leases = std::make_shared<RunLeaseState>(lease_lock_dir(prep.app_data_root));
  states.add(leases);

  if (prep.task_workspace) {
    // A run reaches its own folder and what is authorized during the run, nothing else.
    auto workspace = std::make_shared<WorkspaceState>(new_workspace_state(prep.task_workspace->string()));
    states.add(workspace);
    // The function view and the TaskWorkspace view both resolve against this same WorkspaceState
    // object.
    states.add(std::make_shared<RunTaskWorkspace>(RunTaskWorkspace{
        [workspace](const std::optional<std::string>& path) {
          return qv::resolve_task_workspace(*workspace, path);
        }}));
    states.add<TaskWorkspace>(std::make_shared<RunWorkspace>(workspace));
  }
  return std::function<Status()>([leases] { return release_run_leases(*leases); });
}

}  // namespace

std::shared_ptr<const ScriptRunServices> headless_script_services() {
  // The lambda runs once, on the first call; static initialisation is thread-safe in C++, so
  // concurrent first callers share one result.
  static std::shared_ptr<const ScriptRunServices> services = [] {
    static CommandRegistry registry;
    register_all_commands(registry);
    auto s = std::make_shared<ScriptRunServices>();
    s->commands = &registry;
    s->kv_store_dir = [](const std::filesystem::path& root) { return kv_store_dir(root); };
    s->read_kv_value = [](const std::filesystem::path& dir, const std::string& key) {
      return read_kv_value(dir, key);
    };
    s->add_run_states = add_run_states;
    return std::shared_ptr<const ScriptRunServices>(std::move(s));
  }();
  return services;
}

}  // namespace qv

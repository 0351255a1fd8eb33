/*
 * Creates the shared agent job lazily under the state's mutex and hands it to each child started
 * by spawn_with_process_group; a failed creation stops the launch before any child starts.
 */
#include "tools/process/agent_job.h"

namespace qv {

// Allocated and never deleted, so it is not torn down at exit while children still refer to it.
ResourceState& default_resource_state() {
  static ResourceState* state = new ResourceState();  // lives as long as its children
  return *state;
}

Result<std::shared_ptr<AgentJob>> apply_job_memory_limit(ResourceState& resources) {
  std::lock_guard<std::mutex> lock(resources.mu);
  if (!resources.agent_job)
    resources.agent_job = AgentJob::create(resources.agent_memory_limit, resources.cgroup_parent);
  return resources.agent_job;
}

Status set_job_memory_limit(AgentJob& job, uint64_t limit_bytes) {
  if (!job.set_memory_limit(limit_bytes).ok()) return fail("无法更新运行中 Agent 的内存上限");
  return {};
}

Result<ChildProcess> spawn_with_process_group(SpawnOptions options, ResourceState& resources) {
  auto job = apply_job_memory_limit(resources);
  if (!job.ok()) return std::move(job).take_error();
  options.agent_job = *job;
  return spawn_child(options);
}

}  // namespace qv

// The resource state's agent-job slot and the launch of a child under the jobs: every
// shell command, managed process, language server and MCP server joins the one agent job
// (the memory limit) and leads its own process group (the per-command job, killed when
// the launch ends). The desktop and every script run hold a ResourceState.
// Thread-safe: the slot is guarded by the state's mutex, held only to find or create
// the job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "platform/spawn.h"

namespace qv {

inline constexpr uint64_t kDefaultAgentMemoryLimit = 4ull << 30;  // 4 GiB

struct ResourceState {
  std::mutex mu;
  std::shared_ptr<AgentJob> agent_job;  // created by the first launch
  uint64_t agent_memory_limit = kDefaultAgentMemoryLimit;
  // Where the agent job's cgroup leaf is made; empty: this process's own cgroup.
  std::optional<std::filesystem::path> cgroup_parent;
};

// The program's own resource state, for launches whose caller holds none.
ResourceState& default_resource_state();

// The agent job of the state, created with the state's limit on first use.
Result<std::shared_ptr<AgentJob>> apply_job_memory_limit(ResourceState& resources);

// Changes the limit of a running agent job; "无法更新运行中 Agent 的内存上限".
Status set_job_memory_limit(AgentJob& job, uint64_t limit_bytes);

// Starts a child in its own process group inside the agent job. "无法启动命令：{}".
Result<ChildProcess> spawn_with_process_group(SpawnOptions options, ResourceState& resources);

}  // namespace qv

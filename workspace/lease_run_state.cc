/*
 * Tracks the lease ids one run holds and sends every admission and release to the registry folder
 * under mu_. An id joins the set only after the registry admits it and leaves only after the
 * registry releases it, so the set and the registry stay in step and a failed release can be
 * retried.
 */
#include "workspace/lease_run_state.h"

#include <unistd.h>

#include <vector>

#include "common/utf8.h"
#include "workspace/lease_registry.h"

namespace qv {

namespace {
constexpr const char* kStateUnavailable = "工作区租约状态不可用";
}

RunLeaseState::RunLeaseState(std::filesystem::path lock_dir) : lock_dir_(std::move(lock_dir)) {}

RunLeaseState::~RunLeaseState() {
  Status ignored = release_run_leases(*this);  // see the header: pruning covers a failure
  (void)ignored;
}

std::set<std::string> RunLeaseState::lease_ids() const {
  auto guard = mu_.lock();
  // When the lock can't be taken, callers see no leases rather than an error.
  if (!guard) return {};
  return ids_;
}

Result<std::string> acquire_run_lease(RunLeaseState& run, const TaskWorkspaceResolver& resolve,
                                      const std::optional<std::string>& path, bool read_only,
                                      const std::optional<std::string>& parent_lease_id) {
  // Resolution runs before the lock is taken, so the resolver's disk work never blocks the run's
  // other lease operations.
  auto root = resolve(path);
  if (!root) return std::move(root).take_error();
  auto guard = run.mu_.lock();
  if (!guard) return fail(kStateUnavailable);
  if (parent_lease_id && !run.ids_.count(*parent_lease_id)) return fail("父租约不属于当前运行");
  auto id = admit_workspace_lease(run.lock_dir_, utf8_repair(*root), read_only, parent_lease_id,
                                  static_cast<std::uint32_t>(::getpid()));
  if (!id) return id;
  run.ids_.insert(*id);
  return id;
}

Status release_run_lease(RunLeaseState& run, const std::string& lease_id) {
  auto guard = run.mu_.lock();
  if (!guard) return fail(kStateUnavailable);
  if (!run.ids_.count(lease_id)) return fail("不能释放其他运行的工作区租约");
  QV_TRY(release_workspace_lease(run.lock_dir_, lease_id));
  run.ids_.erase(lease_id);
  return {};
}

Status release_run_leases(RunLeaseState& run) {
  auto guard = run.mu_.lock();
  if (!guard) return fail(kStateUnavailable);
  // Iterates a copy because the loop erases from ids_.
  const std::vector<std::string> ids(run.ids_.begin(), run.ids_.end());
  for (const auto& id : ids) {
    QV_TRY(release_workspace_lease(run.lock_dir_, id));
    run.ids_.erase(id);
  }
  return {};
}

}  // namespace qv

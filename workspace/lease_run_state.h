// RunLeaseState: the workspace leases that one headless run holds, and the registry
// folder they live in. The run's native-command workers share it; the run driver calls
// release_run_leases in its wind-down, and dropping the state releases whatever is left.
// Thread-safe: the set of ids has one lock, held across each admission and release, so
// a run's own lease operations happen one at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "common/poisonable_mutex.h"
#include "common/result.h"

namespace qv {

// Resolves a task-workspace path of the run to its canonical folder: an authorized
// folder of the run, or the run's root when the path is absent or blank.
using TaskWorkspaceResolver =
    std::function<Result<std::string>(const std::optional<std::string>& path)>;

// The run's task workspace as the lease commands see it. The run driver registers one
// in the run's states, bound to the run's WorkspaceState, when the run was given a task
// workspace; a run without one has none, and its lease commands are refused.
struct RunTaskWorkspace {
  TaskWorkspaceResolver resolve;
};

class RunLeaseState {
 public:
  // `lock_dir` is the run's registry folder: lease_lock_dir of the run's data folder.
  explicit RunLeaseState(std::filesystem::path lock_dir);
  // Releases the leases still held; a failure is ignored (the registry prunes them once
  // this process has ended).
  ~RunLeaseState();
  RunLeaseState(const RunLeaseState&) = delete;
  RunLeaseState& operator=(const RunLeaseState&) = delete;

  const std::filesystem::path& lock_dir() const { return lock_dir_; }
  // The ids held now (a copy).
  std::set<std::string> lease_ids() const;

 private:
  friend Result<std::string> acquire_run_lease(RunLeaseState&, const TaskWorkspaceResolver&,
                                               const std::optional<std::string>&, bool,
                                               const std::optional<std::string>&);
  friend Status release_run_lease(RunLeaseState&, const std::string&);
  friend Status release_run_leases(RunLeaseState&);

  std::filesystem::path lock_dir_;
  mutable PoisonableMutex mu_;
  std::set<std::string> ids_;
};

// Resolves `path` as a task workspace of the run and admits a lease on it owned by this
// process; the id joins the run's set. A parent must be a lease of this run.
Result<std::string> acquire_run_lease(RunLeaseState& run, const TaskWorkspaceResolver& resolve,
                                      const std::optional<std::string>& path, bool read_only,
                                      const std::optional<std::string>& parent_lease_id);

// Releases one lease of this run ("不能释放其他运行的工作区租约" for any other id).
Status release_run_lease(RunLeaseState& run, const std::string& lease_id);

// Releases every lease of the run; the first failure stops and keeps the rest.
Status release_run_leases(RunLeaseState& run);

}  // namespace qv

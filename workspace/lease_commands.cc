/*
 * Registers two commands that take and release workspace leases and routes each call by caller
 * kind. Desktop calls refuse the companion window, check their arguments, and then work on the
 * registry folder under the process-wide mutex in WorkspaceLockState, admitting the path text
 * under this process's pid. Run calls need the run's RunTaskWorkspace resolver and RunLeaseState,
 * and pass the resolver to acquire_run_lease, so a run can lease only what its resolver grants.
 * Arguments are checked in a fixed order that the tests pin, and every check comes before a lease
 * is touched.
 */
#include "workspace/lease_commands.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/data_dir.h"
#include "workspace/lease_registry.h"
#include "workspace/lease_run_state.h"
#include "workspace/workspace_lock_state.h"

namespace qv {

namespace {

// One message covers both a missing lock state and a lock that cannot be taken.
constexpr const char* kLockUnavailable = "工作区锁不可用";

// The companion window may only work on itself.
Status reject_companion_window(const std::string& label) {
  // Every other window label passes.
  if (label == "companion") return fail("桌面精灵只能操作自身窗口");
  return {};
}

// The desktop's registry folder, created with its parents.
Result<std::filesystem::path> workspace_lock_dir() {
  auto data = cli_data_dir();
  if (!data) return std::move(data).take_error();
  std::filesystem::path dir = lease_lock_dir(*data);
  std::error_code ec;
  // A folder that already exists is fine; only a real creation error is reported.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("工作区锁失败：" + ec.message());
  return dir;
}

// Returns a pointer into args, which must outlive it; non-object args and a missing key both give
// null, so callers treat them the same.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A missing value and a value of any other type, numbers included, give the same error naming the
// key.
Result<std::string> string_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return fail(std::string("命令参数 ") + key + " 必须是字符串");
  return v->get<std::string>();
}

Result<bool> read_only_arg(const Json& args) {
  const Json* v = member(args, "readOnly");
  if (!v || !v->is_boolean()) return fail("readOnly 必须是布尔值");
  return v->get<bool>();
}

// Absent and null both mean "no parent".
Result<std::optional<std::string>> parent_arg(const Json& args) {
  const Json* v = member(args, "parentLeaseId");
  // Absent or null give an empty optional, and any other non-string is an error.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail("parentLeaseId 必须是字符串");
  return std::optional<std::string>(v->get<std::string>());
}

// The run's task workspace, when the run was given one.
std::optional<TaskWorkspaceResolver> run_task_workspace(const CommandContext& ctx) {
  // With no resolver state, or an empty resolver, run_acquire fails before it looks at any
  // argument.
  const auto* ws = ctx.state<RunTaskWorkspace>();
  if (!ws || !ws->resolve) return std::nullopt;
  return ws->resolve;
}

// Runs a desktop lease command's work on the registry folder while this process's other
// lease commands wait.
template <class Work>
Result<Json> with_desktop_lock(const CommandContext& ctx, Work work) {
  auto* state = ctx.state<WorkspaceLockState>();
  if (!state) return fail(kLockUnavailable);
  // The tests show lock() failing after a holder threw while holding it; from then on, every
  // desktop call reports kLockUnavailable.
  auto guard = state->mutex.lock();
  if (!guard) return fail(kLockUnavailable);
  // The data folder is resolved only once the lock is held, so a lock failure is reported before a
  // data-folder failure.
  auto dir = workspace_lock_dir();
  if (!dir) return std::move(dir).take_error();
  return work(*dir);
}

Result<Json> desktop_acquire(const Json& args, const CommandContext& ctx) {
  QV_TRY(reject_companion_window(ctx.window));
  auto path = string_arg(args, "path");
  if (!path) return std::move(path).take_error();
  auto read_only = read_only_arg(args);
  if (!read_only) return std::move(read_only).take_error();
  auto parent = parent_arg(args);
  if (!parent) return std::move(parent).take_error();
  // The test shows the stored path normalized as text ("/a/b/../c" becomes "/a/c") and a relative
  // path refused; no workspace authorization takes part.
  return with_desktop_lock(ctx, [&](const std::filesystem::path& dir) -> Result<Json> {
    // The desktop leases the text as received; it does not go through authorization.
    auto id = admit_workspace_lease(dir, *path, *read_only, *parent,
                                    static_cast<std::uint32_t>(::getpid()));
    if (!id) return std::move(id).take_error();
    return Json(*id);
  });
}

Result<Json> desktop_release(const Json& args, const CommandContext& ctx) {
  QV_TRY(reject_companion_window(ctx.window));
  auto id = string_arg(args, "leaseId");
  if (!id) return std::move(id).take_error();
  return with_desktop_lock(ctx, [&](const std::filesystem::path& dir) -> Result<Json> {
    QV_TRY(release_workspace_lease(dir, *id));
    return Json(nullptr);
  });
}

// The order differs from the desktop's: workspace first, then readOnly and parentLeaseId, and path
// last.
Result<Json> run_acquire(const Json& args, const CommandContext& ctx) {
  auto workspace = run_task_workspace(ctx);
  if (!workspace) return fail("未授权任务工作区");
  auto read_only = read_only_arg(args);
  if (!read_only) return std::move(read_only).take_error();
  auto parent = parent_arg(args);
  if (!parent) return std::move(parent).take_error();
  auto path = string_arg(args, "path");
  if (!path) return std::move(path).take_error();
  auto* run = ctx.state<RunLeaseState>();
  if (!run) return fail("工作区租约状态不可用");
  // The run's resolver decides which paths are allowed; the test's "/etc" fails with the
  // resolver's own message.
  auto id = acquire_run_lease(*run, *workspace, *path, *read_only, *parent);
  if (!id) return std::move(id).take_error();
  return Json(*id);
}

Result<Json> run_release(const Json& args, const CommandContext& ctx) {
  auto id = string_arg(args, "leaseId");
  if (!id) return std::move(id).take_error();
  auto* run = ctx.state<RunLeaseState>();
  if (!run) return fail("工作区租约状态不可用");
  // The tests show this refusing any lease the run did not take, including desktop leases.
  QV_TRY(release_run_lease(*run, *id));
  return Json(nullptr);
}

}  // namespace

void register_lease_commands(CommandRegistry& registry) {
  // Leases only guard folders; read-only runs take them too, so neither command counts
  // as writing.
  registry.add(
      "workspace_lock_acquire",
      [](const Json& args, const CommandContext& ctx) {
        // Any caller that is not the desktop takes the run path.
        return ctx.caller == CallerKind::kDesktop ? desktop_acquire(args, ctx) : run_acquire(args, ctx);
      },
      /*read_only=*/true);
  registry.add(
      "workspace_lock_release",
      [](const Json& args, const CommandContext& ctx) {
        return ctx.caller == CallerKind::kDesktop ? desktop_release(args, ctx) : run_release(args, ctx);
      },
      /*read_only=*/true);
}

}  // namespace qv

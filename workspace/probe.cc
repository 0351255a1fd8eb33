// Probe areas of the workspace subsystem: the path guard, workspace info, project
// folders, instructions and skills, each against a WorkspaceState built for ROOT.
#include "tests/probe/probe.h"
#include "workspace/instructions.h"
#include "workspace/path_guard.h"
#include "workspace/project_folder.h"
#include "workspace/skills.h"
#include "workspace/workspace_state.h"

namespace {

using qv::Json;
using qv::OrderedJson;
using qv::Result;
using qv::probe::Args;

// Each call builds a fresh state rooted at ROOT and passes no workspace path, so PATH resolves
// against that root. Write mode uses the target resolver, which accepts a file that does not exist
// yet.
Result<Json> guard(const Args& args, bool for_write) {
  if (args.size() != 2) return qv::fail("usage: guard-read|guard-write ROOT PATH");
  auto state = qv::new_workspace_state(args[0]);
  auto r = for_write ? qv::resolve_workspace_target_path(state, std::nullopt, args[1])
                     : qv::resolve_workspace_file(state, std::nullopt, args[1]);
  if (!r) return qv::fail(r.error());
  return Json(*r);
}

// Both areas share guard; the flag picks the write resolver.
QV_PROBE_AREA("guard-read", [](const Args& a) { return guard(a, false); });
QV_PROBE_AREA("guard-write", [](const Args& a) { return guard(a, true); });

QV_PROBE_ORDERED_AREA("workspace-info", [](const Args& a) -> Result<OrderedJson> {
  if (a.size() != 1) return qv::fail("usage: workspace-info DIR");
  auto dir = qv::open_workspace_dir(a[0]);
  if (!dir) return qv::fail(dir.error());
  return qv::build_workspace_info(*dir);
});

QV_PROBE_ORDERED_AREA("create-project", [](const Args& a) -> Result<OrderedJson> {
  if (a.size() != 1) return qv::fail("usage: create-project NAME");
  return qv::create_project_workspace(a[0]);
});

// instructions ROOT [--scoped TARGET]
QV_PROBE_ORDERED_AREA("instructions", [](const Args& args) -> Result<OrderedJson> {
  // take_option may change the list, so it works on a copy. The size check runs after it, so ROOT
  // is the only positional argument counted.
  Args a = args;
  auto target = qv::probe::take_option(a, "--scoped");
  if (a.size() != 1) return qv::fail("usage: instructions ROOT [--scoped TARGET]");
  auto state = qv::new_workspace_state(a[0]);
  if (target) return qv::read_scoped_project_instructions(state, *target, std::nullopt);
  return qv::read_project_instructions(state, std::nullopt);
});

// skills ROOT [--read NAME]
QV_PROBE_ORDERED_AREA("skills", [](const Args& args) -> Result<OrderedJson> {
  Args a = args;
  auto name = qv::probe::take_option(a, "--read");
  if (a.size() != 1) return qv::fail("usage: skills ROOT [--read NAME]");
  auto state = qv::new_workspace_state(a[0]);
  // With --read the answer is the skill document's text as a JSON string; without it, the listing
  // of every skill.
  if (name) {
    auto text = qv::read_project_skill(state, *name, std::nullopt);
    if (!text) return qv::fail(text.error());
    return OrderedJson(*text);
  }
  return qv::list_project_skills(state, std::nullopt);
});

// Reads PATH inside the folder of skill SKILL of the workspace at ROOT, answered as a JSON string.
QV_PROBE_AREA("skill-resource", [](const Args& a) -> Result<Json> {
  if (a.size() != 3) return qv::fail("usage: skill-resource ROOT SKILL PATH");
  auto state = qv::new_workspace_state(a[0]);
  auto text = qv::read_skill_resource(state, a[1], a[2], std::nullopt);
  if (!text) return qv::fail(text.error());
  return Json(*text);
});

}  // namespace

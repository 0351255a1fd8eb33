// Project skills: folders NAME with a document NAME/SKILL.md (optional front matter) and
// resource files, found under the workspace's skill roots. The listing summarises every
// skill; the two readers hand out one document or one resource, cut to their budgets.
// Resource walks are bounded (three folder levels, 60 paths) and stay inside the skill.
// Thread-safe; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "workspace/workspace_state.h"

namespace qv {

inline constexpr size_t kSkillDocumentChars = 48000;
inline constexpr size_t kSkillResourceChars = 120000;
inline constexpr size_t kSkillDescriptionChars = 240;
inline constexpr size_t kSkillVersionChars = 32;
inline constexpr size_t kSkillResourceLimit = 60;
inline constexpr size_t kSkillResourcePathBytes = 200;
inline constexpr int kSkillResourceDepth = 3;

// What the listing takes from a SKILL.md.
struct SkillDocumentSummary {
  std::string description;
  std::string version;
  std::vector<std::string> allowed_tools;
  std::string body;
};

SkillDocumentSummary parse_skill_document(std::string_view text);

// One or more ASCII letters, digits, "_" or "-".
bool is_valid_skill_name(std::string_view name);

Result<OrderedJson> list_project_skills(const WorkspaceState& state,
                                        const std::optional<std::string>& workspace_path);

Result<std::string> read_project_skill(const WorkspaceState& state, const std::string& name,
                                       const std::optional<std::string>& workspace_path);

Result<std::string> read_skill_resource(const WorkspaceState& state, const std::string& name,
                                        const std::string& resource,
                                        const std::optional<std::string>& workspace_path);

}  // namespace qv

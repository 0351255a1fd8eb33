// Project folder creation: a fresh folder for a new project below "Quelvarin 项目" in the
// user's Documents folder, named after the project (with " (n)" for the first free n).
// Name rules keep the name valid on Windows too, since projects are shared with Windows
// users; two containment checks keep the folder inside the Documents folder even when
// links are involved. The command does not touch any WorkspaceState.
// Thread-safe: a folder is claimed by creating it, so two calls never share one.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"

namespace qv {

inline constexpr const char* kProjectsFolderName = "Quelvarin 项目";
inline constexpr size_t kProjectNameChars = 48;

// The user's Documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs in the user's
// configuration folder, else $HOME/Documents. Fails with a reason text.
Result<std::string> locate_documents_folder();

// The first name rule `name` breaks, as its message; success when it obeys them all.
Status check_project_name(const std::string& name);

// Creates the project folder and answers its WorkspaceInfo.
Result<OrderedJson> create_project_workspace(const std::string& name);

}  // namespace qv

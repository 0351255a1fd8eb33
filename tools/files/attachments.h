// Attachments: one file read into the uniform record `AttachmentContent` — images and
// audio as base64, text and source files as UTF-8 text, PDF and Office documents as
// extracted text. Videos go through video_attachment.h instead.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/fd.h"
#include "workspace/workspace_state.h"

namespace qv {

struct AttachmentContent {
  std::string name;
  std::string path;
  std::string kind;  // "image", "audio" or "text"
  std::string mime;
  uint64_t size = 0;
  std::string content;
};

// The record with its keys in their stated order.
OrderedJson serialize_attachment(const AttachmentContent& attachment);

// A file opened for an attachment reader, with the canonical path it was opened by.
struct OpenedAttachment {
  UniqueFd fd;
  std::string path;
};

// Canonicalises `path` (absolute, or relative to the current folder) and opens what it
// names without following a link swapped in afterwards. `message_prefix` begins the
// failure ("无法读取附件：" + system text).
Result<OpenedAttachment> open_attachment_path(const std::string& path,
                                              const std::string& message_prefix);

// The path guard's answer for `path` in the task workspace, opened beneath the workspace
// root so no link swapped in between the check and the open leads outside. The guard's
// messages unchanged; an open failure is `message_prefix` + system text.
Result<OpenedAttachment> open_workspace_attachment(const WorkspaceState& state,
                                                   const std::optional<std::string>& workspace_path,
                                                   const std::string& path,
                                                   const std::string& message_prefix);

// The extension of a path's final component, lower-cased in ASCII; none for a name
// without a dot or whose only dot is its first character.
std::optional<std::string> path_extension(const std::string& path);

// The final component of a path ("" when there is none).
std::string path_file_name(const std::string& path);

// `read_attachment_content` of a path text.
Result<AttachmentContent> read_attachment_content(const std::string& path);

// The same for an already opened file.
Result<AttachmentContent> read_attachment_content(OpenedAttachment file);

// `read_workspace_attachment`: the path guard, then read_attachment_content.
Result<AttachmentContent> read_workspace_attachment(const WorkspaceState& state,
                                                    const std::string& workspace_path,
                                                    const std::string& path);

}  // namespace qv

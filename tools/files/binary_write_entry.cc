/*
 * Runs the binary-write command entry: the arguments must be exactly --workspace, a directory and
 * --allow-write, and that directory is canonicalized and authorized as a WorkspaceState. It then
 * reads one JSON request from the given descriptor, which must pass a size cap, a UTF-8 check and
 * a strict parse before commit_binary_file writes it. Every failure becomes a refusal with exit
 * code 2, and success becomes a data answer with exit code 0.
 */
#include "tools/files/binary_write_entry.h"

#include "common/utf8.h"
#include "platform/files.h"
#include "tools/files/entry_request.h"
#include "tools/files/fs_tools.h"
#include "workspace/workspace_state.h"

namespace qv {

namespace {

// Every failure answer has this shape and exit code 2, so a caller can tell a refusal from success
// (exit 0) without reading the JSON.
BinaryWriteAnswer refusal(const std::string& message) {
  return BinaryWriteAnswer{Json{{"error", message}, {"success", false}}, 2};
}

struct Request {
  std::string path;
  std::string content_base64;
  bool create_only = false;
};

// Exactly the three members, each once, of the right types.
std::optional<Request> parse_request(const std::string& text) {
  std::optional<Json> parsed = parse_request_object(text);
  if (!parsed) return std::nullopt;
  Request r;
  for (auto& [key, value] : parsed->items()) {
    if (key == "path" && value.is_string()) r.path = value.get<std::string>();
    else if (key == "content_base64" && value.is_string()) r.content_base64 = value.get<std::string>();
    else if (key == "create_only" && value.is_boolean()) r.create_only = value.get<bool>();
    else return std::nullopt;
  }
  // The loop rejects unknown or mistyped keys but not absent ones. This check makes path and
  // content_base64 required, while create_only may be left out and then stays false.
  if (!parsed->contains("path") || !parsed->contains("content_base64")) return std::nullopt;
  return r;
}

}  // namespace

BinaryWriteAnswer run_binary_write(const std::vector<std::string>& args, int input_fd) {
  if (args.size() != 3 || args[0] != "--workspace" || args[2] != "--allow-write")
    return refusal("二进制写入必须明确指定 --workspace <绝对目录> --allow-write");
  auto canonical = canonical_entry_workspace(args[1], "二进制写入需要绝对工作区目录");
  if (!canonical) return refusal(canonical.error());
  WorkspaceState state(*canonical);
  if (auto authorized = state.authorize(*canonical); !authorized) return refusal(authorized.error());

  // Asking for one byte more than the cap lets the next line tell an over-long request apart from
  // one of exactly the maximum size.
  auto text = read_all_fd(input_fd, kMaxBinaryWriteRequestBytes + 1);
  if (!text) return refusal(text.error());
  if (text->size() > kMaxBinaryWriteRequestBytes) return refusal("二进制写入请求过大");
  if (!utf8_is_valid(*text)) return refusal("标准输入不是有效的 UTF-8 文本");
  auto request = parse_request(*text);
  if (!request) return refusal("二进制写入请求无效，未写入文件");
  // std::nullopt goes where the command path passes the caller's workspace path; the state here
  // was built from the single canonical folder.
  Json result = commit_binary_file(state, std::nullopt, request->path, request->content_base64,
                                   request->create_only);
  // A failed commit's error text is rewrapped so the answer carries only error and success and
  // exits with 2.
  if (result["success"] != true) return refusal(result["error"].get<std::string>());
  return BinaryWriteAnswer{Json{{"data", result["data"]}, {"success", true}}, 0};
}

}  // namespace qv

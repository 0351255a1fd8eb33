/*
 * Carries out one video-read request from arguments to answer. Each check runs in turn, and the
 * first failure becomes a refusal with exit code 2, so nothing later runs on a bad workspace,
 * request or file. Only a full analysis gives exit code 0, with the serialized attachment under
 * data.
 */
#include "tools/files/video_read_entry.h"

#include "common/utf8.h"
#include "platform/files.h"
#include "tools/files/entry_request.h"
#include "tools/files/video_attachment.h"
#include "workspace/workspace_state.h"

namespace qv {

namespace {

VideoReadAnswer refusal(const std::string& message) {
  return VideoReadAnswer{Json{{"error", message}, {"success", false}}, 2};
}

struct Request {
  std::string path;
  bool include_audio = false;
};

// Exactly `path` (text) and `includeAudio` (boolean), each once, nothing else.
std::optional<Request> parse_request(const std::string& text) {
  std::optional<Json> parsed = parse_request_object(text);
  // With two members and both keys present, no third key can exist.
  if (!parsed || parsed->size() != 2) return std::nullopt;
  auto path = parsed->find("path");
  auto audio = parsed->find("includeAudio");
  if (path == parsed->end() || !path->is_string() || audio == parsed->end() ||
      !audio->is_boolean())
    return std::nullopt;
  return Request{path->get<std::string>(), audio->get<bool>()};
}

}  // namespace

VideoReadAnswer run_video_read(const std::vector<std::string>& args, int input_fd) {
  if (args.size() != 2 || args[0] != "--workspace")
    return refusal("视频读取必须明确指定 --workspace <绝对目录>，此入口只读");
  auto canonical = canonical_entry_workspace(args[1], "视频读取需要绝对工作区目录");
  if (!canonical) return refusal(canonical.error());

  // Reading one byte past the limit tells a request of exactly 4,096 bytes from a longer one,
  // which is refused rather than cut.
  auto text = read_all_fd(input_fd, kMaxVideoReadRequestBytes + 1);
  if (!text) return refusal(text.error());
  if (text->size() > kMaxVideoReadRequestBytes) return refusal("视频读取请求超过4096字节");
  if (!utf8_is_valid(*text)) return refusal("标准输入不是有效的 UTF-8 文本");
  auto request = parse_request(*text);
  if (!request) return refusal("视频读取请求无效");

  WorkspaceState state(*canonical);
  // The workspace is authorised before the path is resolved inside it, so an unauthorised
  // workspace never has a file opened.
  if (auto authorized = state.authorize(*canonical); !authorized) return refusal(authorized.error());
  auto opened = open_workspace_attachment(state, std::nullopt, request->path, "无法读取视频：");
  if (!opened) return refusal(opened.error());
  auto video = analyze_video_attachment(std::move(*opened), request->include_audio);
  if (!video) return refusal(video.error());
  // Keys in ascending byte order at every level, as `Json` keeps them.
  return VideoReadAnswer{
      Json{{"data", Json::parse(to_compact(serialize_video_attachment(*video)))}, {"success", true}},
      0};
}

}  // namespace qv

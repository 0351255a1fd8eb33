#include "tools/files/video_read_entry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/files.h"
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
  std::set<std::string> seen;
  bool duplicate = false;
  Json parsed;
  try {
    parsed = Json::parse(
        text,
        [&](int depth, Json::parse_event_t event, Json& value) {
          if (depth == 1 && event == Json::parse_event_t::key &&
              !seen.insert(value.get<std::string>()).second)
            duplicate = true;
          return true;
        },
        true);
  } catch (...) {
    return std::nullopt;
  }
  if (duplicate || !parsed.is_object() || parsed.size() != 2) return std::nullopt;
  auto path = parsed.find("path");
  auto audio = parsed.find("includeAudio");
  if (path == parsed.end() || !path->is_string() || audio == parsed.end() || !audio->is_boolean())
    return std::nullopt;
  return Request{path->get<std::string>(), audio->get<bool>()};
}

}  // namespace

VideoReadAnswer run_video_read(const std::vector<std::string>& args, int input_fd) {
  if (args.size() != 2 || args[0] != "--workspace")
    return refusal("视频读取必须明确指定 --workspace <绝对目录>，此入口只读");
  const std::string& folder = args[1];
  if (folder.empty() || folder.front() != '/') return refusal("视频读取需要绝对工作区目录");
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return refusal("工作区不可用：" + system_error_text(errno));
  std::string canonical(real);
  std::free(real);
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refusal("工作区必须是目录");

  auto text = read_all_fd(input_fd, kMaxVideoReadRequestBytes + 1);
  if (!text) return refusal(text.error());
  if (text->size() > kMaxVideoReadRequestBytes) return refusal("视频读取请求超过4096字节");
  if (!utf8_is_valid(*text)) return refusal("标准输入不是有效的 UTF-8 文本");
  auto request = parse_request(*text);
  if (!request) return refusal("视频读取请求无效");

  WorkspaceState state(canonical);
  if (auto authorized = state.authorize(canonical); !authorized) return refusal(authorized.error());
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

/*
 * Turns an MP4, MOV or WebM file into evenly spaced JPEG key frames, plus optionally its first
 * audio track as WAV, entirely on this machine. analyze_video_attachment checks the extension and
 * takes a process-wide try-lock. It copies the capped source into a private TempFolder, finds
 * ffmpeg and ffprobe on PATH, and runs ffprobe for frame timestamps. It then picks indices with
 * select_key_frames and runs ffmpeg to write those frames. Every decoder run goes through
 * run_decoder under one shared deadline, and any failure drops the whole result.
 * serialize_video_attachment turns the result into ordered JSON.
 */
#include "tools/files/video_attachment.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "common/base64.h"
#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "tools/process/agent_job.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kDecodeFailed[] = "无法解析该视频：ffmpeg/ffprobe 解码失败，请提供关键帧截图";
constexpr const char kMissingTools[] =
    "无法解析该视频，请安装 ffmpeg 与 ffprobe 并加入 PATH，或提供关键帧截图";
constexpr const char kAudioNotice[] =
    "第一条音轨仅在本机提取为16kHz单声道WAV；发送任务前须逐次批准独立ASR费用与外发，未批准不会上传。";

struct VideoFormat {
  const char* ext;
  const char* mime;
  const char* demuxer;
};
// The extension picks the MIME type and the demuxer passed with -f, so the decoders do not choose
// the container from the content; MP4 and MOV share the mov demuxer.
constexpr VideoFormat kFormats[] = {
    {"mp4", "video/mp4", "mov"},
    {"mov", "video/quicktime", "mov"},
    {"webm", "video/webm", "matroska"},
};

// One analysis at a time per process: the decoders are heavy, and a second request
// fails at once instead of waiting behind the first.
std::mutex& analysis_lock() {
  // A function-local static is initialised once, even when the first calls race.
  static std::mutex mu;
  return mu;
}

// Rounds down to whole MiB; for example, 26214400 gives "25".
std::string mib_text(uint64_t cap) { return std::to_string(cap / 1048576); }

Result<std::string> read_capped_fd(int fd, uint64_t cap) {
  struct stat st;
  // The size is checked from fstat before anything is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap)
    return fail("视频处理文件不是普通文件或超过 " + mib_text(cap) + " MiB 上限");
  // Reading one byte past the cap catches a file that grew after the fstat.
  auto bytes = read_all_fd(fd, cap + 1);
  if (!bytes) return fail("视频读取失败：" + bytes.error());
  if (bytes->size() > cap) return fail("视频读取过程中超过大小上限");
  return bytes;
}

// The private folder of one analysis, removed with everything in it when it ends.
class TempFolder {
 public:
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder for the owner only;
  // /tmp is the fallback when the temp directory cannot be determined.
  static Result<TempFolder> create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "quelvarin-video-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(system_error_text(errno));
    return TempFolder(pattern);
  }
  // A moved-from folder has an empty path, so only one destructor removes the tree.
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder(const TempFolder&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // Removal errors go into ec and are ignored.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The options that come before every decoder's input: quiet, bounded allocations, only
// the file protocol, one thread, the demuxer forced by extension, and for QuickTime no
// references to other files.
std::vector<std::string> input_arguments(const VideoFormat& format, const std::string& input) {
  // -max_alloc bounds any single decoder allocation to 64 MiB.
  std::vector<std::string> args = {"-v", "error", "-max_alloc", "67108864", "-protocol_whitelist",
                                   "file", "-threads", "1", "-f", format.demuxer};
  if (std::string_view(format.demuxer) == "mov") {
    // These options stop the mov demuxer from following data references to other files.
    for (const char* a : {"-enable_drefs", "0", "-use_absolute_path", "0"}) args.emplace_back(a);
  }
  args.emplace_back("-i");
  args.push_back(input);
  return args;
}

// Runs one decoder to its end and answers its standard output. Both streams are read
// while it runs and counted against their caps; standard error is only counted.
Result<std::string> run_decoder(std::vector<std::string> argv, const TempFolder& folder,
                                Clock::time_point deadline) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.cwd = folder.path();
  options.stdin_mode = StdioMode::kNull;
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kPipe;
  auto child = spawn_with_process_group(std::move(options), default_resource_state());
  if (!child) {
    std::string why = child.error();
    static constexpr std::string_view kPrefix = "无法启动命令：";
    // Removes the spawn layer's own prefix so the message does not repeat it.
    if (why.rfind(kPrefix, 0) == 0) why = why.substr(kPrefix.size());
    return fail("无法启动视频解码器：" + why + "；请安装 ffmpeg 与 ffprobe");
  }
  auto abandon = [&](const std::string& message) -> Result<std::string> {
    child->kill_group();
    (void)child->wait();
    return fail(message);
  };
  std::string out;
  uint64_t err_bytes = 0;
  bool out_open = true, err_open = true;
  std::optional<int> exit_code;
  char buf[65536];
  for (;;) {
    if (Clock::now() >= deadline)
      return abandon("无法解析该视频：本机抽帧超过60秒安全时限，请提供关键帧截图");
    // Both caps are checked before the exit status, so a decoder that overflowed is rejected even
    // if it already exited.
    if (out.size() > kMaxDecoderStdout || err_bytes > kMaxDecoderStderr)
      return abandon("视频解码输出超过安全上限，未返回不完整帧");
    // A nonzero exit fails at once, without draining the pipes further.
    if (exit_code && *exit_code != 0) return fail(kDecodeFailed);
    // Success needs both the exit and end-of-file on both pipes, so no trailing output is lost.
    if (exit_code && !out_open && !err_open) return out;
    struct pollfd fds[3];
    int n = 0;
    int out_at = -1, err_at = -1, wait_at = -1;
    if (out_open) fds[out_at = n++] = {child->stdout_pipe().get(), POLLIN, 0};
    if (err_open) fds[err_at = n++] = {child->stderr_pipe().get(), POLLIN, 0};
    // The wait descriptor is watched only until the exit code is known.
    if (!exit_code) fds[wait_at = n++] = {child->wait_fd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Polls in steps of at most 20 ms so the deadline and caps are rechecked often; with 5 s left,
    // the timeout is 20 ms.
    int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20));
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) return abandon("无法等待视频解码器：" + system_error_text(errno));
    if (r <= 0) continue;
    auto drain = [&](int at, bool& open, auto&& sink) {
      // POLLHUP and POLLERR also lead to a read, and a read of 0 then marks the stream closed.
      if (at < 0 || !(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fds[at].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) {
        open = false;
        return;
      }
      sink(static_cast<size_t>(got));
    };
    drain(out_at, out_open, [&](size_t got) { out.append(buf, got); });
    drain(err_at, err_open, [&](size_t got) { err_bytes += got; });
    if (wait_at >= 0 && (fds[wait_at].revents & POLLIN)) {
      auto status = child->try_wait();
      if (!status) return abandon("无法等待视频解码器：" + status.error());
      exit_code = *status;
    }
  }
}

bool parse_number(const Json& value, double& out) {
  if (!value.is_string()) return false;
  // ffprobe's JSON gives times as strings. The whole string must parse as a finite number, so
  // "12.5" passes while "12.5s" and "inf" fail.
  const std::string& text = value.get_ref<const std::string&>();
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && ptr == end && std::isfinite(out);
}

std::string format_seconds(double seconds) {
  char buf[64];
  // For example, 12.3456 becomes "12.346".
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

Result<std::string> extract_audio_track(const TempFolder& folder, const std::string& ffmpeg,
                                        const std::vector<std::string>& input,
                                        Clock::time_point deadline) {
  if (folder.path().empty()) return fail("视频音轨缺少临时目录");
  std::string output = folder.file("audio.wav");
  std::vector<std::string> argv = {ffmpeg, "-nostdin"};
  argv.insert(argv.end(), input.begin(), input.end());
  // Takes only the first audio stream as mono 16 kHz 16-bit PCM WAV; -fs bounds the size of the
  // output file.
  for (const char* a : {"-map", "0:a:0", "-vn", "-sn", "-dn", "-ac", "1", "-ar", "16000", "-c:a",
                        "pcm_s16le", "-threads", "1", "-f", "wav", "-fs", "26214401"})
    argv.emplace_back(a);
  argv.push_back(output);
  auto run = run_decoder(std::move(argv), folder, deadline);
  if (!run) return fail("音轨提取失败；视频可能没有音轨。未返回部分附件、未外发：" + run.error());
  auto wav = read_capped_file(output, kMaxVideoAudioBytes);
  if (!wav) return fail(wav.error());
  // 44 bytes is the canonical WAV header size, with "RIFF" at offset 0 and "WAVE" at offset 8.
  if (wav->size() < 44 || wav->compare(0, 4, "RIFF") != 0 || wav->compare(8, 4, "WAVE") != 0)
    return fail("音轨不是有效WAV，未返回部分附件、未外发");
  return wav;
}

}  // namespace

OrderedJson serialize_video_attachment(const VideoAttachment& v) {
  OrderedJson frames = OrderedJson::array();
  for (const VideoFrame& f : v.frames) {
    OrderedJson frame = OrderedJson::object();
    frame["content"] = f.content;
    frame["mime"] = "image/jpeg";
    frame["size"] = f.size;
    frame["timestampMs"] = f.timestamp_ms;
    frame["frameIndex"] = f.frame_index;
    frames.push_back(std::move(frame));
  }
  OrderedJson out = OrderedJson::object();
  out["name"] = v.name;
  out["path"] = v.path;
  out["kind"] = "video";
  out["mime"] = v.mime;
  out["size"] = v.size;
  // A video carries its data in frames, so the top-level content stays empty.
  out["content"] = "";
  out["frames"] = std::move(frames);
  out["durationMs"] = v.duration_ms;
  out["totalFrames"] = v.total_frames;
  out["notice"] = v.notice;
  if (v.audio) {
    OrderedJson audio = serialize_attachment(*v.audio);
    // The audio part reuses the generic attachment form and is flagged as input for transcription
    // only.
    audio["transcriptionOnly"] = true;
    audio["notice"] = kAudioNotice;
    out["audio"] = std::move(audio);
  }
  return out;
}

Result<KeyFrameSelection> select_key_frames(std::string_view probe_output) {
  Json parsed;
  try {
    parsed = Json::parse(probe_output);
  } catch (...) {
    return fail("视频帧信息不是有效JSON");
  }
  KeyFrameSelection out;
  const Json* format = parsed.is_object() && parsed.contains("format") ? &parsed["format"] : nullptr;
  if (!format || !format->is_object() || !format->contains("duration") ||
      !parse_number((*format)["duration"], out.duration_seconds) || out.duration_seconds <= 0)
    return fail("视频时长无效，无法保证首尾采样");
  const Json* frames = parsed.contains("frames") ? &parsed["frames"] : nullptr;
  if (!frames || !frames->is_array() || frames->empty() || frames->size() > 100000)
    return fail("视频帧信息为空或超过10万帧安全上限");
  for (const Json& frame : *frames) {
    double t = 0;
    if (!frame.is_object() || !frame.contains("best_effort_timestamp_time") ||
        !parse_number(frame["best_effort_timestamp_time"], t) || t < 0)
      return fail("视频含无法定位时刻的帧，不能静默丢弃");
    // Equal timestamps are allowed; only a step backwards fails.
    if (!out.timestamps.empty() && t < out.timestamps.back())
      return fail("视频时间戳倒退，无法均匀采样");
    out.timestamps.push_back(t);
  }
  const std::vector<double>& t = out.timestamps;
  const size_t n = t.size();
  const size_t k = std::min(n, kMaxKeyFrames);
  // Frame 0 is always chosen, and a single-frame video yields only {0}. Otherwise the last frame
  // closes the list, and the inner samples aim at evenly spaced times. For example, with n = 10
  // frames at t = 0..9 and k taken as 4, the targets 3 and 6 give {0, 3, 6, 9}.
  out.chosen.push_back(0);
  if (n > 1) {
    for (size_t j = 1; j + 1 < k; ++j) {
      double target = t[0] + static_cast<double>(j) * (t[n - 1] - t[0]) / static_cast<double>(k - 1);
      // Starting after the previous pick keeps indices strictly increasing; the strict < keeps the
      // earlier frame on a tie.
      size_t best = out.chosen.back() + 1;
      // Up to n - k + j, so every later sample still has a frame of its own.
      for (size_t i = best; i <= n - k + j; ++i) {
        if (std::fabs(t[i] - target) < std::fabs(t[best] - target)) best = i;
      }
      out.chosen.push_back(best);
    }
    out.chosen.push_back(n - 1);
  }
  return out;
}

std::optional<std::string> find_on_path(const std::string& name, const std::string& path_value) {
  std::stringstream folders(path_value);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // Empty and relative PATH entries are skipped, so the current directory is never searched.
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = folder + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(candidate.c_str(), X_OK) != 0)
      continue;
    // The first regular executable in PATH order wins, returned with links resolved.
    char* real = ::realpath(candidate.c_str(), nullptr);
    if (!real) continue;
    std::string canonical(real);
    std::free(real);
    return canonical;
  }
  return std::nullopt;
}

Result<std::string> read_capped_file(const std::string& path, uint64_t cap) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO from blocking the
  // open; read_capped_fd then rejects anything that is not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail("无法读取视频文件：" + system_error_text(errno));
  return read_capped_fd(fd.get(), cap);
}

Result<VideoAttachment> analyze_video_attachment(const std::string& path, bool include_audio) {
  auto opened = open_attachment_path(path, "无法读取视频：");
  if (!opened) return fail(opened.error());
  return analyze_video_attachment(std::move(*opened), include_audio);
}

Result<VideoAttachment> analyze_video_attachment(OpenedAttachment file, bool include_audio) {
  std::optional<std::string> ext = path_extension(file.path);
  const VideoFormat* format = nullptr;
  for (const VideoFormat& f : kFormats)
    if (ext && utf8_is_valid(*ext) && *ext == f.ext) format = &f;
  if (!format) return fail("视频附件只支持 MP4、MOV、WebM");

  std::unique_lock<std::mutex> lock(analysis_lock(), std::try_to_lock);
  // try_to_lock makes a concurrent request fail instead of waiting.
  if (!lock.owns_lock()) return fail("另一个视频正在抽帧，请等处理结束后重试");

  auto source = read_capped_fd(file.fd.get(), kMaxVideoSourceBytes);
  // The original descriptor is closed once read, so the decoders only ever see the private copy.
  file.fd.reset();
  if (!source) return fail(source.error());
  if (source->empty()) return fail("视频为空，无法抽取关键帧");

  // With PATH unset, the search finds nothing and the missing-tools message is returned.
  const char* path_env = std::getenv("PATH");
  std::string path_value = path_env ? path_env : "";
  std::optional<std::string> ffmpeg = find_on_path("ffmpeg", path_value);
  std::optional<std::string> ffprobe = find_on_path("ffprobe", path_value);
  if (!ffmpeg || !ffprobe) return fail(kMissingTools);

  auto folder = TempFolder::create();
  if (!folder) return fail(folder.error());
  const std::string input = folder->file(std::string("input.") + format->ext);
  {
    UniqueFd out(::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return fail("无法准备本机视频抽帧：" + system_error_text(errno));
    if (!write_all_fd(out.get(), *source))
      return fail("无法准备本机视频抽帧：" + system_error_text(errno));
  }
  const uint64_t source_size = source->size();
  // The in-memory copy is released before the decoders run; only its size is kept.
  source->clear();
  source->shrink_to_fit();

  // This one deadline covers probing, frame extraction and audio extraction together.
  const Clock::time_point deadline = Clock::now() + kVideoAnalysisDeadline;
  const std::vector<std::string> in_args = input_arguments(*format, input);

  std::vector<std::string> probe = {*ffprobe};
  probe.insert(probe.end(), in_args.begin(), in_args.end());
  // Requests per-frame timestamps of the first video stream and the container duration, the two
  // fields select_key_frames reads.
  for (const char* a : {"-select_streams", "v:0", "-show_entries",
                        "frame=best_effort_timestamp_time:format=duration", "-of", "json"})
    probe.emplace_back(a);
  auto probe_output = run_decoder(std::move(probe), *folder, deadline);
  if (!probe_output) return fail(probe_output.error());
  auto selection = select_key_frames(*probe_output);
  if (!selection) return fail(selection.error());
  const std::vector<size_t>& chosen = selection->chosen;

  std::string expression;
  for (size_t index : chosen) {
    if (!expression.empty()) expression += '+';
    // For example, {0, 3} gives "eq(n\,0)+eq(n\,3)". The sum is nonzero only on chosen frame
    // numbers, and the backslash keeps the comma from ending the filter inside the filter graph.
    expression += "eq(n\\," + std::to_string(index) + ")";
  }
  std::vector<std::string> extract = {*ffmpeg, "-nostdin", "-filter_threads", "1"};
  extract.insert(extract.end(), in_args.begin(), in_args.end());
  // passthrough writes selected frames as they are, without duplicating or dropping to fit a rate.
  // -frames:v stops after the chosen count, and the scale fits each frame within 1024×1024 while
  // keeping its aspect.
  for (std::string a : {std::string("-map"), std::string("0:v:0"), std::string("-an"),
                        std::string("-sn"), std::string("-dn"), std::string("-vf"),
                        "select=" + expression +
                            ",scale=1024:1024:force_original_aspect_ratio=decrease",
                        std::string("-fps_mode"), std::string("passthrough"),
                        std::string("-frames:v"), std::to_string(chosen.size()),
                        std::string("-threads"), std::string("1"), std::string("-q:v"),
                        std::string("4"), folder->file("frame-%02d.jpg")})
    extract.push_back(std::move(a));
  auto extracted = run_decoder(std::move(extract), *folder, deadline);
  if (!extracted) return fail(extracted.error());

  VideoAttachment video;
  video.name = utf8_repair(path_file_name(file.path));
  video.path = utf8_repair(file.path);
  video.mime = format->mime;
  video.size = source_size;
  for (size_t i = 0; i < chosen.size(); ++i) {
    char name[32];
    // Output files are numbered from 1 in output order, so the i-th file is paired with chosen[i].
    std::snprintf(name, sizeof name, "frame-%02zu.jpg", i + 1);
    auto jpeg = read_capped_file(folder->file(name), kMaxKeyFrameBytes);
    if (!jpeg) return fail(jpeg.error());
    const std::string& b = *jpeg;
    // Each frame must start with the JPEG SOI marker FF D8 and end with EOI FF D9; one bad frame
    // fails the whole attachment.
    if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF ||
        static_cast<unsigned char>(b[1]) != 0xD8 ||
        static_cast<unsigned char>(b[b.size() - 2]) != 0xFF ||
        static_cast<unsigned char>(b[b.size() - 1]) != 0xD9)
      return fail("视频抽帧返回无效图片，未返回部分帧");
    video.frames.push_back(VideoFrame{base64_encode(b), b.size(),
                                      selection->timestamps[chosen[i]] * 1000.0, chosen[i]});
  }

  std::string audio_sentence = "音轨未转写、未发送。";
  if (include_audio) {
    // An audio failure fails the whole attachment, even though the frames succeeded.
    auto wav = extract_audio_track(*folder, *ffmpeg, in_args, deadline);
    if (!wav) return fail(wav.error());
    AttachmentContent audio;
    audio.name = video.name + ".audio.wav";
    audio.path = video.path + "#audio:0";
    audio.kind = "audio";
    audio.mime = "audio/wav";
    audio.size = wav->size();
    audio.content = base64_encode(*wav);
    video.audio = std::move(audio);
    audio_sentence =
        "第一条音轨已在本机提取，待逐次批准ASR转写；其余音轨未处理，不代表音色、音乐或环境声理解。";
  }
  video.duration_ms = selection->duration_seconds * 1000.0;
  video.total_frames = selection->timestamps.size();
  video.notice = "这是从 " + format_seconds(selection->duration_seconds) + " 秒视频均匀抽取的 " +
                 std::to_string(chosen.size()) + " 帧（原视频 " +
                 std::to_string(video.total_frames) + " 帧，省略 " +
                 std::to_string(video.total_frames - chosen.size()) +
                 " 帧，含首尾；选取最接近均匀时刻的独立帧）。帧间发生的变化不可见；图片缩放至最长边1024像素；" +
                 audio_sentence;
  return video;
}

}  // namespace qv

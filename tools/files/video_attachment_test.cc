// Key-frame selection as a table, and the analysis against stand-in decoders (shell
// scripts on PATH) for the paths a real ffmpeg cannot be made to take on demand. The real
// decoders are exercised end to end through the video-read entry.
#include "tools/files/video_attachment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/test_files.h"
#include "platform/test_support.h"

namespace qv {
namespace {

using testing::ScratchDir;
using testing::write_test_file;

// Builds the JSON shape the selector parses. duration is inserted verbatim, so the default "10.0"
// is a JSON string while passing 5 gives a JSON number; std::to_string writes 0.04 as "0.040000".
std::string probe_json(const std::vector<double>& stamps, const std::string& duration = "\"10.0\"") {
  std::string out = "{\"frames\":[";
  for (size_t i = 0; i < stamps.size(); ++i)
    out += (i ? "," : "") + std::string("{\"best_effort_timestamp_time\":\"") + std::to_string(stamps[i]) + "\"}";
  return out + "],\"format\":{\"duration\":" + duration + "}}";
}

// n instants from 0 in steps of step seconds; even(5, 0.04) gives 0, 0.04, 0.08, 0.12, 0.16.
std::vector<double> even(size_t n, double step) {
  std::vector<double> t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<double>(i) * step);
  return t;
}

// Renders the chosen indices comma-joined, or the error prefixed with ERR:, so each case compares
// as one string.
std::string chosen(std::string_view probe) {
  auto r = select_key_frames(probe);
  if (!r) return "ERR:" + r.error();
  std::string out;
  for (size_t i : r->chosen) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

// Up to kMaxKeyFrames frames are all kept. For 100 frames at 0.04 s ending at 3.96 s, the expected
// picks are the frames nearest seven equal steps of about 0.566 s: 4 × 0.566 = 2.26 s is frame
// 56.6, so 57. Ten frames where nine share time 0 still give strictly increasing indices 0 to 6,
// then 9.
TEST(VideoKeyFrames, Selection) {
  std::vector<double> nine_at_zero(9, 0.0);
  nine_at_zero.push_back(10.0);
  struct Case {
    std::string probe;
    std::string expected;
  } cases[] = {
      {probe_json({0.0}), "0"},
      {probe_json(even(5, 0.04)), "0,1,2,3,4"},
      {probe_json(even(100, 0.04)), "0,14,28,42,57,71,85,99"},
      {probe_json(nine_at_zero), "0,1,2,3,4,5,6,9"},
      {probe_json({0.0, 0.0}), "0,1"},
      {probe_json({0.0, 1.0, 0.5}), "ERR:视频时间戳倒退，无法均匀采样"},
      {"not json", "ERR:视频帧信息不是有效JSON"},
      {probe_json({0.0}, "\"0\""), "ERR:视频时长无效，无法保证首尾采样"},
      {probe_json({0.0}, "5"), "ERR:视频时长无效，无法保证首尾采样"},
      {probe_json({0.0}, "\"inf\""), "ERR:视频时长无效，无法保证首尾采样"},
      {probe_json({}), "ERR:视频帧信息为空或超过10万帧安全上限"},
      {"{\"frames\":[{}],\"format\":{\"duration\":\"1\"}}", "ERR:视频含无法定位时刻的帧，不能静默丢弃"},
      {"{\"frames\":[{\"best_effort_timestamp_time\":\"-1\"}],\"format\":{\"duration\":\"1\"}}",
       "ERR:视频含无法定位时刻的帧，不能静默丢弃"},
  };
  // Rejected cases are a timestamp going back, non-JSON text, a duration that is zero, not a
  // string or infinite, no frames, and a frame without a timestamp or with a negative one; 100,001
  // frames gets the same refusal as none.
  for (const Case& c : cases) EXPECT_EQ(chosen(c.probe), c.expected) << c.probe.substr(0, 80);
  std::string many = probe_json(even(100001, 0.01));
  EXPECT_EQ(chosen(many), "ERR:视频帧信息为空或超过10万帧安全上限");
}

// Points PATH at a folder of stand-in programs for the life of the object.
class FakeTools {
 public:
  explicit FakeTools(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", old_.c_str(), 1); }
  void add(const std::string& name, const std::string& body) {
    write_test_file(dir_ / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((dir_ / name).c_str(), 0755);
  }

 private:
  std::filesystem::path dir_;
  std::string old_;
};

std::string analysis(const std::string& path, bool audio = false) {
  auto r = analyze_video_attachment(path, audio);
  return r ? "ok" : "ERR:" + r.error();
}

TEST(VideoAnalysis, RefusalsBeforeAndAroundTheDecoders) {
  ScratchDir dir;
  // TMPDIR points at the test's own folder, so the checks below can see whether the analysis left
  // a temporary folder behind.
  std::filesystem::create_directories(dir / "tmp");
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  write_test_file(dir / "empty.mp4", "");
  write_test_file(dir / "clip.MOV", "data");
  write_test_file(dir / "clip.mkv", "data");
  write_test_file(dir / "clip.webm", "data");
  FakeTools tools(dir / "bin");
  // The extension is checked before anything is read: mkv is refused, while the upper-case MOV
  // below is accepted.
  EXPECT_EQ(analysis((dir / "clip.mkv").string()), "ERR:视频附件只支持 MP4、MOV、WebM");
  EXPECT_EQ(analysis((dir / "missing.mp4").string()), "ERR:无法读取视频：No such file or directory");
  EXPECT_EQ(analysis((dir / "empty.mp4").string()), "ERR:视频为空，无法抽取关键帧");
  // With ffmpeg present but no ffprobe the look-up fails, and the still-empty tmp shows that no
  // folder was made before it.
  tools.add("ffmpeg", "exit 0");
  EXPECT_EQ(analysis((dir / "clip.MOV").string()),
            "ERR:无法解析该视频，请安装 ffmpeg 与 ffprobe 并加入 PATH，或提供关键帧截图");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));  // no folder made before the look-up

  // The probe sees the forced demuxer of the extension and only the input copy.
  tools.add("ffprobe", "echo \"$@\" > " + (dir / "args").string() + "; exit 1");
  EXPECT_EQ(analysis((dir / "clip.MOV").string()),
            "ERR:无法解析该视频：ffmpeg/ffprobe 解码失败，请提供关键帧截图");
  // The arguments show the demuxer forced from the extension (mov for .MOV) and an input copy
  // named input.mov in a fresh folder under TMPDIR, not the original path.
  std::string args = testing::read_test_file(dir / "args");
  EXPECT_NE(args.find("-v error -max_alloc 67108864 -protocol_whitelist file -threads 1 -f mov "
                      "-enable_drefs 0 -use_absolute_path 0 -i " + (dir / "tmp").string() + "/quelvarin-video-"),
            std::string::npos) << args;
  EXPECT_NE(args.find("/input.mov -select_streams v:0 -show_entries "
                      "frame=best_effort_timestamp_time:format=duration -of json"),
            std::string::npos) << args;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));  // removed after the failure

  // 17,000,000 bytes on stdout exceed kMaxDecoderStdout (16,777,216). The next script keeps stdout
  // small but writes 200,000 bytes to stderr, over kMaxDecoderStderr (131,072), and is refused the
  // same way.
  tools.add("ffprobe", "/usr/bin/head -c 17000000 /dev/zero");
  EXPECT_EQ(analysis((dir / "clip.webm").string()), "ERR:视频解码输出超过安全上限，未返回不完整帧");
  tools.add("ffprobe", "/usr/bin/head -c 200000 /dev/zero >&2; echo '{}'");
  EXPECT_EQ(analysis((dir / "clip.webm").string()), "ERR:视频解码输出超过安全上限，未返回不完整帧");
  // A valid two-frame probe followed by frame files that are not JPEG data is refused as a whole,
  // with no partial frame list.
  tools.add("ffprobe", "echo '" + probe_json({0.0, 1.0}) + "'");
  tools.add("ffmpeg", "printf 'not a jpeg' > frame-01.jpg; printf 'x' > frame-02.jpg");
  EXPECT_EQ(analysis((dir / "clip.webm").string()), "ERR:视频抽帧返回无效图片，未返回部分帧");

  // A second analysis while one runs is refused at once. The first one's probe waits on
  // a FIFO that the test opens only after the second call has answered.
  std::string fifo = (dir / "gate").string();
  // Opening a FIFO blocks until the other end opens. started tells the test that the first probe
  // is running, and gate holds that probe until the second call has answered.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string started = (dir / "started").string();
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  tools.add("ffprobe", "echo go > " + started + "; read line < " + fifo + "; exit 1");
  std::string first;
  std::thread runner([&] { first = analysis((dir / "clip.webm").string()); });
  {
    std::ifstream wait_start(started);  // opens once the probe runs
    std::string line;
    std::getline(wait_start, line);
  }
  // Refused at once, not queued: this call returns while the first probe is still blocked on gate.
  EXPECT_EQ(analysis((dir / "clip.webm").string()), "ERR:另一个视频正在抽帧，请等处理结束后重试");
  {
    std::ofstream release(fifo);
    release << "done\n";
  }
  runner.join();
  EXPECT_EQ(first, "ERR:无法解析该视频：ffmpeg/ffprobe 解码失败，请提供关键帧截图");
  ::unsetenv("TMPDIR");
}

TEST(VideoAnalysis, FindOnPath) {
  ScratchDir dir;
  // a/tool is not executable and the relative folder is skipped. c/tool is a symlink to the
  // executable b/tool, so the canonical answer is b's path.
  write_test_file(dir / "a" / "tool", "x");
  write_test_file(dir / "b" / "tool", "#!/bin/sh\n");
  ::chmod((dir / "b" / "tool").c_str(), 0755);
  std::filesystem::create_symlink(dir / "b" / "tool", dir / "c-tool");
  std::filesystem::create_directories(dir / "c");
  std::filesystem::create_symlink(dir / "b" / "tool", dir / "c" / "tool");
  std::string path = "relative:" + (dir / "a").string() + ":" + (dir / "c").string() + ":" + (dir / "b").string();
  EXPECT_EQ(find_on_path("tool", path), (dir / "b" / "tool").string());
  EXPECT_EQ(find_on_path("nothing", path), std::nullopt);
}

}  // namespace
}  // namespace qv

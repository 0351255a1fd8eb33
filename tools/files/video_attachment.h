// Video attachments: a video reduced to at most 8 JPEG key frames (first and last always
// among them, the others as close as possible to evenly spaced instants), its duration and
// frame count, a notice for the model, and on request the first audio track as 16 kHz
// mono WAV for a separately approved transcription. ffprobe and ffmpeg from PATH do the
// decoding, on a private copy of the file in a fresh temporary folder, one child at a
// time under one 60-second deadline, their output capped while they run.
// One analysis per process at a time: a second one is refused at once, not queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tools/files/attachments.h"

namespace qv {

inline constexpr uint64_t kMaxVideoSourceBytes = 104857600;
inline constexpr size_t kMaxKeyFrames = 8;
inline constexpr uint64_t kMaxKeyFrameBytes = 2097152;
inline constexpr uint64_t kMaxVideoAudioBytes = 26214400;
inline constexpr uint64_t kMaxDecoderStdout = 16777216;
inline constexpr uint64_t kMaxDecoderStderr = 131072;
inline constexpr auto kVideoAnalysisDeadline = std::chrono::seconds(60);

struct VideoFrame {
  std::string content;  // base64 of the JPEG
  uint64_t size = 0;
  double timestamp_ms = 0;
  uint64_t frame_index = 0;
};

struct VideoAttachment {
  std::string name;
  std::string path;
  std::string mime;
  uint64_t size = 0;
  std::vector<VideoFrame> frames;
  double duration_ms = 0;
  uint64_t total_frames = 0;
  std::string notice;
  std::optional<AttachmentContent> audio;  // kind "audio", mime "audio/wav"
};

// The record with its keys in their stated order (`audio` only when present).
OrderedJson serialize_video_attachment(const VideoAttachment& video);

struct KeyFrameSelection {
  double duration_seconds = 0;
  std::vector<double> timestamps;  // of every frame, seconds
  std::vector<size_t> chosen;      // strictly increasing, first 0, last n - 1
};

// Parses ffprobe's JSON (frame timestamps, container duration) and picks the frames.
Result<KeyFrameSelection> select_key_frames(std::string_view probe_output);

// The first `name` in the folders of `path_value` (absolute folders only) that is an
// executable regular file, canonicalised; nullopt when there is none.
std::optional<std::string> find_on_path(const std::string& name, const std::string& path_value);

// A file read whole when it is a regular file of at most `cap` bytes.
Result<std::string> read_capped_file(const std::string& path, uint64_t cap);

// The analysis of the file `path` names (absolute, or relative to the current folder).
Result<VideoAttachment> analyze_video_attachment(const std::string& path, bool include_audio);

// The same for a file already opened (by the path guard's caller).
Result<VideoAttachment> analyze_video_attachment(OpenedAttachment file, bool include_audio);

}  // namespace qv

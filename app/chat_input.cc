#include "app/chat_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/json.h"
#include "common/terminal_text.h"
#include "common/utf8.h"
#include "platform/files.h"

namespace qv {

namespace {

constexpr const char* kOutputUnavailable = "终端输出不可用";

// Echo, text and event output from the loop and from a run's thread never interleave.
std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

Status write_stdout(int fd, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(stdout_lock());
  if (!write_all_fd(fd, bytes)) return fail(kOutputUnavailable);
  return {};
}

// CJK, Hangul, full-width forms and emoji take two terminal cells, so erasing one
// must step back twice.
bool is_wide_character(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the UTF-8 sequence a byte starts, or 0 when it cannot start one.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Removes the last character; answers whether the terminal showed it two cells wide.
bool drop_last_character(std::string& text) {
  size_t start = text.size();
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start - 1]))) --start;
  if (start > 0) --start;
  size_t pos = start;
  char32_t cp = utf8_decode(text, pos);
  text.resize(start);
  return is_wide_character(cp);
}

}  // namespace

ChatInput::ChatInput(int in_fd, InputKind kind, int echo_fd)
    : in_fd_(in_fd), kind_(kind), echo_fd_(echo_fd) {}

Status ChatInput::echo(std::string_view bytes) const { return write_stdout(echo_fd_, bytes); }

void ChatInput::discard_pending() {
  pending_.clear();
  partial_.clear();
  escape_ = Escape::kNone;
}

void ChatInput::wait_for_input(int ms) const {
  if (raw_pos_ < raw_.size() || eof_ || ended_ || kind_ == InputKind::kOther) return;
  struct pollfd p {in_fd_, POLLIN, 0};
  ::poll(&p, 1, ms);  // woken early by input or by a signal; either way the caller polls
}

// Reads what is available without blocking. True when something new arrived.
Result<bool> ChatInput::fill(size_t max) {
  if (raw_pos_ >= raw_.size()) {
    raw_.clear();
    raw_pos_ = 0;
  }
  struct pollfd p {in_fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready < 0) {
    if (errno == EINTR || errno == EAGAIN) return false;
    return fail("读取终端输入失败");
  }
  if (ready == 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
  char buf[kPipeBytesPerPoll];
  ssize_t n = ::read(in_fd_, buf, std::min(max, sizeof buf));
  if (n > 0) {
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n == 0) {
    // A pipe at end of file; a terminal reads 0 only when nothing is there, unless the
    // poll said it hung up.
    if (kind_ == InputKind::kPipe || (p.revents & POLLHUP)) eof_ = true;
    return false;
  }
  if (errno == EINTR || errno == EAGAIN) return false;
  if (errno == EIO && kind_ == InputKind::kTerminal) {
    eof_ = true;  // the terminal went away
    return false;
  }
  return fail("读取终端输入失败");
}

Result<PollOutcome> ChatInput::poll() {
  if (ended_) return PollOutcome{PollEnded{}};
  switch (kind_) {
    case InputKind::kTerminal: return poll_terminal();
    case InputKind::kPipe: return poll_pipe();
    case InputKind::kOther: break;
  }
  return fail("交互输入必须来自控制台或管道");
}

Result<PollOutcome> ChatInput::poll_terminal() {
  // Bytes of a character that cannot be completed stay in the line, so that Enter
  // refuses the line instead of sending a damaged one.
  auto settle_partial = [this] {
    pending_ += partial_;
    partial_.clear();
  };
  auto append = [this](std::string_view bytes) -> Status {
    if (pending_.size() + bytes.size() > kTerminalLineMaxBytes) {
      ended_ = true;
      return fail("终端输入超过大小上限");
    }
    pending_ += bytes;
    return {};
  };
  for (size_t handled = 0; handled < kTerminalBytesPerPoll; ++handled) {
    if (raw_pos_ >= raw_.size()) {
      auto got = fill(kTerminalBytesPerPoll - handled);
      if (!got) return std::move(got).take_error();
      if (!*got) {
        if (eof_) {
          ended_ = true;
          return PollOutcome{PollEnded{}};
        }
        return PollOutcome{PollNothing{}};
      }
    }
    const unsigned char b = static_cast<unsigned char>(raw_[raw_pos_++]);

    // Arrow and function keys arrive as whole escape sequences; none of them edits.
    if (escape_ == Escape::kStart) {
      if (b == '[') {
        escape_ = Escape::kCsi;
        continue;
      }
      if (b == 'O') {
        escape_ = Escape::kSs3;
        continue;
      }
      escape_ = Escape::kNone;  // a lone Escape: the key after it counts on its own
    } else if (escape_ == Escape::kCsi) {
      if (b >= 0x40 && b <= 0x7E) escape_ = Escape::kNone;
      continue;
    } else if (escape_ == Escape::kSs3) {
      escape_ = Escape::kNone;
      continue;
    }
    if (b == 0x1B) {
      escape_ = Escape::kStart;
      continue;
    }

    if (b >= 0x80) {
      if (!partial_.empty() && !is_continuation(b)) settle_partial();
      if (partial_.empty() && sequence_length(b) == 0) {
        QV_TRY(append(std::string_view(reinterpret_cast<const char*>(&b), 1)));
        continue;
      }
      partial_ += static_cast<char>(b);
      if (partial_.size() < sequence_length(static_cast<unsigned char>(partial_[0]))) continue;
      std::string character = std::move(partial_);
      partial_.clear();
      QV_TRY(append(character));
      if (utf8_is_valid(character)) QV_TRY(echo(character));
      continue;
    }
    settle_partial();

    if (b == 0x04) {
      if (pending_.empty()) {
        ended_ = true;
        return PollOutcome{PollEnded{}};
      }
      continue;
    }
    if (b == 0x7F || b == 0x08) {
      if (pending_.empty()) continue;
      QV_TRY(echo(drop_last_character(pending_) ? "\b\b  \b\b" : "\b \b"));
      continue;
    }
    if (b == '\r' || b == '\n') {
      QV_TRY(echo("\n"));
      std::string line = std::move(pending_);
      pending_.clear();
      if (!utf8_is_valid(line)) return fail("终端输入包含不完整 Unicode 字符");
      return PollOutcome{PollLine{std::move(line)}};
    }
    if (b < 0x20) continue;  // Tab and the other control keys do nothing here
    char c = static_cast<char>(b);
    QV_TRY(append(std::string_view(&c, 1)));
    QV_TRY(echo(std::string_view(&c, 1)));
  }
  return PollOutcome{PollNothing{}};
}

Result<PollOutcome> ChatInput::poll_pipe() {
  auto finish = [this]() -> Result<PollOutcome> {
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8_is_valid(line)) return fail("终端输入不是有效 UTF-8");
    return PollOutcome{PollLine{std::move(line)}};
  };
  for (size_t handled = 0; handled < kPipeBytesPerPoll; ++handled) {
    if (raw_pos_ >= raw_.size()) {
      if (!eof_) {
        auto got = fill(kPipeBytesPerPoll - handled);
        if (!got) return std::move(got).take_error();
        if (*got) {
          --handled;
          continue;
        }
      }
      if (!eof_) return PollOutcome{PollNothing{}};
      ended_ = true;
      // A last line without a line feed still counts.
      if (!pending_.empty()) return finish();
      return PollOutcome{PollEnded{}};
    }
    const char b = raw_[raw_pos_++];
    if (b == '\n') return finish();
    if (pending_.size() >= kPipeLineMaxBytes) {
      ended_ = true;
      return fail("终端输入超过 64 KiB 上限");
    }
    pending_ += b;
  }
  return PollOutcome{PollNothing{}};
}

Status echo_terminal(std::string_view bytes) { return write_stdout(1, bytes); }

Status write_terminal_text(std::string_view text) { return write_stdout(1, filter_terminal_text(text)); }

Result<std::optional<std::string>> chat_input_source(ChatInput& input) {
  std::lock_guard<std::mutex> lock(input.lock());
  auto polled = input.poll();
  if (!polled) return std::move(polled).take_error();
  PollOutcome& outcome = *polled;
  if (auto* line = std::get_if<PollLine>(&outcome)) return std::optional<std::string>(std::move(line->text));
  if (std::holds_alternative<PollEnded>(outcome)) return fail("标准输入已关闭");
  return std::optional<std::string>();
}

Result<std::string> chat_event_text(std::string_view event_text) {
  OrderedJson event = OrderedJson::parse(event_text, nullptr, false);
  if (event.is_discarded()) return fail("运行事件格式无效");
  auto member = [&event](const char* key, const char* fallback) -> std::string {
    if (!event.is_object()) return fallback;
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  std::string type = member("type", "");
  if (type == "text") return member("text", "");
  if (type == "tool") {
    auto it = event.find("success");
    bool ok = it != event.end() && it->is_boolean() && it->get<bool>();
    return "\n工具 " + member("tool", "未知") + "：" + (ok ? "成功" : "失败") + "\n";
  }
  if (type == "notice" || type == "error") return "\n" + member("message", "任务通知") + "\n";
  if (type == "approval") {
    auto it = event.find("tool");
    std::string tool = it != event.end() ? to_compact(*it) : "null";
    return "\n" + member("summary", "工具审批") + "\n" + tool + "\n[y 允许 / n 拒绝 / a 本轮全部允许] > ";
  }
  return std::string();
}

Status render_chat_event(std::string_view event_text) {
  auto text = chat_event_text(event_text);
  if (!text) return std::move(text).take_error();
  if (text->empty()) return {};
  return write_terminal_text(*text);
}

}  // namespace qv

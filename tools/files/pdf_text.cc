// PDF text through poppler, in a forked helper: the library parses untrusted bytes, so a
// crash, a runaway loop or an allocation storm inside it ends the helper (under CPU,
// memory and time limits), never this program. The helper finishes the text itself and
// sends back one tagged answer, so the parent reads at most the capped text.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <memory>

#include "platform/spawn.h"
#include "tools/files/document_text.h"

namespace qv {

namespace {

constexpr const char kPdfCrashed[] = "PDF 解析失败，文件可能已损坏或使用了不支持的编码";
constexpr const char kPdfNoText[] = "PDF 未提取到可用文本；扫描版 PDF 需要 OCR，当前尚未支持";
constexpr size_t kMaxPdfBytes = 10485760;
constexpr int kHelperFd = 3;
// Room for the tag, the longest message and the truncation note beyond the text cap.
constexpr size_t kMaxAnswerBytes = kMaxDocumentTextBytes + 4096;
constexpr auto kHelperDeadline = std::chrono::seconds(60);
constexpr uint64_t kHelperCpuSeconds = 50;
// Beyond what the program already maps, which the forked helper shares.
constexpr uint64_t kHelperExtraMemory = 1ull << 30;

enum Tag : char { kText = 'T', kMessage = 'E', kUnexpected = 'X' };

bool write_answer(char tag, const std::string& body) {
  std::string out(1, tag);
  out += body;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void remember_library_message(const std::string& message, void* closure) {
  *static_cast<std::string*>(closure) = message;
}

// The helper's side: the whole PDF step on the descriptor it inherited.
int pdf_helper_main() {
  try {
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::pread(kHelperFd, buf, sizeof buf, static_cast<off_t>(data.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return write_answer(kMessage, "无法解析 PDF：" + std::string(strerror(errno))) ? 0 : 1;
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxPdfBytes) return write_answer(kMessage, "无法解析 PDF：文件超过大小上限") ? 0 : 1;
    }
    std::string last_message;
    poppler::set_debug_error_function(remember_library_message, &last_message);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
    if (!doc) {
      return write_answer(kMessage, "无法解析 PDF：" +
                                        (last_message.empty() ? "无法加载文档" : last_message))
                 ? 0
                 : 1;
    }
    if (doc->is_locked()) return write_answer(kMessage, "无法解析 PDF：文档已加密，需要密码") ? 0 : 1;
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array utf8 = page->text().to_utf8();
      if (!text.empty()) text += '\n';
      text.append(utf8.data(), utf8.size());
      // Enough for the cap and the blank test; the rest would be cut anyway.
      if (text.size() > kMaxDocumentTextBytes * 4) break;
    }
    Result<std::string> finished = finish_document_text(std::move(text), kPdfNoText);
    bool ok = finished ? write_answer(kText, *finished) : write_answer(kMessage, finished.error());
    return ok ? 0 : 1;
  } catch (...) {
    return write_answer(kUnexpected, "") ? 0 : 1;
  }
}

uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

Result<std::string> extract_pdf_text(int fd) {
  SpawnOptions options;
  options.child_main = pdf_helper_main;
  options.stdin_mode = StdioMode::kNull;
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kNull;
  options.inherit_fds.push_back({fd, kHelperFd});
  options.rlimits = {{RLIMIT_CPU, kHelperCpuSeconds},
                     {RLIMIT_AS, mapped_bytes() + kHelperExtraMemory},
                     {RLIMIT_FSIZE, 0},
                     {RLIMIT_CORE, 0}};
  auto child = spawn_child(options);
  if (!child) return fail("无法解析 PDF：" + child.error());

  std::string answer;
  bool overflow = false;
  const auto deadline = std::chrono::steady_clock::now() + kHelperDeadline;
  int out = child->stdout_pipe().get();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill_group();
      (void)child->wait();
      return fail(kPdfCrashed);
    }
    struct pollfd p{out, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    char buf[65536];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswerBytes) {
      overflow = true;
      break;
    }
  }
  if (overflow) child->kill_group();
  auto status = child->wait();
  if (overflow || !status || *status != 0 || answer.empty()) return fail(kPdfCrashed);
  std::string body = answer.substr(1);
  switch (answer.front()) {
    case kText:
      return body;
    case kMessage:
      return fail(body);
    default:
      return fail(kPdfCrashed);
  }
}

}  // namespace qv

// `search_content`: the lines of the workspace's text files that match a pattern.
// The walk (ignore rules, exclusion names) runs on the calling thread and decides the
// order; reading and matching run on a few threads, one buffer each, a batch at a time,
// and the results are taken over in walk order, so the answer is the same as a serial
// search: the same budget decisions, the same first matches, the same counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "common/utf8.h"
#include "index/walker.h"
#include "platform/files.h"
#include "platform/safe_open.h"
#include "tools/files/fs_tools.h"
#include "tools/files/guarded_io.h"
#include "workspace/path_guard.h"

namespace qv {

namespace {

constexpr uint64_t kFileLimit = kReadFileLimit;
constexpr uint64_t kTotalBudget = 64ull * 1024 * 1024;
constexpr size_t kLineCut = 500;
// A NUL in the first bytes settles that a file is not text without reading the rest.
constexpr size_t kSniffBytes = 64 * 1024;

const char* const kNote =
    "仅扫描忽略规则允许的文件；遵循 gitignore 和项目依赖目录排除，不跟随符号链接。"
    "单文件上限 2 MiB，总读取预算 64 MiB；total_matches 仅统计已扫描文本。";

const std::vector<std::string>& content_skip_names() {
  static const std::vector<std::string> kNames = {
      ".git", "dist", "build", ".next", ".venv", "target", ".cache", "__pycache__",
      "node_modules"};
  return kNames;
}

struct Summary {
  uint64_t total_matches = 0, omitted_matches = 0, scanned_files = 0, skipped_oversized = 0,
           skipped_non_text = 0, skipped_unreadable = 0, skipped_outside_workspace = 0,
           skipped_over_budget = 0, walk_errors = 0, bytes_read = 0;
};

struct Match {
  uint64_t line;
  std::string text;
  uint64_t omitted_chars;
};

enum class Outcome { kScanned, kOversized, kNonText, kUnreadable, kOutside };

struct FileResult {
  bool done = false;
  Outcome outcome = Outcome::kUnreadable;
  uint64_t bytes_read = 0;
  uint64_t match_count = 0;
  std::vector<Match> matches;  // at most the number still wanted when it ran
};

struct Item {
  bool walk_error = false;
  std::string rel;
  bool status_ok = false;
  uint64_t size = 0;
};

// Valid UTF-8 without a NUL byte. The ASCII stretch is skipped eight bytes at a time.
bool is_text(std::string_view bytes) {
  if (std::memchr(bytes.data(), 0, bytes.size())) return false;
  size_t i = 0;
  const size_t n = bytes.size();
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  return utf8_is_valid(bytes.substr(i));
}

class Matcher {
 public:
  explicit Matcher(const std::string& pattern) : pattern_(pattern), line_re_(pattern, options()) {
    // The whole buffer is scanned for candidates in multi-line mode; each candidate line
    // is then confirmed on its own. Patterns whose meaning depends on the text's ends
    // are matched line by line only.
    whole_buffer_ = pattern.find("\\A") == std::string::npos &&
                    pattern.find("\\z") == std::string::npos &&
                    pattern.find("(?-") == std::string::npos &&
                    pattern.find("-m") == std::string::npos;
    if (whole_buffer_) buffer_re_ = std::make_unique<RE2>("(?m)" + pattern, options());
    if (buffer_re_ && !buffer_re_->ok()) whole_buffer_ = false;
  }
  bool ok() const { return line_re_.ok(); }
  const std::string& pattern() const { return pattern_; }
  std::string error() const { return line_re_.error(); }

  // Calls `on_line(number, text)` for every matching line.
  template <class F>
  void scan(std::string_view text, F&& on_line) const {
    bool crlf = std::memchr(text.data(), '\r', text.size()) != nullptr;
    if (!whole_buffer_ || crlf) {
      scan_lines(text, on_line);
      return;
    }
    size_t pos = 0;
    uint64_t line_no = 1;
    size_t counted_to = 0;  // line_no is the number of the line holding counted_to
    re2::StringPiece whole(text.data(), text.size());
    while (pos <= text.size()) {
      re2::StringPiece m;
      if (!buffer_re_->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
      size_t at = static_cast<size_t>(m.data() - text.data());
      size_t line_start = at;
      while (line_start > pos && text[line_start - 1] != '\n') --line_start;
      line_no += static_cast<uint64_t>(
          std::count(text.begin() + static_cast<long>(counted_to),
                     text.begin() + static_cast<long>(line_start), '\n'));
      counted_to = line_start;
      size_t nl = text.find('\n', line_start);
      size_t line_end = nl == std::string_view::npos ? text.size() : nl;
      // An empty piece after the final line break is not a line.
      if (line_start == text.size() && !text.empty()) break;
      std::string_view line = text.substr(line_start, line_end - line_start);
      // A match inside the line is the line's own match ("^", "$" and "\\b" mean the same
      // there in multi-line mode); only one that runs past the line break is re-checked
      // on the line alone.
      size_t match_end = at + m.size();
      if (match_end <= line_end ||
          RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re_))
        on_line(line_no, line);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_never_capture(true);
    o.set_max_mem(256 << 20);
    return o;
  }

  template <class F>
  void scan_lines(std::string_view text, F& on_line) const {
    size_t pos = 0;
    uint64_t line_no = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(pos, end - pos);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      ++line_no;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re_))
        on_line(line_no, line);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  std::string pattern_;
  RE2 line_re_;
  std::unique_ptr<RE2> buffer_re_;
  bool whole_buffer_ = false;
};

// Reads and searches one file into `out`, with `buffer` as the reusable read buffer.
void search_one(int root_fd, const Item& item, const Matcher& matcher, size_t want,
                std::string& buffer, FileResult& out) {
  out.done = true;
  auto opened = open_file_for_read(root_fd, item.rel);
  if (!opened.ok()) {
    // A link or ".." that would leave the root is the guard's refusal, not a read error.
    out.outcome = opened.error == EXDEV || opened.error == ELOOP ? Outcome::kOutside
                                                                 : Outcome::kUnreadable;
    return;
  }
  buffer.resize(kFileLimit + 1);
  size_t got = 0;
  // A large file is read in two steps, so one whose first bytes hold a NUL is not read
  // further; a small one in one read.
  const bool sniff = item.size > kSniffBytes;
  size_t target = sniff ? kSniffBytes : buffer.size();
  for (;;) {
    ssize_t n = ::read(opened.fd.get(), buffer.data() + got, target - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.bytes_read = got;
      out.outcome = Outcome::kUnreadable;
      return;
    }
    got += static_cast<size_t>(n);
    if (n == 0 || got == buffer.size()) break;
    if (got == target) {
      if (target == kSniffBytes && std::memchr(buffer.data(), 0, got)) {
        out.bytes_read = got;
        out.outcome = Outcome::kNonText;
        return;
      }
      target = buffer.size();
      continue;
    }
    // A regular file answers a short read only at its end; past the listed length one
    // more read would only confirm it.
    if (got >= item.size && target == buffer.size()) break;
  }
  out.bytes_read = got;
  if (got > kFileLimit) {
    out.outcome = Outcome::kOversized;
    return;
  }
  std::string_view text(buffer.data(), got);
  if (!is_text(text)) {
    out.outcome = Outcome::kNonText;
    return;
  }
  out.outcome = Outcome::kScanned;
  matcher.scan(text, [&](uint64_t line_no, std::string_view line) {
    ++out.match_count;
    if (out.matches.size() >= want) return;
    std::string_view head = utf8_prefix(line, kLineCut);
    uint64_t omitted = head.size() == line.size() ? 0 : utf8_count(line.substr(head.size()));
    out.matches.push_back(Match{line_no, std::string(head), omitted});
  });
}

// Reads and searches the planned files on a few threads, at most a window ahead of the
// file the caller takes over next, so memory stays bounded however many files match.
class SearchPipeline {
 public:
  SearchPipeline(int root_fd, const std::vector<Item>& items, const std::vector<size_t>& planned,
                 const Matcher& matcher, uint64_t wanted)
      : root_fd_(root_fd), items_(items), planned_(planned), matcher_(matcher),
        results_(planned.size()), ready_(planned.size(), false), wanted_(wanted) {}

  ~SearchPipeline() { finish(); }

  void start() {
    unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    if (planned_.size() < 4) return;  // the caller reads these few itself
    for (unsigned t = 0; t < n; ++t) threads_.emplace_back([this] { work(); });
  }

  // The result of planned file `k`; an empty result when no worker ran it.
  FileResult take(size_t k) {
    std::unique_lock<std::mutex> lock(mu_);
    if (threads_.empty()) return FileResult{};
    // The window starts at the file wanted now, so the workers always reach it.
    taken_ = std::max(taken_, k);
    window_cv_.notify_all();
    done_cv_.wait(lock, [&] { return ready_[k]; });
    taken_ = k + 1;
    window_cv_.notify_all();
    return std::move(results_[k]);
  }

  void set_wanted(uint64_t wanted) { wanted_.store(wanted); }

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      window_cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  static constexpr size_t kWindow = 256;

  void work() {
    std::string buffer;
    // Each reader matches with its own compiled copy: threads sharing one expression
    // would queue on the lock of its shared automaton cache.
    Matcher matcher(matcher_.pattern());
    for (;;) {
      size_t k;
      {
        std::unique_lock<std::mutex> lock(mu_);
        window_cv_.wait(lock, [&] { return stopping_ || next_ >= planned_.size() || next_ < taken_ + kWindow; });
        if (stopping_ || next_ >= planned_.size()) return;
        k = next_++;
      }
      FileResult r;
      search_one(root_fd_, items_[planned_[k]], matcher, static_cast<size_t>(wanted_.load()),
                 buffer, r);
      std::lock_guard<std::mutex> lock(mu_);
      results_[k] = std::move(r);
      ready_[k] = true;
      done_cv_.notify_all();
    }
  }

  const int root_fd_;
  const std::vector<Item>& items_;
  const std::vector<size_t>& planned_;
  const Matcher& matcher_;
  std::vector<FileResult> results_;
  std::vector<bool> ready_;
  std::atomic<uint64_t> wanted_;
  std::mutex mu_;
  std::condition_variable done_cv_, window_cv_;
  size_t next_ = 0, taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Json summary_json(const Summary& s) {
  return Json{{"total_matches", s.total_matches},
              {"omitted_matches", s.omitted_matches},
              {"scanned_files", s.scanned_files},
              {"skipped_oversized", s.skipped_oversized},
              {"skipped_non_text", s.skipped_non_text},
              {"skipped_unreadable", s.skipped_unreadable},
              {"skipped_outside_workspace", s.skipped_outside_workspace},
              {"skipped_over_budget", s.skipped_over_budget},
              {"walk_errors", s.walk_errors},
              {"bytes_read", s.bytes_read},
              {"note", kNote}};
}

}  // namespace

Json search_content(const WorkspaceState& state, const OptionalPath& workspace,
                    const ContentSearchRequest& request) {
  Matcher matcher(request.pattern);
  if (!matcher.ok()) return fs_failure("正则表达式无效: " + matcher.error());
  auto search_path = resolve_workspace_file(state, workspace, request.path.value_or("."));
  if (!search_path) return fs_failure(search_path.error());
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  uint64_t limit = request.max_results.value_or(100);
  limit = std::clamp<uint64_t>(limit, 1, 1000);

  auto anchored = files::anchor(*root, *root);
  if (!anchored) return fs_failure(anchored.error());
  const int root_fd = anchored->root.get();

  // The walk: every item in order, with each file's listed length.
  std::vector<Item> items;
  WalkOptions options;
  options.skip_names = content_skip_names();
  if (*search_path != *root) options.only_below = *search_path;
  const bool single_file = [&] {
    struct stat st;
    return ::stat(search_path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }();
  walk_directory(*root, options, [&](const WalkEntry* e, const std::string*) {
    if (!e) {
      items.push_back(Item{true, {}, false, 0});
      return true;
    }
    if (e->kind != WalkEntryKind::kFile || e->depth == 0) return true;
    if (single_file && e->path != *search_path) return true;
    Item item;
    item.rel = std::string(e->rel);
    struct stat st;
    if (::fstatat(e->parent_fd, std::string(e->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.status_ok = true;
      item.size = static_cast<uint64_t>(st.st_size);
    }
    items.push_back(std::move(item));
    return true;
  });

  Summary summary;
  Json data = Json::array();

  // Plan which files will be read, assuming each reads its listed length; the take-over
  // below checks the real numbers and reads any file the plan missed itself.
  std::vector<size_t> planned;
  std::vector<int> slot(items.size(), -1);
  {
    uint64_t predicted = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      if (it.walk_error || !it.status_ok || it.size > kFileLimit) continue;
      if (kTotalBudget - std::min(kTotalBudget, predicted) < kFileLimit + 1) break;
      slot[i] = static_cast<int>(planned.size());
      planned.push_back(i);
      predicted += it.size;
    }
  }
  SearchPipeline pipeline(root_fd, items, planned, matcher, limit);
  pipeline.start();
  std::string own_buffer;

  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (it.walk_error) {
      ++summary.walk_errors;
      continue;
    }
    if (!it.status_ok) {
      ++summary.skipped_unreadable;
      continue;
    }
    if (it.size > kFileLimit) {
      ++summary.skipped_oversized;
      continue;
    }
    if (kTotalBudget - std::min(kTotalBudget, summary.bytes_read) < kFileLimit + 1) {
      ++summary.skipped_over_budget;
      continue;
    }
    FileResult r;
    size_t still = limit - std::min<uint64_t>(limit, data.size());
    if (slot[i] >= 0) r = pipeline.take(static_cast<size_t>(slot[i]));
    if (!r.done || r.matches.size() < std::min<uint64_t>(still, r.match_count)) {
      r = FileResult{};
      search_one(root_fd, it, matcher, still, own_buffer, r);
    }
    summary.bytes_read += r.bytes_read;
    switch (r.outcome) {
      case Outcome::kOversized: ++summary.skipped_oversized; continue;
      case Outcome::kNonText: ++summary.skipped_non_text; continue;
      case Outcome::kUnreadable: ++summary.skipped_unreadable; continue;
      case Outcome::kOutside: ++summary.skipped_outside_workspace; continue;
      case Outcome::kScanned: break;
    }
    ++summary.scanned_files;
    summary.total_matches += r.match_count;
    for (auto& m : r.matches) {
      if (data.size() >= limit) break;
      data.push_back(Json{{"path", utf8_repair(it.rel)},
                          {"line", m.line},
                          {"text", std::move(m.text)},
                          {"omitted_chars", m.omitted_chars}});
    }
    pipeline.set_wanted(limit - std::min<uint64_t>(limit, data.size()));
  }
  pipeline.finish();
  summary.omitted_matches = summary.total_matches - data.size();
  Json result = fs_success(std::move(data));
  result["search_summary"] = summary_json(summary);
  return result;
}

}  // namespace qv

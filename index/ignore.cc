/*
 * Turns gitignore-style text into a GlobSet plus a parallel list of per-line flags, loads such
 * files from disk, and locates the global excludes file from git configuration. parse gives each
 * usable line a glob and a Pattern at the same index, so a set hit maps straight to its negated
 * and folder-only flags. match reads hits from the highest index down, so the last matching line
 * decides. The loaders return null when a file is missing, empty or yields no pattern, so callers
 * keep only real rule sets.
 */
#include "index/ignore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fd.h"
#include "platform/files.h"

namespace qv {

namespace {

// Ignore files larger than this are not pattern lists anyone maintains by hand; reading
// only this much keeps a hostile file from costing unbounded memory.
constexpr size_t kMaxIgnoreFileBytes = 4 << 20;

std::string_view trim_trailing_spaces(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    // A space escaped by a backslash stays.
    size_t backslashes = 0;
    for (size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

IgnoreFile IgnoreFile::parse(std::string dir, std::string_view text) {
  IgnoreFile file;
  file.dir_ = std::move(dir);
  std::vector<std::string> globs;
  size_t pos = 0;
  // The <= test lets a last line without a newline be read; text ending in '\n' yields one extra
  // empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    if (line.empty() || line.front() == '#') continue;
    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    bool anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    std::string glob = anchored ? std::string(line) : "**/" + std::string(line);
    globs.push_back(std::move(glob));
    file.patterns_.push_back(p);
  }
  auto set = GlobSet::build(globs);
  if (set) {
    file.set_ = std::move(*set);
    return file;
  }
  // One bad line must not void the others: compile them one by one and keep the good.
  std::vector<std::string> kept;
  std::vector<Pattern> kept_patterns;
  // Each glob is compiled alone to find the ones that fail; patterns_ is filtered in step so set
  // indices keep pairing with their flags.
  for (size_t i = 0; i < globs.size(); ++i) {
    if (GlobSet::build({globs[i]})) {
      kept.push_back(globs[i]);
      kept_patterns.push_back(file.patterns_[i]);
    }
  }
  // If even the good lines fail together, the file ends with no patterns, so empty() is true and
  // match answers kNone.
  file.patterns_ = std::move(kept_patterns);
  auto retry = GlobSet::build(kept);
  if (retry) file.set_ = std::move(*retry);
  else file.patterns_.clear();
  return file;
}

// Worked example: lines "*.log" and "!keep.log" make "keep.log" hit {0, 1}; the reverse scan meets
// 1 first and answers kWhitelist. A folder-only hit on a file is passed over so an earlier line
// may decide.
IgnoreMatch IgnoreFile::match(std::string_view rel, bool is_dir) const {
  if (patterns_.empty()) return IgnoreMatch::kNone;
  std::vector<int> hits = set_.matches(rel);
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    const Pattern& p = patterns_[static_cast<size_t>(*it)];
    if (p.dir_only && !is_dir) continue;
    return p.negated ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
  }
  return IgnoreMatch::kNone;
}

namespace {

std::shared_ptr<const IgnoreFile> parse_open_file(int fd, const std::string& applies_to) {
  if (fd < 0) return nullptr;
  UniqueFd owned(fd);
  auto text = read_all_fd(owned.get(), kMaxIgnoreFileBytes);
  if (!text || text->empty()) return nullptr;
  auto file = std::make_shared<IgnoreFile>(IgnoreFile::parse(applies_to, *text));
  if (file->empty()) return nullptr;
  return file;
}

}  // namespace

std::shared_ptr<const IgnoreFile> load_ignore_file_at(int dir_fd, const char* name,
                                                      const std::string& applies_to) {
  // O_NONBLOCK stops the open from waiting on a FIFO with no writer, and O_NOFOLLOW makes it fail
  // on a link.
  return parse_open_file(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK),
                         applies_to);
}

std::shared_ptr<const IgnoreFile> load_ignore_file(const std::string& path,
                                                   const std::string& applies_to) {
  // There is no O_NOFOLLOW here, so a global excludes path or info/exclude that is a link is read.
  return parse_open_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), applies_to);
}

namespace {

std::string expand_home(std::string value, const std::string& home) {
  if (value.size() >= 2 && value[0] == '~' && value[1] == '/') return home + value.substr(1);
  return value;
}

// core.excludesFile from one git configuration file: the last assignment in a [core]
// section wins, as git reads it.
std::optional<std::string> read_excludes_setting(const std::string& config,
                                                 const std::string& home) {
  // Only a header reading exactly core after lowercasing turns in_core on. Keys are trimmed and
  // lowercased, values are trimmed and unquoted, and each later assignment overwrites found, so an
  // empty value comes back as an empty string.
  std::ifstream in(config);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string_view l(line);
    l.remove_prefix(start);
    if (l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      size_t end = l.find(']');
      std::string section(l.substr(1, end == std::string_view::npos ? 0 : end - 1));
      for (auto& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in_core = section == "core";
      continue;
    }
    if (!in_core) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(l.substr(0, eq));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string value(l.substr(eq + 1));
    size_t vs = value.find_first_not_of(" \t");
    value = vs == std::string::npos ? "" : value.substr(vs);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    found = expand_home(value, home);
  }
  return found;
}

}  // namespace

std::optional<std::string> global_excludes_path() {
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  const char* xdg_env = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when set and non-empty; otherwise HOME/.config is used, and with
  // neither there is no config or default path to try.
  std::string xdg = xdg_env && *xdg_env ? xdg_env : (home.empty() ? "" : home + "/.config");
  std::optional<std::string> setting;
  // ~/.gitconfig is read after the XDG file, so its value wins.
  if (!xdg.empty())
    if (auto v = read_excludes_setting(xdg + "/git/config", home)) setting = v;
  if (!home.empty())
    if (auto v = read_excludes_setting(home + "/.gitconfig", home)) setting = v;
  if (setting) {
    // An explicit empty core.excludesFile switches the global file off rather than falling back to
    // the default.
    if (setting->empty()) return std::nullopt;
    return setting;
  }
  if (xdg.empty()) return std::nullopt;
  return xdg + "/git/ignore";
}

}  // namespace qv

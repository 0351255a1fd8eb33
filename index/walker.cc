/*
 * Walks a folder tree depth-first with an explicit stack of open folder frames, calling the
 * visitor with each entry, the base folder first, or with an error text; a false answer ends the
 * walk. When ignore files are honoured, rules from outside the base load once into outer_. Each
 * entered folder with its own .ignore or .gitignore pushes an IgnoreLevel that leaves with its
 * frame. Names in skip_names are dropped at every depth, and only_below limits what is yielded
 * while still entering the folders that lead there.
 */
#include "index/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/sys_error.h"
#include "index/ignore.h"

namespace qv {

namespace {

// The ignore files that apply to one folder level, the higher-ranking first.
struct IgnoreLevel {
  std::vector<std::shared_ptr<const IgnoreFile>> files;
};

// Held through unique_ptr, so each DIR* is closed once when its frame is popped, and a Frame&
// stays valid while frames_ grows.
struct Frame {
  DIR* dir = nullptr;
  std::string path;  // full path of the folder
  size_t depth = 0;
  // Tells pop whether this folder added an IgnoreLevel, keeping levels_ in step with frames_.
  bool has_level = false;
  ~Frame() {
    if (dir) ::closedir(dir);
  }
};

// Compares whole components: "/a/bc" is not below "/a/b", since the byte after the prefix must be
// '/'.
bool is_below_or_at(std::string_view path, std::string_view dir) {
  if (dir.empty() || dir == "/") return true;
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool exists_at(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder that holds ".git" above or at `dir`, or "" outside any repository.
std::string repository_top(const std::string& dir) {
  std::string d = dir;
  for (;;) {
    if (exists_at(join(d, ".git"))) return d;
    if (d == "/" || d.empty()) return "";
    d = parent_of(d);
  }
}

// The repository's own folder for ".git" in `top`: the folder itself, or the one a
// ".git" file (worktrees, submodules) points to.
std::string git_dir_of(const std::string& top) {
  // Worked example: a worktree's .git file holding "gitdir: /r/.git/worktrees/w" with commondir
  // "../.." yields /r/.git/worktrees/w/../.., the main repository folder. A relative gitdir is
  // taken from top, and only the first 4095 bytes of either file are read.
  std::string dotgit = join(top, ".git");
  struct stat st;
  if (::stat(dotgit.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return dotgit;
  int fd = ::open(dotgit.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  const std::string prefix = "gitdir:";
  if (text.compare(0, prefix.size(), prefix) != 0) return "";
  std::string path = text.substr(prefix.size());
  size_t s = path.find_first_not_of(" \t");
  size_t e = path.find_last_not_of(" \t\r\n");
  if (s == std::string::npos) return "";
  path = path.substr(s, e - s + 1);
  if (path.front() != '/') path = join(top, path);
  // A linked worktree's exclude file is the common repository's.
  std::string common = join(path, "commondir");
  int cfd = ::open(common.c_str(), O_RDONLY | O_CLOEXEC);
  if (cfd >= 0) {
    ssize_t m = ::read(cfd, buf, sizeof buf - 1);
    ::close(cfd);
    if (m > 0) {
      std::string c(buf, static_cast<size_t>(m));
      while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
      path = c.front() == '/' ? c : join(path, c);
    }
  }
  return path;
}

class Walk {
 public:
  // Trailing slashes are stripped, keeping a lone "/", so "/src/" and "/src" give the same rel
  // paths.
  Walk(const std::string& base, const WalkOptions& options, const WalkVisitor& visit)
      : base_(base), options_(options), visit_(visit) {
    while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
  }

  // Outer rules load before anything is visited because every ignore check reads outer_; a root
  // the visitor declines is never opened.
  void run() {
    if (options_.honour_ignore_files) load_outer_rules();
    WalkEntry root;
    root.path = base_;
    root.rel = std::string_view();
    size_t slash = base_.rfind('/');
    root.name = std::string_view(root.path).substr(slash == std::string::npos ? 0 : slash + 1);
    root.kind = WalkEntryKind::kDir;
    root.depth = 0;
    if (!visit_(&root, nullptr)) return;
    DIR* dir = ::opendir(base_.c_str());
    if (!dir) {
      std::string error = with_system_error(base_, errno);
      visit_(nullptr, &error);
      return;
    }
    push(dir, base_, 0);
    loop();
  }

 private:
  void load_outer_rules() {
    // Lowest rank first: global excludes, the repository's exclude file, then the
    // ignore files of the base folder's parents from the outermost inwards.
    std::string top = repository_top(base_);
    // Global excludes apply from the repository top, or from the base itself outside a repository.
    std::string applies = top.empty() ? base_ : top;
    if (auto global = global_excludes_path())
      if (auto f = load_ignore_file(*global, applies)) outer_.push_back(f);
    if (!top.empty()) {
      std::string gitdir = git_dir_of(top);
      if (!gitdir.empty())
        if (auto f = load_ignore_file(join(gitdir, "info/exclude"), top)) outer_.push_back(f);
    }
    // Inside a repository its top is the outermost folder whose ignore files count;
    // outside one every parent's do.
    std::vector<std::string> parents;
    // Worked example: base /r/a/b with top /r collects /r/a then /r, and the reverse loop loads /r
    // first, so the files of /r/a outrank those of /r. When the base is the top, push loads its
    // files, so parents is emptied.
    if (base_ != "/") {
      std::string d = parent_of(base_);
      for (;;) {
        parents.push_back(d);
        if (d == top || d == "/") break;
        d = parent_of(d);
      }
      if (!top.empty() && base_ == top) parents.clear();
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      std::string applies_to = *it == "/" ? "" : *it;
      if (auto f = load_ignore_file(join(*it, ".gitignore"), applies_to)) outer_.push_back(f);
      if (auto f = load_ignore_file(join(*it, ".ignore"), applies_to)) outer_.push_back(f);
    }
  }

  void push(DIR* dir, const std::string& path, size_t depth) {
    auto frame = std::make_unique<Frame>();
    frame->dir = dir;
    frame->path = path;
    frame->depth = depth;
    if (options_.honour_ignore_files) {
      IgnoreLevel level;
      std::string applies = path == "/" ? "" : path;
      // Within one folder `.ignore` outranks `.gitignore`.
      if (auto f = load_ignore_file_at(::dirfd(dir), ".ignore", applies)) level.files.push_back(f);
      if (auto f = load_ignore_file_at(::dirfd(dir), ".gitignore", applies))
        level.files.push_back(f);
      if (!level.files.empty()) {
        levels_.push_back(std::move(level));
        frame->has_level = true;
      }
    }
    frames_.push_back(std::move(frame));
  }

  void pop() {
    if (frames_.back()->has_level) levels_.pop_back();
    frames_.pop_back();
  }

  // Scans levels innermost first, then outer_ from the last loaded back; the first file with a
  // verdict wins, so a whitelist line in an inner file beats an outer ignore.
  bool ignored(const std::string& path, bool is_dir) const {
    auto decide = [&](const IgnoreFile& f) {
      // A file never judges its own folder or anything outside it; with dir "" and path "/x", rel
      // is "x".
      if (!is_below_or_at(path, f.dir()) || path.size() == f.dir().size()) return IgnoreMatch::kNone;
      std::string_view rel = std::string_view(path).substr(f.dir().size() + 1);
      return f.match(rel, is_dir);
    };
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level)
      for (const auto& f : level->files) {
        IgnoreMatch m = decide(*f);
        if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
      }
    for (auto it = outer_.rbegin(); it != outer_.rend(); ++it) {
      IgnoreMatch m = decide(**it);
      if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
    }
    return false;
  }

  bool skipped_name(std::string_view name) const {
    return std::find(options_.skip_names.begin(), options_.skip_names.end(), name) !=
           options_.skip_names.end();
  }

  void loop() {
    while (!frames_.empty()) {
      Frame& top = *frames_.back();
      // readdir answers null both at the end and on failure, so errno is cleared first and only a
      // nonzero value is reported; either way the folder is popped.
      errno = 0;
      struct dirent* d = ::readdir(top.dir);
      if (!d) {
        if (errno != 0) {
          std::string error = with_system_error(top.path, errno);
          if (!visit_(nullptr, &error)) return;
        }
        pop();
        continue;
      }
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      // Components above this one were tested when their folders were entered.
      if (skipped_name(name)) continue;
      WalkEntryKind kind = WalkEntryKind::kOther;
      unsigned char type = d->d_type;
      // A file system may leave d_type unknown; fstatat without following links settles it, and if
      // fstatat fails the entry stays kOther.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(top.dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode)) type = DT_DIR;
          else if (S_ISREG(st.st_mode)) type = DT_REG;
          else if (S_ISLNK(st.st_mode)) type = DT_LNK;
        }
      }
      if (type == DT_DIR) kind = WalkEntryKind::kDir;
      else if (type == DT_REG) kind = WalkEntryKind::kFile;
      else if (type == DT_LNK) kind = WalkEntryKind::kSymlink;
      if (kind == WalkEntryKind::kSymlink && options_.drop_links) continue;
      std::string path = join(top.path, name);
      bool is_dir = kind == WalkEntryKind::kDir;
      // Worked example: with only_below /r/a/b, entry /r/a seen in /r is entered but not yielded,
      // /r/c is skipped, and entries from /r/a/b down are yielded normally.
      if (!options_.only_below.empty() && !is_below_or_at(path, options_.only_below)) {
        // Folders on the way to the search path are entered but not yielded.
        if (!(is_dir && is_below_or_at(options_.only_below, path))) continue;
        if (options_.honour_ignore_files && ignored(path, true)) continue;
        if (!descend(top, d->d_name, path)) return;
        continue;
      }
      // An ignored folder is neither yielded nor entered, so nothing beneath it is tested.
      if (options_.honour_ignore_files && ignored(path, is_dir)) continue;
      WalkEntry entry;
      entry.path = std::move(path);
      // rel and name point into entry.path, which is moved in first, so they hold only while entry
      // lives, through the visitor call.
      entry.rel = std::string_view(entry.path).substr(base_ == "/" ? 1 : base_.size() + 1);
      entry.name = std::string_view(entry.path).substr(entry.path.size() - name.size());
      entry.kind = kind;
      entry.depth = top.depth + 1;
      entry.parent_fd = ::dirfd(top.dir);
      if (!visit_(&entry, nullptr)) return;
      // A folder is visited before its contents; the visitor's only way to keep it from being
      // entered is to stop the walk.
      if (is_dir && !descend(top, d->d_name, entry.path)) return;
    }
  }

  // Opens a child folder without following a link put in its place since the listing.
  bool descend(Frame& parent, const char* name, const std::string& path) {
    // After fdopendir succeeds the DIR owns fd, so fd is closed here only on failure; the failure
    // is reported, and the walk goes on if the visitor agrees.
    int fd = ::openat(::dirfd(parent.dir), name,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* child = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!child) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      std::string error = with_system_error(path, err);
      return visit_(nullptr, &error);
    }
    push(child, path, parent.depth + 1);
    return true;
  }

  std::string base_;
  // References to the caller's objects; walk_directory keeps the Walk within its own call.
  const WalkOptions& options_;
  const WalkVisitor& visit_;
  std::vector<std::shared_ptr<const IgnoreFile>> outer_;
  std::vector<IgnoreLevel> levels_;
  std::vector<std::unique_ptr<Frame>> frames_;
};

}  // namespace

void walk_directory(const std::string& base, const WalkOptions& options,
                    const WalkVisitor& visit) {
  Walk(base, options, visit).run();
}

const std::vector<std::string>& index_skip_names() {
  static const std::vector<std::string> kNames = {
      ".git",  "dist",   ".next",      ".venv",     "target",      ".cache",
      "venv",  "build",  ".quelvarin", ".qvz-local", "__pycache__", "node_modules"};
  return kNames;
}

void walk_workspace(const std::string& base, const WalkVisitor& visit) {
  WalkOptions options;
  options.skip_names = index_skip_names();
  options.drop_links = true;
  walk_directory(base, options, visit);
}

// Only components below base count: with base /home/build/repo, /home/build/repo/src/a is not
// skipped though "build" sits above it, while /home/build/repo/node_modules/x is skipped. A path
// outside base, or one tested against an empty base, is checked whole.
bool is_skipped_dir_path(std::string_view path, std::string_view base) {
  std::string_view rel = path;
  if (is_below_or_at(path, base) && !base.empty()) {
    rel = path.substr(std::min(path.size(), base.size()));
  }
  const auto& names = index_skip_names();
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    std::string_view part =
        rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && std::find(names.begin(), names.end(), part) != names.end()) return true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return false;
}

}  // namespace qv

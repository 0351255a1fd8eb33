/*
 * Finds, summarizes and reads project skills: folders holding a SKILL.md below one of four skill
 * roots inside the task workspace. Listing walks the roots in order and keeps only skills whose
 * root, document and folder canonicalize inside the workspace. It skips invalid or already-taken
 * names, so the first root holding a name wins. For each skill it parses the document's front
 * matter for version, description and allowed tools, and collects resource files from three
 * subfolders; results are sorted by name. Reading a skill or one of its resources searches the
 * same roots in the same order, checking containment before reading through anchored descriptors.
 */
#include "workspace/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/safe_open.h"
#include "workspace/bounded_text.h"
#include "workspace/canonical_path.h"
#include "common/text.h"

namespace qv {

namespace {

// Search order matters, because a name found under an earlier root hides the same name under later
// ones.
constexpr const char* kSkillRoots[] = {".quelvarin/skills", ".agents/skills", ".claude/skills",
                                       ".codex/skills"};
constexpr const char* kResourceFolders[] = {"references", "assets", "scripts"};
constexpr const char* kBadSkillName = "技能名称只能包含字母、数字、下划线和连字符";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Trims only the end. The trimmed view's offset and length within s locate its last character, and
// an all-blank s gives an empty view.
std::string_view rtrim(std::string_view s) {
  std::string_view t = trim_white_space(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// Trims only the start, by slicing s from where the trimmed view begins; an all-blank s gives an
// empty view.
std::string_view ltrim(std::string_view s) {
  std::string_view t = trim_white_space(s);
  if (t.empty()) return t;
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

// Removes every leading and trailing character of `chars`.
std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Removes any run of single or double quotes at either end, so unmatched quotes are stripped as
// well.
std::string_view strip_quotes(std::string_view s) { return strip_chars(s, "'\""); }

// Splits on \n and drops one trailing \r per line. The text after the last \n is always pushed, so
// "a\n" gives "a" and an empty line, and "" gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  for (;;) {
    size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? text.npos : j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

// Words are split on any character that is_white_space accepts after UTF-8 decoding, so non-ASCII
// spaces also separate words. Runs of spaces produce no empty words.
std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (size_t pos = 0; pos < s.size();) {
    size_t before = pos;
    char32_t c = utf8_decode(s, pos);
    if (is_white_space(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(before, pos - before));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Resource paths of one skill, walked through descriptors opened beneath the skill
// folder, so a link that leads out of it is passed over like a folder that cannot be
// listed.
class ResourceWalk {
 public:
  // The descriptor stays owned by the caller and must stay open while run works.
  explicit ResourceWalk(int skill_fd) : skill_fd_(skill_fd) {}

  // Folders are tried in kResourceFolders order, and one that is missing or cannot be opened is
  // skipped. The cap is applied while walking and the sort only afterwards, so which paths survive
  // the cap depends on walk order.
  std::vector<std::string> run() {
    for (const char* folder : kResourceFolders) {
      if (full()) break;
      auto dir = open_dir_beneath(skill_fd_, folder);
      if (!dir.ok()) continue;
      walk(dir.fd.get(), folder, folder, 0);
    }
    std::sort(paths_.begin(), paths_.end());
    return paths_;
  }

 private:
  bool full() const { return paths_.size() >= kSkillResourceLimit; }

  // `rel` is the folder's path below the skill as the file system names it, `shown` the
  // same path as the listing reports it (invalid UTF-8 replaced).
  void walk(int dir_fd, const std::string& rel, const std::string& shown, int depth) {
    // fdopendir takes over the descriptor it is given, so it gets a duplicate. dir_fd stays usable
    // for fstatat, and closedir closes only the duplicate.
    int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return;
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
      ::close(listing_fd);
      return;
    }
    while (!full()) {
      struct dirent* entry = ::readdir(dir);
      if (!entry) break;
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = shown + "/" + utf8_repair(name);
      struct stat st {};
      // With flags 0, fstatat follows links, so a link to a directory is treated as a directory.
      // It is then reopened beneath the skill folder, where a link leading out fails to open and
      // is skipped.
      if (::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        // Subfolders are entered only while the new depth stays within kSkillResourceDepth. The
        // top resource folder is depth 0, so its subfolders are depth 1.
        if (depth + 1 > kSkillResourceDepth) continue;
        // It is reopened from the skill folder by its full path in raw bytes, and not relative to
        // dir_fd, so the beneath check covers every component. path carries the repaired name only
        // for display.
        auto sub = open_dir_beneath(skill_fd_, rel + "/" + name);
        if (sub.ok()) walk(sub.fd.get(), rel + "/" + name, path, depth + 1);
        continue;
      }
      // A path longer than the byte limit is dropped, not truncated. An entry whose fstatat fails
      // falls through to here and is listed as a file.
      if (path.size() > kSkillResourcePathBytes) continue;
      paths_.push_back(path);
    }
    ::closedir(dir);
  }

  int skill_fd_;
  std::vector<std::string> paths_;
};

// `path` (which lies within `root`) relative to it, "." for the root itself.
std::string in_root(const std::string& root, const std::string& path) {
  auto rel = path_relative_to(root, path);
  return rel && !rel->empty() ? *rel : ".";
}

OrderedJson string_array(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

// Only ASCII letters, digits, underscore and hyphen are allowed, so a valid name can contain
// neither a slash nor a dot and cannot climb out of a skill root.
bool is_valid_skill_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// Without front matter, the whole text minus a byte order mark becomes the body. Front matter is
// recognized when the first non-blank text is "---", and scanning starts after the first line,
// which is taken as the opener.
SkillDocumentSummary parse_skill_document(std::string_view text) {
  // The UTF-8 byte order mark is dropped first so that the opening "---" can be recognized.
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  SkillDocumentSummary doc;
  doc.body = std::string(text);
  if (starts_with(ltrim(text), "---")) {
    auto lines = split_lines(text);
    // list records whether the following "- item" lines belong to allowed-tools, the only list
    // whose items are kept.
    enum class ListKey { kNone, kAllowedTools, kResources } list = ListKey::kNone;
    for (size_t n = 1; n < lines.size(); ++n) {
      std::string_view raw = lines[n];
      std::string_view line = rtrim(raw);
      // The closing "---" may have surrounding blanks. Front matter that is never closed leaves
      // the body as the whole text.
      if (trim_white_space(line) == "---") {
        // The body is what follows this line and its line ending.
        size_t end = static_cast<size_t>(raw.data() - text.data()) + raw.size();
        size_t nl = text.find('\n', end);
        // If the closing line is the last one the body is empty; blank lines right after it are
        // skipped.
        std::string_view body = nl == std::string_view::npos ? "" : text.substr(nl + 1);
        while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
        doc.body = std::string(body);
        break;
      }
      // A dash item outside an allowed-tools list is ignored, and it does not reset the current
      // list.
      if (starts_with(ltrim(line), "- ")) {
        if (list == ListKey::kAllowedTools) {
          std::string_view item = strip_quotes(trim_white_space(ltrim(line).substr(2)));
          if (!item.empty()) doc.allowed_tools.emplace_back(item);
        }
        continue;
      }
      // A line that is neither a dash item nor contains a colon ends any open list.
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        list = ListKey::kNone;
        continue;
      }
      std::string_view key = trim_white_space(line.substr(0, colon));
      std::string_view value = trim_white_space(line.substr(colon + 1));
      const bool tools_key = key == "allowed-tools" || key == "allowed_tools";
      // A key with an empty value opens a list for the dash lines that follow.
      if (value.empty()) {
        list = tools_key ? ListKey::kAllowedTools
                         : (key == "resources" ? ListKey::kResources : ListKey::kNone);
        continue;
      }
      // Quotes are stripped from the value, and a key with a value also closes any open list.
      value = strip_quotes(value);
      list = ListKey::kNone;
      if (key == "version") {
        // version and description are cut to a fixed number of characters by utf8_prefix.
        doc.version = std::string(utf8_prefix(value, kSkillVersionChars));
      } else if (key == "description") {
        doc.description = std::string(utf8_prefix(value, kSkillDescriptionChars));
      } else if (tools_key) {
        std::vector<std::string> tools;
        // Inline lists are split on commas after the brackets are stripped, and empty parts are
        // skipped. i may reach size, so the final part is read. Example: "[a, 'b',]" yields a and
        // b.
        std::string_view list_text = strip_chars(value, "[]");
        size_t i = 0;
        while (i <= list_text.size()) {
          size_t j = list_text.find(',', i);
          if (j == std::string_view::npos) j = list_text.size();
          std::string_view part = strip_quotes(trim_white_space(list_text.substr(i, j - i)));
          if (!part.empty()) tools.emplace_back(part);
          i = j + 1;
        }
        // An inline list replaces earlier dash items only when it yields at least one tool.
        if (!tools.empty()) doc.allowed_tools = std::move(tools);
      }
    }
  }
  // A single item containing a space is read as a space-separated list, so "allowed-tools: Read
  // Write" gives two tools.
  if (doc.allowed_tools.size() == 1 &&
      doc.allowed_tools[0].find(' ') != std::string::npos) {
    doc.allowed_tools = split_white_space(doc.allowed_tools[0]);
  }
  // Without a description, the first body line that is not blank, a heading, a rule or a name or
  // description line is used, cut to the limit. Failing that, a fixed default text is used.
  if (doc.description.empty()) {
    for (std::string_view raw : split_lines(doc.body)) {
      std::string_view line = trim_white_space(raw);
      if (line.empty() || starts_with(line, "#") || starts_with(line, "---") ||
          starts_with(line, "name:") || starts_with(line, "description:")) {
        continue;
      }
      doc.description = std::string(utf8_prefix(line, kSkillDescriptionChars));
      break;
    }
    if (doc.description.empty()) doc.description = "项目技能";
  }
  return doc;
}

// A failed canonicalization, open or read aborts the whole listing. Roots, documents and skill
// folders that lead outside the workspace are skipped silently.
Result<OrderedJson> list_project_skills(const WorkspaceState& state,
                                        const std::optional<std::string>& workspace_path) {
  auto task_root = resolve_task_workspace(state, workspace_path);
  if (!task_root) return fail(task_root.error());
  auto root = canonicalize_path(*task_root);
  if (!root) return fail(root.error());
  auto root_dir = open_root_dir(*root);
  if (!root_dir.ok()) return fail(root_dir.error_text());

  std::set<std::string> taken;
  std::vector<std::pair<std::string, OrderedJson>> skills;
  for (const char* skill_root : kSkillRoots) {
    const std::string root_path = join_path(*root, skill_root);
    // is_directory follows links, which is why the canonical path is checked next.
    if (!is_directory(root_path)) continue;
    // A skill root that leads out of the workspace holds nothing this workspace offers.
    auto canonical_root = canonicalize_path(root_path);
    if (!canonical_root) return fail(canonical_root.error());
    if (!path_lies_within(*canonical_root, *root)) continue;
    // Opened by its canonical path: links that stay inside were resolved above, and a
    // swap since then makes the open fail instead of leading elsewhere.
    auto listing = open_dir_beneath(root_dir.fd.get(), in_root(*root, *canonical_root));
    if (!listing.ok()) return fail(listing.error_text());
    DIR* dir = ::fdopendir(listing.fd.get());
    if (!dir) return fail(system_error_text(errno));
    // Once fdopendir succeeds, the DIR owns the descriptor, so the holder releases it to avoid a
    // second close. If fdopendir fails, the holder still closes it.
    listing.fd.release();  // the DIR owns it now
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    // Entries are joined onto the uncanonicalized root_path, so each document is canonicalized
    // again before use.
    for (const std::string& entry : names) {
      const std::string skill_dir = join_path(root_path, entry);
      const std::string document = join_path(skill_dir, "SKILL.md");
      if (!is_regular_file(document)) continue;
      auto canonical_doc = canonicalize_path(document);
      if (!canonical_doc) return fail(canonical_doc.error());
      if (!path_lies_within(*canonical_doc, *root)) continue;
      std::string name = utf8_repair(entry);
      // A name with bad bytes fails the ASCII check after utf8_repair. The set insertion makes the
      // first root win for a duplicate name.
      if (!is_valid_skill_name(name) || !taken.insert(name).second) continue;
      // The summary comes from the same part of the document the skill reader hands out.
      auto text = read_text_beneath(*root, *canonical_doc, kSkillDocumentChars);
      if (!text) return fail(text.error());
      SkillDocumentSummary doc = parse_skill_document(*text);
      std::vector<std::string> resources;
      auto canonical_skill = canonicalize_path(skill_dir);
      // Resources are walked only if the skill folder canonicalizes inside the workspace.
      // Otherwise the list stays empty, and the skill is still reported.
      if (canonical_skill && path_lies_within(*canonical_skill, *root)) {
        auto skill_fd = open_dir_beneath(root_dir.fd.get(), in_root(*root, *canonical_skill));
        if (skill_fd.ok()) resources = ResourceWalk(skill_fd.fd.get()).run();
      }
      OrderedJson summary;
      summary["name"] = name;
      summary["description"] = doc.description;
      summary["source"] = skill_root;
      summary["version"] = doc.version;
      summary["allowed_tools"] = string_array(doc.allowed_tools);
      summary["resources"] = string_array(resources);
      skills.emplace_back(name, std::move(summary));
    }
  }
  // After the taken check the names are unique, so sorting by name alone fixes the order.
  std::sort(skills.begin(), skills.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJson out = OrderedJson::array();
  for (auto& [_, summary] : skills) out.push_back(std::move(summary));
  return out;
}

Result<std::string> read_project_skill(const WorkspaceState& state, const std::string& name,
                                       const std::optional<std::string>& workspace_path) {
  // The name is checked before any path is built, so it cannot carry separators or dots into
  // join_path.
  if (!is_valid_skill_name(name)) return fail(kBadSkillName);
  auto root = resolve_task_workspace(state, workspace_path);
  if (!root) return fail(root.error());
  for (const char* skill_root : kSkillRoots) {
    // The first root holding a regular SKILL.md decides the outcome. A document that canonicalizes
    // outside the workspace fails the call instead of letting the search try the next root.
    const std::string document = join_path(join_path(join_path(*root, skill_root), name), "SKILL.md");
    if (!is_regular_file(document)) continue;
    auto canonical = canonicalize_path(document);
    if (!canonical) return fail("无法读取技能: " + canonical.error());
    if (!path_lies_within(*canonical, *root)) return fail("拒绝读取工作区外的技能");
    auto text = read_text_beneath(*root, *canonical, kSkillDocumentChars);
    if (!text) return fail("无法读取技能: " + text.error());
    return text;
  }
  return fail("未找到项目 Skill：" + name);
}

Result<std::string> read_skill_resource(const WorkspaceState& state, const std::string& name,
                                        const std::string& resource,
                                        const std::optional<std::string>& workspace_path) {
  if (!is_valid_skill_name(name)) return fail(kBadSkillName);
  auto root = resolve_task_workspace(state, workspace_path);
  if (!root) return fail(root.error());
  // Backslashes count as separators. The path must be relative and free of NUL and of any ".."
  // component, so "refs\..\x" becomes "refs/../x" and is refused.
  std::string rel = resource;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  bool relative = !rel.empty() && rel.front() != '/' && rel.find('\0') == std::string::npos;
  // Each component between slashes is compared with ".."; the length test keeps names such as
  // "..a" allowed.
  for (size_t i = 0; relative && i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (rel.compare(i, j - i, "..") == 0 && j - i == 2) relative = false;
    i = j + 1;
  }
  // An empty resource is not refused here. It skips every root in the loop and ends with the
  // not-found message.
  if (!relative && !rel.empty()) return fail("资源路径必须是技能目录内的相对路径");
  for (const char* skill_root : kSkillRoots) {
    const std::string skill_dir = join_path(join_path(*root, skill_root), name);
    const std::string candidate = join_path(skill_dir, rel);
    if (rel.empty() || !is_regular_file(candidate)) continue;
    auto canonical = canonicalize_path(candidate);
    if (!canonical) return fail("无法读取技能资源: " + canonical.error());
    auto canonical_skill = canonicalize_path(skill_dir);
    if (!canonical_skill) return fail("无法定位技能目录: " + canonical_skill.error());
    // Both must hold: the skill folder lies within the workspace, and the resource lies within the
    // skill folder. A link from one skill into another skill's folder is therefore refused as
    // well.
    if (!path_lies_within(*canonical_skill, *root) ||
        !path_lies_within(*canonical, *canonical_skill)) {
      return fail("拒绝读取技能目录外的资源");
    }
    // Anchored at the skill folder: a component swapped meanwhile cannot lead out of it.
    auto text = read_text_beneath(*canonical_skill, *canonical, kSkillResourceChars);
    if (!text) return fail("无法读取技能资源: " + text.error());
    return text;
  }
  return fail("未找到技能资源：" + name + "/" + resource);
}

}  // namespace qv

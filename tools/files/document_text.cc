// Office Open XML text: the package is a ZIP archive; the parts that hold text are picked
// by name, inflated under one budget per document and scanned with regular expressions
// (no XML parser: the text is all the model needs, and a scanner cannot be led into
// entity expansion).
#include "tools/files/document_text.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "common/sys_error.h"
#include "common/text.h"
#include "common/utf8.h"

// Binds the value of a Result or returns its failure.
#define QV_TRY_ASSIGN(var, expr)                                 \
  auto var##_result = (expr);                                   \
  if (!var##_result) return std::move(var##_result).take_error(); \
  auto var = std::move(*var##_result)

namespace qv {

namespace {

const RE2& compiled(const char* pattern) {
  // Callers keep the reference in a function-local static, so each pattern is compiled
  // once per process.
  auto* re = new RE2(pattern);
  return *re;
}

const RE2& sheet_name_re() {
  static const RE2& re = compiled(R"re(<sheet\b[^>]*\bname="([^"]*)")re");
  return re;
}
const RE2& shared_string_re() {
  static const RE2& re = compiled(R"re((?s)<si(?:\s[^>]*)?>(.*?)</si>)re");
  return re;
}
const RE2& docx_token_re() {
  static const RE2& re =
      compiled(R"re((?s)<w:t(?:\s[^>]*)?>(.*?)</w:t>|<w:(?:tab|br)[^>]*/>|</w:p>)re");
  return re;
}
// A cell element. The name must end at "c" (so <cols>, <col> and <cfRule> are not read
// as cells), and an empty cell written as <c …/> ends where it ends instead of running on
// into the next cell.
const RE2& cell_re() {
  static const RE2& re = compiled(R"re((?s)<c\b([^>]*?)(?:/>|>(.*?)</c>))re");
  return re;
}
const RE2& cell_ref_re() {
  static const RE2& re = compiled(R"re(\br="([^"]+)")re");
  return re;
}
const RE2& cell_type_re() {
  static const RE2& re = compiled(R"re(\bt="([^"]+)")re");
  return re;
}
const RE2& cell_value_re() {
  static const RE2& re = compiled(R"re((?s)<v(?:\s[^>]*)?>(.*?)</v>)re");
  return re;
}
const RE2& cell_formula_re() {
  static const RE2& re = compiled(R"re((?s)<f(?:\s[^>]*)?>(.*?)</f>)re");
  return re;
}
const RE2& drawing_text_re() {
  static const RE2& re =
      compiled(R"re((?s)<(?:a:)?t(?:\s[^>]*)?>(.*?)</(?:a:)?t>|<a:br[^>]*/>|</a:p>)re");
  return re;
}

// Calls `on_match(groups)` for each match left to right; groups[0] is the whole match,
// an absent group has a null data pointer.
template <class F>
void scan(const RE2& re, std::string_view text, F on_match) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    on_match(groups);
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

std::optional<std::string_view> first_group(const RE2& re, std::string_view text) {
  re2::StringPiece groups[2];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                groups, 2) ||
      groups[1].data() == nullptr)
    return std::nullopt;
  return std::string_view(groups[1].data(), groups[1].size());
}

std::string_view view(const re2::StringPiece& piece) {
  return std::string_view(piece.data(), piece.size());
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "&#…;" at `pos` (pointing at '&') as a character, with the reference's length.
std::optional<std::pair<char32_t, size_t>> numeric_reference(std::string_view text, size_t pos) {
  if (!starts_with(text.substr(pos), "&#")) return std::nullopt;
  size_t i = pos + 2;
  bool hex = i < text.size() && text[i] == 'x';
  if (hex) ++i;
  size_t digits_from = i;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull) overflow = true;
  }
  if (i == digits_from || i >= text.size() || text[i] != ';' || overflow) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::make_pair(static_cast<char32_t>(value), i + 1 - pos);
}

// ---- the ZIP package ----

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ArchiveFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The archive on a duplicate of `fd` (libzip closes its own descriptor), or the message.
Result<Archive> open_package(int fd, const std::string& word) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail("无法打开 " + word + "：" + system_error_text(errno));
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    int err = errno;
    ::close(copy);
    return fail("无法打开 " + word + "：" + system_error_text(err));
  }
  int error = 0;
  zip_t* z = zip_fdopen(copy, ZIP_RDONLY, &error);
  if (!z) {
    ::close(copy);
    return fail(word + " 文件结构无效或已损坏");
  }
  Archive archive(z);
  if (zip_get_num_entries(z, 0) > kMaxOoxmlEntries)
    return fail(word + " 内部文件数量超过 4096 个安全限制");
  return archive;
}

// Entry names in archive order that `wanted` selects. An entry that cannot be opened at
// all (encrypted, or a compression method this build lacks) is passed over without a word:
// it is never text the reader could use.
template <class Pred>
std::vector<std::string> list_parts(zip_t* z, Pred wanted) {
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!name || !wanted(std::string_view(name))) continue;
    ArchiveFile probe(zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0));
    if (!probe) continue;
    names.emplace_back(name);
  }
  return names;
}

// One part as UTF-8 text, inflated within what is left of the document's budget. The
// declared size is checked first, and the inflation itself stops one byte past the budget,
// so an entry that lies about its size cannot make us inflate more.
Result<std::string> read_ooxml_part(zip_t* z, const std::string& name, uint64_t& used,
                                    const std::string& word) {
  ArchiveFile file(zip_fopen(z, name.c_str(), 0));
  if (!file) return fail("无法读取 " + word + " 文档内容");
  const std::string over_budget = word + " 解压后的内容合计超过 8 MB 安全限制";
  uint64_t remaining = used >= kOoxmlInflateBudget ? 0 : kOoxmlInflateBudget - used;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name.c_str(), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > remaining)
    return fail(over_budget);
  std::string bytes;
  const uint64_t limit = remaining + 1;
  char buf[65536];
  while (bytes.size() < limit) {
    uint64_t want = std::min<uint64_t>(sizeof buf, limit - bytes.size());
    zip_int64_t n = zip_fread(file.get(), buf, want);
    if (n < 0) {
      used += bytes.size();
      return fail("无法解压 " + word + " 内容：" + zip_file_strerror(file.get()));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  used += bytes.size();
  if (bytes.size() > remaining) return fail(over_budget);
  if (!utf8_is_valid(bytes)) return fail(word + " 内部 XML 不是有效 UTF-8");
  return bytes;
}

void sort_by_part_number(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return part_number_key(a) < part_number_key(b);
  });
}

// An unsigned decimal with an optional leading "+".
std::optional<size_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t next = value * 10 + static_cast<size_t>(c - '0');
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  return value;
}

}  // namespace

Result<std::string> finish_document_text(std::string text, const char* empty_message) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  if (is_blank_text(text)) return fail(empty_message);
  if (text.size() > kMaxDocumentTextBytes) {
    text.resize(utf8_prefix_bytes(text, kMaxDocumentTextBytes).size());
    text += "\n\n[文档内容已按 2 MB 安全上限截断]";
  }
  return text;
}

std::string unescape_xml_text(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp;
    if (auto ref = numeric_reference(text, i)) {
      utf8_append(out, ref->first);
      i += ref->second;
      continue;
    }
    bool named = false;
    for (const auto& [entity, c] : kNamed) {
      if (starts_with(text.substr(i), entity)) {
        out += c;
        i += entity.size();
        named = true;
        break;
      }
    }
    if (!named) out += text[i++];
  }
  return out;
}

std::string ooxml_text_runs(std::string_view xml) {
  std::string out;
  scan(drawing_text_re(), xml, [&](const std::vector<re2::StringPiece>& g) {
    if (g[1].data() != nullptr) out += unescape_xml_text(view(g[1]));
    else out += '\n';
  });
  return out;
}

uint32_t part_number_key(std::string_view part_name) {
  size_t slash = part_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? part_name : part_name.substr(slash + 1);
  uint64_t value = 0;
  bool any = false;
  for (char c : last) {
    if (c < '0' || c > '9') continue;
    any = true;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return any ? static_cast<uint32_t>(value) : 0xFFFFFFFFu;
}

Result<std::string> extract_docx_text(int fd) {
  QV_TRY_ASSIGN(archive, open_package(fd, "DOCX"));
  static constexpr std::string_view kMain = "word/document.xml";
  std::vector<std::string> parts = list_parts(archive.get(), [](std::string_view name) {
    if (name == kMain || name == "word/footnotes.xml" || name == "word/endnotes.xml" ||
        name == "word/comments.xml")
      return true;
    return (starts_with(name, "word/header") || starts_with(name, "word/footer")) &&
           ends_with(name, ".xml");
  });
  if (parts.size() > kMaxDocxParts) return fail("DOCX 可读取内容区数量超过 64 个安全限制");
  std::stable_sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
    return (a != kMain) < (b != kMain);
  });
  if (parts.empty() || parts.front() != kMain) return fail("DOCX 缺少正文内容，文件可能已损坏");
  std::string text;
  uint64_t used = 0;
  for (const std::string& part : parts) {
    QV_TRY_ASSIGN(xml, read_ooxml_part(archive.get(), part, used, "DOCX"));
    if (!text.empty()) text += "\n\n";
    scan(docx_token_re(), xml, [&](const std::vector<re2::StringPiece>& g) {
      if (g[1].data() != nullptr) text += unescape_xml_text(view(g[1]));
      else if (g[0].size() >= 5 && starts_with(view(g[0]), "</w:p")) text += '\n';
      else text += ' ';
    });
  }
  return finish_document_text(std::move(text), "DOCX 未提取到可用文本");
}

Result<std::string> extract_xlsx_text(int fd) {
  QV_TRY_ASSIGN(archive, open_package(fd, "XLSX"));
  zip_t* z = archive.get();
  std::vector<std::string> sheets = list_parts(z, [](std::string_view name) {
    return starts_with(name, "xl/worksheets/sheet") && ends_with(name, ".xml");
  });
  sort_by_part_number(sheets);
  if (sheets.empty() || sheets.size() > kMaxXlsxSheets)
    return fail("XLSX 工作表缺失或超过 256 个安全限制");
  uint64_t used = 0;
  std::vector<std::string> names;
  if (zip_name_locate(z, "xl/workbook.xml", 0) >= 0) {
    // The names only label the sheets; a workbook that cannot be read leaves the
    // numbered labels, it does not fail the document.
    if (auto workbook = read_ooxml_part(z, "xl/workbook.xml", used, "XLSX")) {
      scan(sheet_name_re(), *workbook, [&](const std::vector<re2::StringPiece>& g) {
        names.push_back(unescape_xml_text(view(g[1])));
      });
    }
  }
  std::vector<std::string> shared;
  if (zip_name_locate(z, "xl/sharedStrings.xml", 0) >= 0) {
    QV_TRY_ASSIGN(xml, read_ooxml_part(z, "xl/sharedStrings.xml", used, "XLSX"));
    scan(shared_string_re(), xml, [&](const std::vector<re2::StringPiece>& g) {
      shared.push_back(ooxml_text_runs(view(g[1])));
    });
  }
  std::string text;
  for (size_t p = 0; p < sheets.size(); ++p) {
    QV_TRY_ASSIGN(xml, read_ooxml_part(z, sheets[p], used, "XLSX"));
    text += "## 工作表：" + (p < names.size() ? names[p] : "工作表 " + std::to_string(p + 1)) + "\n";
    scan(cell_re(), xml, [&](const std::vector<re2::StringPiece>& g) {
      std::string_view attrs = view(g[1]);
      std::string_view inner = g[2].data() ? view(g[2]) : std::string_view();
      std::string reference(first_group(cell_ref_re(), attrs).value_or("?"));
      std::optional<std::string_view> type = first_group(cell_type_re(), attrs);
      std::string value;
      if (auto v = first_group(cell_value_re(), inner)) value = unescape_xml_text(*v);
      if (type == "s") {
        if (auto index = parse_index(value); index && *index < shared.size()) value = shared[*index];
      } else if (type == "inlineStr") {
        value = ooxml_text_runs(inner);
      }
      if (auto formula = first_group(cell_formula_re(), inner)) {
        std::string f = unescape_xml_text(*formula);
        value = value.empty() ? "=" + f : "=" + f + " => " + value;
      }
      std::string_view trimmed = trim_white_space(value);
      if (!trimmed.empty()) {
        text += reference;
        text += '\t';
        text += trimmed;
        text += '\n';
      }
    });
    text += '\n';
  }
  return finish_document_text(std::move(text), "XLSX 未提取到可用单元格文本");
}

Result<std::string> extract_pptx_text(int fd) {
  QV_TRY_ASSIGN(archive, open_package(fd, "PPTX"));
  std::vector<std::string> slides = list_parts(archive.get(), [](std::string_view name) {
    return starts_with(name, "ppt/slides/slide") && ends_with(name, ".xml");
  });
  sort_by_part_number(slides);
  if (slides.empty() || slides.size() > kMaxPptxSlides)
    return fail("PPTX 幻灯片缺失或超过 512 页安全限制");
  uint64_t used = 0;
  std::string text;
  for (size_t n = 0; n < slides.size(); ++n) {
    QV_TRY_ASSIGN(xml, read_ooxml_part(archive.get(), slides[n], used, "PPTX"));
    std::string runs = ooxml_text_runs(xml);
    std::string_view trimmed = trim_white_space(runs);
    if (!trimmed.empty())
      text += "## 幻灯片 " + std::to_string(n + 1) + "\n" + std::string(trimmed) + "\n\n";
  }
  return finish_document_text(std::move(text), "PPTX 未提取到可用文本");
}

}  // namespace qv

/*
 * Translates git-style globs into RE2 expressions and compiles a list of them into one RE2::Set,
 * so a path is tested against every pattern in a single anchored pass. glob_to_regex reads the
 * glob byte by byte, handing bracket expressions to translate_class and escaping other bytes
 * through literal. GlobSet::build adds the translations in input order, so a set index equals the
 * glob's position in the vector. matches and is_match only read the compiled set.
 */
#include "index/glob.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>

namespace qv {

namespace {

// Emits RE2's \x{hh} escape; under the Latin-1 encoding set below, it stands for that one byte.
// The buffer fits the six characters and the terminator.
std::string hex_byte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
  return buf;
}

// Anything but letters, digits, '/', '_' and '-' is hex-escaped, which takes away every RE2
// metacharacter's meaning: "." in a glob matches only a dot.
std::string literal(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '/' ||
      u == '_' || u == '-')
    return std::string(1, c);
  return hex_byte(u);
}

// A bracket expression starting at glob[i] == '['. Appends its RE2 form and answers the
// index just after it, or npos when it is not terminated (then "[" is a literal).
size_t translate_class(std::string_view glob, size_t i, std::string& out) {
  // Worked example: "[!a-c]" sets negated, adds the range \x{61}-\x{63} to body and emits
  // [^/\x{61}-\x{63}]. A ']' right after '[' or '[!' is a member, since first is still true.
  size_t j = i + 1;
  bool negated = false;
  if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
    negated = true;
    ++j;
  }
  std::string body;
  bool first = true;
  while (j < glob.size()) {
    char c = glob[j];
    if (c == ']' && !first) break;
    first = false;
    // A known POSIX class such as [:alpha:] is copied in RE2's own syntax; an unknown name or a
    // missing ":]" makes the caller emit a literal '['.
    if (c == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
      size_t end = glob.find(":]", j + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      std::string_view name = glob.substr(j + 2, end - j - 2);
      static const char* kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                     "lower", "print", "punct", "space", "upper", "xdigit"};
      bool known = false;
      for (const char* n : kNames) known = known || name == n;
      if (!known) return std::string_view::npos;
      body += "[:" + std::string(name) + ":]";
      j = end + 2;
      continue;
    }
    if (c == '\\' && j + 1 < glob.size()) c = glob[++j];
    unsigned char lo = static_cast<unsigned char>(c);
    if (j + 2 < glob.size() && glob[j + 1] == '-' && glob[j + 2] != ']') {
      size_t k = j + 2;
      char hc = glob[k];
      if (hc == '\\' && k + 1 < glob.size()) hc = glob[++k];
      unsigned char hi = static_cast<unsigned char>(hc);
      // A reversed range matches nothing in git; an empty class says the same.
      if (hi >= lo) body += hex_byte(lo) + "-" + hex_byte(hi);
      j = k + 1;
      continue;
    }
    body += hex_byte(lo);
    ++j;
  }
  if (j >= glob.size()) return std::string_view::npos;
  // A class never matches the folder separator.
  if (negated) out += "[^/" + body + "]";
  else if (body.empty()) out += "[^\\x00-\\x{ff}]";
  else out += "(?:[" + body + "])";
  return j + 1;
}

}  // namespace

std::string glob_to_regex(std::string_view glob) {
  std::string out;
  size_t i = 0;
  const size_t n = glob.size();
  while (i < n) {
    char c = glob[i];
    if (c == '*') {
      size_t run = i;
      while (run < n && glob[run] == '*') ++run;
      bool double_star = run - i >= 2;
      bool at_start = i == 0 || glob[i - 1] == '/';
      bool at_end = run == n || glob[run] == '/';
      if (double_star && at_start && at_end) {
        if (run == n) {
          // "x/**" everything below x; a lone "**" everything.
          out += ".*";
          i = run;
        } else if (i == 0) {
          // "**/x": x in any folder, the top one included.
          out += "(?:.*/)?";
          i = run + 1;
        } else {
          // "a/**/b": zero or more folders between; the slash before is already out.
          out += "(?:.*/)?";
          i = run + 1;
        }
        continue;
      }
      out += "[^/]*";
      i = run;
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      std::string cls;
      size_t next = translate_class(glob, i, cls);
      if (next != std::string_view::npos) {
        out += cls;
        i = next;
        continue;
      }
      out += literal('[');
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < n) {
      out += literal(glob[i + 1]);
      i += 2;
      continue;
    }
    out += literal(c);
    ++i;
  }
  return out;
}

struct GlobSet::Impl {
  // options is declared before set, so it is initialised first, and make_options configures it
  // before set is built from it.
  Impl() : options(), set(make_options(options), RE2::ANCHOR_BOTH) {}
  static const RE2::Options& make_options(RE2::Options& o) {
    // Paths are bytes, not necessarily UTF-8.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_dot_nl(true);
    o.set_never_capture(true);
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
  }
  RE2::Options options;
  RE2::Set set;
};

GlobSet::GlobSet() = default;
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

// With no globs impl_ stays null, which matches and is_match read as no match. Add answers a
// negative index for a bad expression, and Compile must succeed before Match is usable.
Result<GlobSet> GlobSet::build(const std::vector<std::string>& globs) {
  GlobSet s;
  s.size_ = globs.size();
  if (globs.empty()) return s;
  s.impl_ = std::make_unique<Impl>();
  for (const auto& g : globs) {
    std::string error;
    if (s.impl_->set.Add(glob_to_regex(g), &error) < 0)
      return fail("无效的通配模式 " + g + ": " + error);
  }
  if (!s.impl_->set.Compile()) return fail("通配模式集合过大");
  return s;
}

// RE2::Set reports hits in no promised order; sorting gives the ascending indices
// IgnoreFile::match needs to find the last matching line.
std::vector<int> GlobSet::matches(std::string_view text) const {
  std::vector<int> hits;
  if (!impl_) return hits;
  impl_->set.Match(text, &hits);
  std::sort(hits.begin(), hits.end());
  return hits;
}

bool GlobSet::is_match(std::string_view text) const {
  return impl_ && impl_->set.Match(text, nullptr);
}

}  // namespace qv

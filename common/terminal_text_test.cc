/*
 * Only the controls go. An escape sequence loses its ESC and BEL but keeps its printable tail, and
 * carriage return and DEL vanish. The two-byte form of U+009B is dropped whole, a stray 0xFF
 * becomes U+FFFD, and a genuine U+FFFD is kept.
 */
#include "common/terminal_text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TerminalText, DropsControlAndEscapeCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 中文\n", "plain 中文\n"},
      {"tab\tok", "tab\tok"},
      {"\x1b]0;pwned\x07title", "]0;pwnedtitle"},          // OSC title set
      {"red \x1b[31mtext\x1b[0m", "red [31mtext[0m"},       // SGR loses its ESC
      {"over\rwrite", "overwrite"},
      {"bell\x07\x7f", "bell"},
      {"c1 \xC2\x9B" "31m", "c1 31m"},                        // U+009B CSI
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"keep \xEF\xBF\xBD", "keep \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_terminal_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv

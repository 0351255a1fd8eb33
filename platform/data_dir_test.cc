/*
 * Checks cli_data_dir against a table of XDG_DATA_HOME and HOME settings, where each variable may
 * be set, empty or unset.
 */
#include "platform/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace qv {
namespace {

// nullopt means the variable is removed outright, which differs from setting it to an empty
// string.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

TEST(DataDir, Table) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expect;  // a path, or "ERR:" + message
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/com.quelvarin.dev"},
      {"/no/such/folder", std::nullopt, "/no/such/folder/com.quelvarin.dev"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.quelvarin.dev"},
      {"", "/home/u", "/home/u/.local/share/com.quelvarin.dev"},
      {"rel", "/home/u", "ERR:应用本地数据目录必须是绝对路径"},
      {std::nullopt, "relhome", "ERR:应用本地数据目录必须是绝对路径"},
      {std::nullopt, "", "ERR:应用本地数据目录必须是绝对路径"},
      {std::nullopt, std::nullopt, "ERR:无法解析应用本地数据目录"},
  };
  // Saves the caller's environment so it can be restored afterwards and does not leak into later
  // tests.
  std::optional<std::string> saved_xdg, saved_home;
  if (const char* v = ::getenv("XDG_DATA_HOME")) saved_xdg = v;
  if (const char* v = ::getenv("HOME")) saved_home = v;
  for (const auto& c : cases) {
    set_or_unset("XDG_DATA_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    auto dir = cli_data_dir();
    // Folding failures into the same string lets a single EXPECT_EQ compare either a path or an
    // error message.
    std::string got = dir ? dir->string() : "ERR:" + dir.error();
    // The message names the inputs, printing "<unset>" for an absent variable, so a failing row
    // can be identified.
    EXPECT_EQ(got, c.expect) << c.xdg.value_or("<unset>") << " / " << c.home.value_or("<unset>");
  }
  set_or_unset("XDG_DATA_HOME", saved_xdg);
  set_or_unset("HOME", saved_home);
}

}  // namespace
}  // namespace qv

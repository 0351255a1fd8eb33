/*
 * Tests resolve_cli_workspace against a real directory, a symlink to it, a plain file, a path with
 * a leading space, and blank or missing values.
 */
#include "app/cli_workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/test_support.h"

namespace qv {
namespace {

TEST(CliWorkspace, ResolvesValuesAndCurrentDirectory) {
  testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "ws");
  std::filesystem::create_directory_symlink(dir / "ws", dir / "link");
  std::ofstream(dir / "file.txt") << "x";
  const std::string ws = (dir / "ws").string();

  EXPECT_EQ(resolve_cli_workspace(ws).value(), ws);
  EXPECT_EQ(resolve_cli_workspace((dir / "link").string()).value(), ws);
  EXPECT_EQ(resolve_cli_workspace((dir / "file.txt").string()).error(),
            (dir / "file.txt").string() + " 不是目录");
  // A leading space is part of the path and shows in the message as written.
  std::string spaced = " " + ws;
  // " /tmp/.../ws" names no existing path, so realpath fails and the error begins with the
  // untrimmed value followed by the full-width colon.
  auto bad = resolve_cli_workspace(spaced);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with(spaced + "："));

  auto cwd = std::filesystem::current_path();
  // The blank and missing cases take their answer from the working directory, so the test points
  // it at ws and then restores the previous one.
  std::filesystem::current_path(ws);
  EXPECT_EQ(resolve_cli_workspace(std::string("   ")).value(), ws);
  EXPECT_EQ(resolve_cli_workspace(std::nullopt).value(), ws);
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace qv

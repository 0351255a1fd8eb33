import assert from "node:assert/strict";
import { test } from "node:test";
import { parseWorkspacePathInput } from "./workspacePreferences";

const INVALID = "请输入有效的本地目录绝对路径";
const NOT_ABSOLUTE = "请输入绝对路径，例如 D:\\Projects\\Demo；不支持网址或相对路径";

test("workspace path input: cleaned text or the message to show", () => {
  const cases: Array<[string, string]> = [
    ['  "D:\\Demo"  ', "D:\\Demo"],
    ["D:/Demo", "D:/Demo"],
    ["\\\\server\\share\\x", "\\\\server\\share\\x"],
    [" /home/me/project ", "/home/me/project"],
    ["/", "/"],
    ["", `!${INVALID}`],
    ['""', `!${INVALID}`],
    ["/tmp/a\u0007b", `!${INVALID}`],
    ["/tmp/a\u007fb", `!${INVALID}`],
    ["relative/dir", `!${NOT_ABSOLUTE}`],
    ["https://example.com/x", `!${NOT_ABSOLUTE}`],
    ["//server/share", `!${NOT_ABSOLUTE}`],
    ["D:Demo", `!${NOT_ABSOLUTE}`],
    ["\\\\server", `!${NOT_ABSOLUTE}`],
  ];
  for (const [input, expected] of cases) {
    let got: string;
    try {
      got = parseWorkspacePathInput(input);
    } catch (e) {
      got = `!${(e as Error).message}`;
    }
    assert.equal(got, expected, JSON.stringify(input));
  }
});

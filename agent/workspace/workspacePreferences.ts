// Format check of a workspace path typed by the user. Existence and authorization are
// checked natively; this only turns obviously unusable input into a clear message before
// anything is sent.

const INVALID_PATH = "请输入有效的本地目录绝对路径";
const NOT_ABSOLUTE = "请输入绝对路径，例如 D:\\Projects\\Demo；不支持网址或相对路径";

const CONTROL = /[\u0000-\u001f\u007f]/;
const DRIVE_ROOT = /^[A-Za-z]:[\\/]/;
const SHARE_ROOT = /^\\\\[^\\/]+\\[^\\/]+/;
const POSIX_ROOT = /^\/(?!\/)/;

// Answers the cleaned path text, or throws an Error with the message to show.
export function parseWorkspacePathInput(input: string): string {
  let text = String(input ?? "").trim();
  if (text.startsWith('"') && text.endsWith('"')) text = text.slice(1, -1);
  if (text === "" || CONTROL.test(text)) throw new Error(INVALID_PATH);
  if (!DRIVE_ROOT.test(text) && !SHARE_ROOT.test(text) && !POSIX_ROOT.test(text)) {
    throw new Error(NOT_ABSOLUTE);
  }
  return text;
}

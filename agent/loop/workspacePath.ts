// Workspace path keys as the engine compares task folders: the same rules as the native
// lease registry's keys, so that what a script context admits and what the registry
// admits never disagree. Names compare exactly, as this file system compares them.

// The path key: white space trimmed; a leading "/" kept (a leading "//" means "/" here);
// empty and "." components dropped; ".." removing the previous kept component. Never
// fails; a blank text gives "".
export function normalizeWorkspacePath(path: string): string {
  const text = String(path ?? "").trim();
  if (text === "") return "";
  const prefix = text.startsWith("/") ? "/" : "";
  const kept: string[] = [];
  for (const part of text.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (kept.length > 0) kept.pop();
      continue;
    }
    kept.push(part);
  }
  return prefix + kept.join("/");
}

// True when either key is empty, they are equal, or one is a folder of the other, so
// /repo and /repo-other do not overlap.
export function workspacesOverlap(a: string, b: string): boolean {
  const left = normalizeWorkspacePath(a);
  const right = normalizeWorkspacePath(b);
  if (left === "" || right === "" || left === right) return true;
  const inside = (outer: string, inner: string): boolean =>
    inner.startsWith(outer.endsWith("/") ? outer : outer + "/");
  return inside(left, right) || inside(right, left);
}

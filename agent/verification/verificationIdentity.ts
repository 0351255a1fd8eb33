// The identity of a verification command: a SHA-256 digest of its command, arguments and
// normalised working directory, so that a later run of the same command in the same place
// replaces the earlier result. Synchronous on purpose: session saving computes it while
// serialising.

import { verificationDigest } from "./digest";

export { verificationDigest };

export function portableDirectory(path: string): string {
  let p = path.trim().replace(/\\/g, "/");
  if (/^\/\/\?\/unc\//i.test(p)) p = "//" + p.slice(8);
  else if (/^\/\/\?\/[A-Za-z]:\//.test(p)) p = p.slice(4);
  return p;
}

export function directory(workingDirectory: unknown, workspaceRoot: string): string {
  const root = portableDirectory(workspaceRoot);
  const given = typeof workingDirectory === "string" && workingDirectory.trim() !== "";
  let path = given ? portableDirectory(workingDirectory as string) : root;
  const absolute = !given || /^[A-Za-z]:\//.test(path) || path.startsWith("/");
  if (!absolute) path = root + "/" + path;
  const prefix = path.startsWith("//") ? "//" : path.startsWith("/") ? "/" : "";
  const kept: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    const last = kept[kept.length - 1];
    if (part === ".." && last !== undefined && last !== ".." && !/^[A-Za-z]:$/.test(last)) kept.pop();
    else kept.push(part);
  }
  const joined = prefix + kept.join("/");
  return /^[A-Za-z]:/.test(joined) || joined.startsWith("//") ? joined.toLowerCase() : joined;
}

export function verificationIdentity(command: string, args: readonly unknown[], workingDirectory: unknown, workspaceRoot: string): string {
  return verificationDigest(JSON.stringify([command, args, directory(workingDirectory, workspaceRoot)]));
}

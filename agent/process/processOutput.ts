// Output deltas of managed processes: a caller keeps a cursor (lengths and fingerprints of
// the texts it has seen) between two status snapshots and gets only what was added. The
// native side keeps only the newest 512 KiB per stream, so once old output is dropped the
// earlier prefix no longer matches and the whole text comes back marked as a reset.
// Pure functions; no native calls.

export const MAX_OUTPUT_CHARS = 524288;

export interface ProcessOutputCursor {
  stdoutLength: number;
  stderrLength: number;
  stdoutFingerprint?: string;
  stderrFingerprint?: string;
}

export interface ProcessOutputSnapshot {
  stdout: string;
  stderr: string;
}

export interface ProcessOutputDelta {
  stdout: string;
  stderr: string;
  reset: boolean;
  truncated: boolean;
  cursor: Required<ProcessOutputCursor>;
}

const FINGERPRINT = /^v1:(\d{1,6}):([0-9a-f]{8})$/;

// 32-bit FNV-1a over the UTF-16 code units. It tells whether a prefix is still the one a
// caller saw; it is no identity or security check.
export function fingerprint(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `v1:${text.length}:${hash.toString(16).padStart(8, "0")}`;
}

// Throws before any native call when the cursor is not one this module could have made.
export function validateProcessOutputCursor(previous: ProcessOutputCursor | undefined): void {
  if (previous === undefined) return;
  for (const stream of ["stdout", "stderr"] as const) {
    const length = previous[`${stream}Length`];
    if (typeof length !== "number" || !Number.isInteger(length) || length < 0 || length > MAX_OUTPUT_CHARS) {
      throw new Error(`${stream}_length 必须为0–524288的整数`);
    }
    const print = previous[`${stream}Fingerprint`];
    if (print === undefined) continue;
    const match = typeof print === "string" ? FINGERPRINT.exec(print) : null;
    if (!match || Number(match[1]) !== length) {
      throw new Error(`${stream}_fingerprint 必须与上次返回的长度和指纹一致`);
    }
  }
}

export function processOutputDelta(
  snapshot: ProcessOutputSnapshot,
  previous: ProcessOutputCursor | undefined,
): ProcessOutputDelta {
  const cursor = {
    stdoutLength: snapshot.stdout.length,
    stderrLength: snapshot.stderr.length,
    stdoutFingerprint: fingerprint(snapshot.stdout),
    stderrFingerprint: fingerprint(snapshot.stderr),
  };
  const whole = (reset: boolean): ProcessOutputDelta => ({
    stdout: snapshot.stdout,
    stderr: snapshot.stderr,
    reset,
    truncated: reset,
    cursor,
  });
  if (previous === undefined) return whole(false);
  const continues = (["stdout", "stderr"] as const).every((stream) => {
    const text = snapshot[stream];
    const length = previous[`${stream}Length`];
    const print = previous[`${stream}Fingerprint`];
    return length <= text.length && print !== undefined && fingerprint(text.slice(0, length)) === print;
  });
  if (!continues) return whole(true);
  return {
    stdout: snapshot.stdout.slice(previous.stdoutLength),
    stderr: snapshot.stderr.slice(previous.stderrLength),
    reset: false,
    truncated: false,
    cursor,
  };
}

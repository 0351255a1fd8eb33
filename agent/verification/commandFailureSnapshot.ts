// A carried snapshot of pending command failures, made safe to store: identities that are
// still the raw JSON of [cmd, args, cwd] (the older form) become their digest, so the
// command text does not sit in the key, and every entry passes the credential redaction.
import { redactCredentialData } from "../storage/credentialRedaction";
import { verificationDigest } from "./verificationIdentity";

const IDENTITY = /^command-sha256:[0-9a-f]{64}$/;

export function sanitizeCommandFailureSnapshot(seed: unknown): [string, unknown][] {
  if (!Array.isArray(seed)) return [];
  const out: [string, unknown][] = [];
  for (const pair of seed) {
    if (!Array.isArray(pair) || pair.length < 2) continue;
    const key = String(pair[0]);
    out.push([IDENTITY.test(key) ? key : "command-sha256:" + verificationDigest(key), redactCredentialData(pair[1])]);
  }
  return out;
}

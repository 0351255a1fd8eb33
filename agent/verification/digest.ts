// A synchronous SHA-256 of a text's UTF-8 bytes, as 64 lower-case hex digits. Command
// identities are computed while a tool result is being observed or a session is being
// serialised, where no asynchronous digest can be awaited.
import { sha256Hex } from "../providers/sha256";

// UTF-8 bytes of a text; a lone surrogate is encoded as U+FFFD, as TextEncoder does.
function utf8Bytes(text: string): Uint8Array {
  const out: number[] = [];
  for (const char of text) {
    let code = char.codePointAt(0) as number;
    if (code >= 0xd800 && code <= 0xdfff) code = 0xfffd;
    if (code < 0x80) out.push(code);
    else if (code < 0x800) out.push(0xc0 | (code >> 6), 0x80 | (code & 63));
    else if (code < 0x10000) out.push(0xe0 | (code >> 12), 0x80 | ((code >> 6) & 63), 0x80 | (code & 63));
    else out.push(0xf0 | (code >> 18), 0x80 | ((code >> 12) & 63), 0x80 | ((code >> 6) & 63), 0x80 | (code & 63));
  }
  return Uint8Array.from(out);
}

export function verificationDigest(text: string): string {
  return sha256Hex(utf8Bytes(text));
}

// Engine-side text lengths count UTF-16 code units (what String.length says). A cut
// never separates the two halves of a surrogate pair: when the limit falls between them
// the cut moves one unit towards the kept side, so the result may be one unit shorter.

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

// True when a cut at `index` would fall between a high and a low surrogate.
export function splitsSurrogatePair(text: string, index: number): boolean {
  return (
    index > 0 &&
    index < text.length &&
    isHighSurrogate(text.charCodeAt(index - 1)) &&
    isLowSurrogate(text.charCodeAt(index))
  );
}

// The first at most `limit` code units.
export function headUnits(text: string, limit: number): string {
  if (limit <= 0) return "";
  if (text.length <= limit) return text;
  const end = splitsSurrogatePair(text, limit) ? limit - 1 : limit;
  return text.slice(0, end);
}

// The last at most `limit` code units.
export function tailUnits(text: string, limit: number): string {
  if (limit <= 0) return "";
  if (text.length <= limit) return text;
  let start = text.length - limit;
  if (splitsSurrogatePair(text, start)) start += 1;
  return text.slice(start);
}

// Plain-data helpers of the command-line modules: every value they copy went through
// JSON already (requests, sessions, events), so a JSON round trip is the deep copy.
export { isPlainObject } from "../tools/types";

export function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

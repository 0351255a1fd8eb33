// The agent engine bundle. Everything exported here becomes a member of the global
// `QuelvarinCore` in the embedded interpreter (and is importable by the web UI).
export const QUELVARIN_CORE_VERSION = "0.1.0";

export * from "./providers/index";

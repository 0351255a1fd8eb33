// Type declarations for the untyped packages the prelude bundles.
declare module "core-js-pure/web/url.js" {
  const URLClass: typeof URL;
  export default URLClass;
}
declare module "core-js-pure/web/url-search-params.js" {
  const URLSearchParamsClass: typeof URLSearchParams;
  export default URLSearchParamsClass;
}
declare module "@ungap/structured-clone" {
  export function serialize(value: unknown): unknown;
  export function deserialize(records: unknown): unknown;
}

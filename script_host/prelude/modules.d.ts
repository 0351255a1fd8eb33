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
// The package ships typings its "exports" map does not reach; this is the part we use.
declare module "event-target-shim" {
  export namespace Event {
    interface EventInit {
      bubbles?: boolean;
      cancelable?: boolean;
      composed?: boolean;
    }
  }
  export class Event {
    constructor(type: string, init?: Event.EventInit);
    readonly type: string;
    readonly defaultPrevented: boolean;
    preventDefault(): void;
    stopPropagation(): void;
    stopImmediatePropagation(): void;
  }
  export class EventTarget {
    addEventListener(type: string, callback: ((event: Event) => void) | null, options?: boolean | { once?: boolean }): void;
    removeEventListener(type: string, callback: ((event: Event) => void) | null, options?: boolean): void;
    dispatchEvent(event: Event): boolean;
  }
  export function setErrorHandler(handler: ((error: Error) => void) | undefined): void;
  export function defineEventAttribute(target: object, type: string): void;
}
// The CommonJS build of the streams ponyfill: bundled inside its own module scope.
declare module "web-streams-polyfill/dist/ponyfill.js" {
  export * from "web-streams-polyfill";
}

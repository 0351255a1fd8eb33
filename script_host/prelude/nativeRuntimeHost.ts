// URL classes, web streams and structuredClone for a headless run.
import URL from "core-js-pure/web/url.js";
import URLSearchParams from "core-js-pure/web/url-search-params.js";
import { deserialize, serialize } from "@ungap/structured-clone";
import {
  ByteLengthQueuingStrategy,
  CountQueuingStrategy,
  ReadableStream,
  TransformStream,
  WritableStream,
} from "web-streams-polyfill/dist/ponyfill.js";
import { DOMException } from "./nativeAbort";
import { publish } from "./globals";

function structuredClone(value: unknown, options: { transfer?: Iterable<unknown> | null } = {}): unknown {
  const transfer = options.transfer;
  if (transfer !== null && transfer !== undefined && [...transfer].length > 0) {
    throw new DOMException("原生宿主尚不支持可转移对象", "NotSupportedError");
  }
  try {
    return deserialize(serialize(value));
  } catch (error) {
    if (error instanceof TypeError && error.message.startsWith("unable to serialize")) {
      throw new DOMException(error.message, "DataCloneError");
    }
    throw error;
  }
}

publish({ URL, URLSearchParams });
publish({ ReadableStream, WritableStream, TransformStream, ByteLengthQueuingStrategy, CountQueuingStrategy });
publish({ structuredClone });

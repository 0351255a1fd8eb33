// Plugs the web page reader and the web search into the tool catalogue's services, so the
// `web_fetch` and `web_search` tools reach them in the page and in headless runs alike.
import { setToolServices } from "../tools/executeTool";
import { DEFAULT_CONTEXT_CHARS, readWebContext } from "./webContext";
import { formatSearchOutcome, webSearch } from "./webSearch";

export function installWebToolServices(): void {
  setToolServices({
    webFetch: (url, maxChars, signal) =>
      readWebContext(String(url), signal, maxChars === undefined ? DEFAULT_CONTEXT_CHARS : (maxChars as number)),
    webSearch: async (query, limit, signal) =>
      formatSearchOutcome(
        await webSearch(typeof query === "string" ? query : "", {
          ...(typeof limit === "number" ? { limit } : {}),
          ...(signal ? { signal } : {}),
        }),
      ),
  });
}

import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { executeTool, resetToolServices } from "../tools/executeTool";
import {
  decodeWebResponse,
  htmlToReadableText,
  readWebContext,
  validateWebContextUrl,
  webHost,
  type WebFetchResult,
} from "./webContext";
import { installWebToolServices } from "./webTools";

afterEach(() => {
  setInvokeBackend(undefined);
  resetToolServices();
});

const bytesOf = (text: string) => Array.from(Buffer.from(text, "utf8"));
const answer = (body: string | number[], contentType = "text/html; charset=utf-8", url = "https://example.com/a"): WebFetchResult => ({
  url,
  content_type: contentType,
  bytes: typeof body === "string" ? bytesOf(body) : body,
});

function thrown(fn: () => unknown): string {
  try {
    fn();
  } catch (error) {
    return (error as Error).message;
  }
  return "(nothing thrown)";
}

test("addresses the page reader refuses before anything is fetched", () => {
  const PRIVATE = "网页上下文不能访问本机或私有网络地址";
  const cases: [string, string | null][] = [
    ["http://example.com/", "网页上下文只允许 HTTPS 地址"],
    ["ftp://example.com/", "网页上下文只允许 HTTPS 地址"],
    ["https://user@example.com/", "网页地址不能包含账号或密码"],
    ["https://:pw@example.com/", "网页地址不能包含账号或密码"],
    ["https://localhost/", PRIVATE],
    ["https://LOCALHOST./x", PRIVATE],
    ["https://a.localhost/", PRIVATE],
    ["https://printer.local/", PRIVATE],
    ["https://[::1]/", PRIVATE],
    ["https://0.0.0.0/", PRIVATE],
    ["https://[::]/", PRIVATE],
    ["https://127.1.2.3/", PRIVATE],
    ["https://0x7f.1/", PRIVATE],
    ["https://10.0.0.8/", PRIVATE],
    ["https://192.168.1.1/", PRIVATE],
    ["https://169.254.169.254/latest", PRIVATE],
    ["https://172.16.0.1/", PRIVATE],
    ["https://172.31.255.255/", PRIVATE],
    ["https://[::ffff:8.8.8.8]/", PRIVATE],
    ["https://[fd12:3456::1]/", PRIVATE],
    ["https://[FC00:1::1]/", PRIVATE],
    ["https://[fe80::1]/", PRIVATE],
    ["https://[febf::1]/", PRIVATE],
    ["https://172.15.0.1/", null],
    ["https://172.32.0.1/", null],
    ["https://8.8.8.8/", null],
    ["https://[2001:4860::8888]/", null],
    ["https://example.com/a?b=c", null],
  ];
  for (const [address, error] of cases) {
    if (error === null) assert.equal(validateWebContextUrl(address).protocol, "https:", address);
    else assert.equal(thrown(() => validateWebContextUrl(address)), error, address);
  }
  assert.throws(() => validateWebContextUrl("not a url"), TypeError);
  assert.equal(webHost("https://Docs.Example.com:8443/x"), "docs.example.com");
  assert.equal(webHost("::"), "无效地址");
});

test("decoding pages: charsets, media types, limits", () => {
  const gbk = [0xc4, 0xe3, 0xba, 0xc3]; // 你好 in GBK
  const html = (inner: string) => `<html><head><title> My <b>Page</b>\n Title </title></head><body>${inner}</body></html>`;
  const cases: [string, WebFetchResult, number | undefined, unknown][] = [
    ["GBK page", answer([...bytesOf("<title>t</title><p>"), ...gbk, ...bytesOf("</p>")], 'text/html; charset="GBK"'), undefined,
      { url: "https://example.com/a", title: "t", text: "t 你好", truncated: false }],
    ["upper-case type with charset", answer(html("<p>Body&amp;more</p>"), "TEXT/HTML; Charset=UTF-8"), undefined,
      { url: "https://example.com/a", title: "My Page Title", text: "My Page Title Body&more", truncated: false }],
    ["plain text", answer("  line one\n\nline two  ", "text/plain"), undefined,
      { url: "https://example.com/a", text: "line one\n\nline two", truncated: false }],
    ["json", answer('{"a":1}', "application/json"), undefined, { url: "https://example.com/a", text: '{"a":1}', truncated: false }],
    ["ld+json", answer("{}", "application/ld+json"), undefined, { url: "https://example.com/a", text: "{}", truncated: false }],
    ["svg", answer("<svg/>", "image/svg+xml"), undefined, "该链接不是可读取的文本网页"],
    ["problem+xml", answer("<x/>", "application/problem+xml; charset=utf-8"), undefined, { url: "https://example.com/a", text: "<x/>", truncated: false }],
    ["pdf", answer("%PDF", "application/pdf"), undefined, "该链接不是可读取的文本网页"],
    ["no content type", answer("text", ""), undefined, "该链接不是可读取的文本网页"],
    ["unknown charset", answer("x", "text/plain; charset=klingon"), undefined, "网页字符编码不受支持"],
    ["only scripts", answer("<script>a()</script><style>b{}</style>", "text/html"), undefined, "网页没有可读取的正文"],
    ["long text", answer("x".repeat(30_000), "text/plain"), undefined,
      { url: "https://example.com/a", text: "x".repeat(20_000), truncated: true }],
    ["limit of 50000", answer("abc", "text/plain"), 50_000, { url: "https://example.com/a", text: "abc", truncated: false }],
    ["limit 0", answer("abc", "text/plain"), 0, "max_chars 必须为 1–50000 的整数"],
    ["limit 50001", answer("abc", "text/plain"), 50_001, "max_chars 必须为 1–50000 的整数"],
    ["limit 2.5", answer("abc", "text/plain"), 2.5, "max_chars 必须为 1–50000 的整数"],
    ["final address private", answer("abc", "text/plain", "https://10.1.1.1/"), undefined, "网页上下文不能访问本机或私有网络地址"],
    ["over 2 MiB", answer(new Array(2_097_153).fill(97), "text/plain"), undefined, "网页内容超过 2 MiB 限制"],
  ];
  for (const [label, result, limit, expected] of cases) {
    if (typeof expected === "string") {
      assert.equal(thrown(() => decodeWebResponse(result, limit)), expected, label);
    } else {
      assert.deepEqual(decodeWebResponse(result, limit), expected, label);
    }
  }
  // Exactly 2 MiB is still read.
  assert.equal(decodeWebResponse(answer(new Array(2_097_152).fill(97), "text/plain"), 10).text, "a".repeat(10));
});

test("html becomes readable text without a document model", () => {
  const cases: [string, { title?: string; text: string }][] = [
    [
      "<HTML><Title>A <i>b</i></Title><SCRIPT type=x>alert(1)</SCRIPT><p>one</p><Style>p{}</Style><noscript>ns</noscript>" +
        "<template><p>t</p></template><IFRAME src=x>frame</IFRAME><object>obj</object><div>two&nbsp;three</div></HTML>",
      { title: "A b", text: "A b one two three" },
    ],
    ["<p>&amp;lt; &lt;b&gt; &#39;q&#39; &QUOT;x&quot;</p>", { text: "< <b> 'q' \"x\"" }],
    ["<p>a</p><script>never closed <p>b</p>", { text: "a never closed b" }],
    ["<scripts>kept</scripts><p>x</p>", { text: "kept x" }],
    [`<title>${"t".repeat(400)}</title>`, { title: "t".repeat(300), text: "t".repeat(400) }],
    ["<title> </title>body", { text: "body" }],
  ];
  for (const [html, expected] of cases) assert.deepEqual(htmlToReadableText(html), expected, html);
  // A page of unclosed elements stays linear to read.
  const hostile = "<script>".repeat(150_000) + "<style>".repeat(100_000);
  assert.equal(htmlToReadableText(hostile).text, "");
});

test("reading a page through the native fetch, with cancellation by request id", async () => {
  const sent: [string, Record<string, unknown>][] = [];
  let release: (value: unknown) => void = () => undefined;
  setInvokeBackend(async (command, args) => {
    const a = args as Record<string, unknown>;
    sent.push([command, a]);
    if (command === "web_fetch" && a.url === "https://example.com/slow") return new Promise((resolve) => (release = resolve));
    if (command === "web_fetch" && a.url === "https://example.com/gone") throw new Error("网页返回 HTTP 404");
    if (command === "web_fetch") return answer("<title>T</title><p>hello</p>", "text/html", a.url as string);
    return null;
  });
  assert.deepEqual(await readWebContext("https://EXAMPLE.com", undefined, 5), {
    url: "https://example.com/",
    title: "T",
    text: "T hel",
    truncated: true,
  });
  const [command, args] = sent[0]!;
  assert.equal(command, "web_fetch");
  assert.equal(args.url, "https://example.com/");
  assert.match(String(args.requestId), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  await assert.rejects(readWebContext("https://example.com/gone"), { message: "网页返回 HTTP 404" });

  const controller = new AbortController();
  const pending = readWebContext("https://example.com/slow", controller.signal);
  await new Promise((resolve) => setImmediate(resolve));
  controller.abort(new Error("用户已停止"));
  release(answer("late", "text/plain"));
  await assert.rejects(pending, { message: "用户已停止" });
  const slowId = sent.find(([c, a]) => c === "web_fetch" && a.url === "https://example.com/slow")![1].requestId;
  assert.deepEqual(sent.at(-1), ["cancel_command", { commandId: slowId }]);

  // Refusals and an abort that came first reach no native command.
  const count = sent.length;
  await assert.rejects(readWebContext("https://example.com/", undefined, 0), { message: "max_chars 必须为 1–50000 的整数" });
  await assert.rejects(readWebContext("http://example.com/"), { message: "网页上下文只允许 HTTPS 地址" });
  await assert.rejects(readWebContext("https://example.com/", AbortSignal.abort()), { name: "AbortError" });
  assert.equal(sent.length, count);
});

test("the web_fetch tool reaches the page reader once the services are installed", async () => {
  setInvokeBackend(async (command, args) => {
    if (command !== "web_fetch") throw new Error("原生运行时尚未接入该命令");
    return answer("<title>T</title><p>page</p>", "text/html", (args as { url: string }).url);
  });
  installWebToolServices();
  const ok = await executeTool({ name: "web_fetch", arguments: { url: "https://example.com/p" } }, {});
  assert.deepEqual(ok, { success: true, result: { url: "https://example.com/p", title: "T", text: "T page", truncated: false } });
  const refused = await executeTool({ name: "web_fetch", arguments: { url: "https://10.0.0.1/", max_chars: 100 } }, {});
  assert.deepEqual(refused, { success: false, error: "网页上下文不能访问本机或私有网络地址" });
});

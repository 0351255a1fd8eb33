import assert from "node:assert/strict";
import { test } from "node:test";
import { redactCredentialData, redactCredentialText } from "./credentialRedaction";

const cases: Array<[string, string, string]> = [
  // [what, input, expected]
  ["api key option", "curl --api-key sk-1234 --verbose", "curl --api-key ******* --verbose"],
  ["url user info", "https://user:pass@h/x", "https://*********@h/x"],
  ["two-letter user info", "git clone https://ab@github.com/o/r.git", "git clone https://**@github.com/o/r.git"],
  ["long user info", "postgres://admin:s3cr3t-passw0rd@db:5432/app", "postgres://[REDACTED]@db:5432/app"],
  ["url without user info", "see https://example.com/a?b=c#d", "see https://example.com/a?b=c#d"],
  ["email address is no url", "mail bob@example.com", "mail bob@example.com"],
  [
    "option with scheme word and a following option",
    "tool --token Bearer abcdefghijklmnop --dry-run",
    "tool --token ****** [REDACTED] --dry-run",
  ],
  ["quoted option value", `run --password "hunter 2" -v`, `run --password ******* ** -v`],
  ["option after a pipe", "echo x|--secret topsecretvalue", "echo x|--secret [REDACTED]"],
  ["option value starting with --", "cli --password --help", "cli --password --help"],
  ["longer option name is not an option word", "run --tokenizer fast", "run --tokenizer fast"],
  [
    "authorization header, long",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig",
    "Authorization: [REDACTED]",
  ],
  ["authorization header, short", "Authorization: x", "****************"],
  [
    "proxy authorization in json",
    '{"Proxy-Authorization": "Basic dXNlcjpwYXNzd29yZA=="}',
    '{"Authorization: [REDACTED]}',
  ],
  ["password field", "password=hunter2", "[REDACTED]"],
  ["field ending in token", 'refresh_token: "1//0gAbCdEf"', "refresh_[REDACTED]"],
  ["short field", "pwd=1", "*****"],
  ["env reference kept", "apiKey: process.env.OPENAI_API_KEY,", "apiKey: process.env.OPENAI_API_KEY,"],
  ["vite env reference kept", "const token = import.meta.env.VITE_TOKEN;", "const token = import.meta.env.VITE_TOKEN;"],
  ["bare bearer token", "got Bearer sk-proj-0123456789abcdef back", "got Bearer [REDACTED] back"],
  ["prose mentioning password", "the password is wrong", "the password is wrong"],
  ["plural field name is no field", "max_tokens: 4096", "max_tokens: 4096"],
  ["plain text", "npm test -- --watch", "npm test -- --watch"],
  ["several in one text", "a --pwd x1 b pwd=y2", "a --pwd ** b ******"],
];

test("redactCredentialText masks credentials and leaves near-misses alone", () => {
  for (const [what, input, expected] of cases) {
    const out = redactCredentialText(input);
    assert.equal(out, expected, what);
    assert.ok(out.length <= input.length, `${what}: never longer`);
  }
});

test("redactCredentialData copies JSON-like data, masking option values in args", () => {
  const input = {
    command: "deploy",
    args: ["--password", "hunter2", "verbose", "--api-key", "sk-abcdefghijklmnop", "token=zz"],
    nested: [{ note: "Authorization: Bearer abcdefghijklmnopqrstuvwxyz" }, 3, true, null],
    when: new Date(0),
  };
  const snapshot = JSON.stringify(input);
  const out = redactCredentialData(input);
  assert.deepEqual(out, {
    command: "deploy",
    args: ["--password", "*******", "verbose", "--api-key", "[REDACTED]", "********"],
    nested: [{ note: "Authorization: [REDACTED]" }, 3, true, null],
    when: input.when,
  });
  assert.equal(JSON.stringify(input), snapshot);
  assert.deepEqual(Object.keys(out), Object.keys(input));
  const tricky = redactCredentialData(JSON.parse('{"__proto__": "password=abc"}'));
  assert.equal(Object.getPrototypeOf(tricky), Object.prototype);
  assert.equal(Object.getOwnPropertyDescriptor(tricky, "__proto__")?.value, "[REDACTED]");
});

// Masks recognisable credentials in free text and JSON-like data before the engine stores
// or shows it (saved sessions, diagnostics, command details, verification previews). A
// replacement is never longer than what it replaces, so redacting never grows a text
// past a limit its caller already checked.

const REDACTED = "[REDACTED]";

const CREDENTIAL_WORDS = "api[_-]?key|access[_-]?token|auth[_-]?token|token|password|passwd|pwd|secret|credential";
const OPTION_WORDS = CREDENTIAL_WORDS + "|authorization";
const SCHEME_WORDS = "basic|bearer|digest|token";

// scheme://userinfo@  (only the user information is masked)
const URL_USERINFO = /\b([a-z][a-z0-9+.-]*:\/\/)([^\s/\\?#@]+)@/gi;

// --password value, -token "a b", --api-key Bearer xyz  (each word of the value masked)
const COMMAND_OPTION = new RegExp(
  `(^|[\\s;|&("'])(--?(?:${OPTION_WORDS}))([ \\t]+)((?:(?:${SCHEME_WORDS})[ \\t]+)?(?:"[^"]*"|'[^'\\r\\n]*'|(?!--)[^\\s"';|&]+))`,
  "gi",
);

const AUTHORIZATION_HEADER = new RegExp(
  `(?:proxy-)?authorization["']?\\s*[:=]\\s*(?:(?:${SCHEME_WORDS})\\s+)?(?:"[^"]*"|'[^'\\r\\n]*'|[^\\s"',;}]+)`,
  "gi",
);

const CREDENTIAL_FIELD = new RegExp(
  `(?:${CREDENTIAL_WORDS})["']?\\s*[=:]\\s*(?:(?:${SCHEME_WORDS})\\s+)?(?:"[^"]*"|'[^'\\r\\n]*'|[^\\s"',}]+)`,
  "gi",
);

const BEARER_TOKEN = /\bBearer\s+[^\s"']+/gi;

// `apiKey: process.env.OPENAI_API_KEY` names where a secret comes from; it holds none.
const ENV_REFERENCE = /^(?:process\.env\.|import\.meta\.env\.)[A-Za-z_][A-Za-z0-9_]*;?$/;

const WHOLE_OPTION = new RegExp(`^--?(?:${OPTION_WORDS})$`, "i");

function marker(match: string, preferred = REDACTED): string {
  return preferred.length <= match.length ? preferred : "*".repeat(match.length);
}

function maskEachWord(value: string): string {
  return value.replace(/[^ \t]+/g, (word) => marker(word));
}

function isEnvReference(field: string): boolean {
  const at = field.search(/[=:]/);
  return at >= 0 && ENV_REFERENCE.test(field.slice(at + 1).trim());
}

export function redactCredentialText(text: string): string {
  return text
    .replace(URL_USERINFO, (_m, scheme: string, userinfo: string) => scheme + marker(userinfo) + "@")
    .replace(
      COMMAND_OPTION,
      (_m, lead: string, option: string, gap: string, value: string) => lead + option + gap + maskEachWord(value),
    )
    .replace(AUTHORIZATION_HEADER, (m) => marker(m, "Authorization: [REDACTED]"))
    .replace(CREDENTIAL_FIELD, (m) => (isEnvReference(m) ? m : marker(m)))
    .replace(BEARER_TOKEN, (m) => marker(m, "Bearer [REDACTED]"));
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function redactArgs(args: unknown[]): unknown[] {
  return args.map((arg, i) => {
    const previous = i > 0 ? args[i - 1] : undefined;
    if (typeof arg === "string" && typeof previous === "string" && WHOLE_OPTION.test(previous)) {
      return marker(arg);
    }
    return redactCredentialData(arg);
  });
}

// A redacted copy of a JSON-like value; the input is left as it is.
export function redactCredentialData<T>(value: T): T;
export function redactCredentialData(value: unknown): unknown {
  if (typeof value === "string") return redactCredentialText(value);
  if (Array.isArray(value)) return value.map((item) => redactCredentialData(item));
  if (!isPlainObject(value)) return value;
  const copy: Record<string, unknown> = {};
  for (const name of Object.keys(value)) {
    const member = value[name];
    const redacted = name === "args" && Array.isArray(member) ? redactArgs(member) : redactCredentialData(member);
    // Defined, not assigned: a member named "__proto__" must stay a plain member.
    Object.defineProperty(copy, name, { value: redacted, enumerable: true, writable: true, configurable: true });
  }
  return copy;
}

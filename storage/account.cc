/*
 * Signs the user in through the account service's deep-link callback and keeps the access token in
 * the system secret store. A callback link is checked and its one-time ticket taken out.
 * AccountSignIn lets one callback at a time claim a sign-in that was opened within kSignInWindow.
 * The ticket is then exchanged over HTTP for a token, which is stored, and profile fields are
 * searched along several JSON paths. get_account_status asks the service with the stored token and
 * logs out when the token is no longer honoured; callback results reach the UI as a broadcast
 * event.
 */
#include "storage/account.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <thread>

#include "common/utf8.h"
#include "storage/account_http.h"
#include "common/text.h"

namespace qv {

namespace {

// These are dotted paths, tried in order by json_string_at_paths. The first one that leads to a
// non-blank string wins, so nested data.* fields are preferred over top-level ones.
const std::vector<std::string_view> kTokenPaths = {"data.access_token", "data.accessToken",
                                                   "access_token", "accessToken"};
const std::vector<std::string_view> kErrorPaths = {"message", "msg", "error"};
const std::vector<std::string_view> kEmailPaths = {"data.user.email", "data.email", "user.email",
                                                   "email"};
const std::vector<std::string_view> kNamePaths = {
    "data.user.name",    "data.user.nickname", "data.user.display_name", "data.user.displayName",
    "data.name",         "data.nickname",      "data.profile.name",      "data.profile.nickname",
    "user.name",         "user.nickname",      "name"};
const std::vector<std::string_view> kAvatarPaths = {
    "data.user.avatar_url",    "data.user.avatarUrl",    "data.user.avatar",
    "data.avatar_url",         "data.avatarUrl",         "data.avatar",
    "data.profile.avatar_url", "data.profile.avatarUrl", "data.profile.avatar",
    "user.avatar_url",         "user.avatarUrl",         "user.avatar",
    "avatar_url",              "avatarUrl",              "avatar"};

// The single secret-store entry for the token; storing, lookup and clearing all use it.
SecretKey token_key() {
  return {std::string(kAccountService), std::string(kAccountTokenEntry)};
}

// Any byte below 0x20, or 0x7F, counts, so tabs and line breaks are rejected too.
bool has_control_bytes(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Owns a libcurl URL handle for one parse. part() copies a component out and frees libcurl's
// string; it answers nullopt when the part is absent or the call fails.
struct CurlUrl {
  CURLU* url = curl_url();
  ~CurlUrl() { curl_url_cleanup(url); }
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, "%XX" a byte; a "%" without two hex
// digits stays as it is; bytes that are no UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Example: "a+b%41%4" decodes to "a bA%4". The trailing "%4" lacks a second hex digit, so it
    // is kept as written.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8_repair(out);
}

// A ticket is 1 to kTicketMaxBytes characters, each an ASCII letter, a digit, ".", "_" or "-".
// Anything else is refused, such as a blank decoded from "+".
bool is_ticket(std::string_view ticket) {
  if (ticket.empty() || ticket.size() > kTicketMaxBytes) return false;
  for (char c : ticket) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// IPv6 matches only as the bracketed text "[::1]". An IPv4 address matches when its first octet is
// 127, for example 127.0.0.2.
bool is_loopback_ip(const std::string& host) {
  if (host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Checks the link and answers its ticket.
Result<std::string> ticket_of_link(std::string_view link) {
  // The length check runs before any parsing, so an oversized link is never handed to libcurl.
  if (link.size() > kDeepLinkMaxBytes) return fail("登录回调过长，已拒绝处理");
  const std::string text(link);
  CurlUrl url;
  if (text.find('\0') != std::string::npos ||
      curl_url_set(url.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("登录回调地址无效");
  }
  auto scheme = url.part(CURLUPART_SCHEME);
  auto host = url.part(CURLUPART_HOST);
  auto path = url.part(CURLUPART_PATH);
  // The parser forgives "quelvarin:///auth"; an empty authority names no host at all.
  const size_t after_scheme = text.find("://");
  // The authority counts as empty when the link has no "://" at all, or when "/" comes right after
  // it (three slashes before auth), whatever host the parser reports.
  const bool empty_authority =
      after_scheme == std::string::npos || text.compare(after_scheme + 3, 1, "/") == 0;
  if (!scheme || *scheme != "quelvarin" || !host || *host != "auth" || empty_authority ||
      (path && !path->empty() && *path != "/")) {
    return fail("登录回调目标不属于 Quelvarin");
  }
  std::optional<std::string> ticket;
  std::optional<std::string> product;
  if (auto query = url.part(CURLUPART_QUERY)) {
    std::string_view rest = *query;
    // Splits the query at "&" and each pair at its first "=". Empty pairs are skipped, and a name
    // without "=" gets an empty value. Names are decoded before they are compared, and when a name
    // repeats, its last value wins.
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string name = form_decode(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (name == "ticket") ticket = std::move(value);
      if (name == "product") product = std::move(value);
    }
  }
  // A missing product is accepted; only a product naming something else is refused. This check
  // runs before the ticket checks.
  if (product && *product != "quelvarin") return fail("登录回调产品标识不匹配");
  if (!ticket) return fail("登录回调缺少一次性票据");
  if (!is_ticket(*ticket)) return fail("登录回调票据格式无效");
  return *ticket;
}

std::string message_or(const Json& answer, std::string fallback) {
  auto found = json_string_at_paths(answer, kErrorPaths);
  return found ? *found : std::move(fallback);
}

struct AccountAnswer {
  long status = 0;
  Json body;
  bool success_status() const { return status >= 200 && status <= 299; }
};

// The messages of one request's three ways to fail: sending it (or getting no answer),
// reading the answer's body, and an answer that is no JSON.
struct AccountRequestMessages {
  const char* send_failed;
  const char* read_failed;
  const char* unreadable;
};

Result<AccountAnswer> ask_service(const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headers,
                                  const std::string& body, const AccountRequestMessages& messages) {
  // The stage of the failure picks which message prefix goes before the transport's text.
  AccountHttpResult sent = account_http_request(method, url, headers, body);
  if (!sent.ok) {
    const char* prefix = sent.error.stage == AccountHttpStage::kSend ? messages.send_failed
                                                                      : messages.read_failed;
    return fail(prefix + sent.error.text);
  }
  auto answer = parse_json(sent.reply.body);
  // A body that is not JSON fails here, even when its status is a success.
  if (!answer) return fail(messages.unreadable);
  return AccountAnswer{sent.reply.status, std::move(*answer)};
}

Result<LoginState> exchange_ticket(const std::string& ticket, SecretStore& secrets) {
  auto origin = account_service_origin();
  if (!origin) return std::move(origin).take_error();
  OrderedJson request = {{"ticket", ticket}, {"product", "quelvarin"}};
  auto sent = ask_service("POST", *origin + "/sso/exchange", {"Content-Type: application/json"},
                          to_compact(request),
                          {"连接 Pellucidor 主站失败：", "读取主站登录响应失败：",
                           "主站返回了无法识别的登录响应"});
  if (!sent) return std::move(sent).take_error();
  const Json* answer = &sent->body;
  // A non-2xx status fails first. A 2xx answer must still pass account_code_check and then carry a
  // token along one of kTokenPaths.
  if (!sent->success_status()) {
    return fail(message_or(*answer, "主站登录请求失败"));
  }
  if (!account_code_check(*answer)) return fail(message_or(*answer, "主站拒绝了登录票据"));
  auto token = json_string_at_paths(*answer, kTokenPaths);
  if (!token) return fail("主站已接受票据，但未返回 access_token");
  // The token becomes an HTTP header line later: control bytes would split it.
  if (token->size() < kAccessTokenMinBytes || token->size() > kAccessTokenMaxBytes ||
      has_control_bytes(*token)) {
    return fail("主站返回的 access_token 格式无效");
  }
  // The token is stored only after every check on the answer has passed, so a rejected exchange
  // leaves the store as it was.
  auto connected = secrets.connect();
  if (!connected) return fail("系统凭据存储不可用：" + connected.error());
  auto stored = secrets.store(token_key(), "Pellucidor 账户令牌", *token);
  if (!stored) return fail("保存账户令牌失败：" + stored.error());
  // The profile comes from the same exchange answer; relative avatar paths are resolved against
  // the origin that was used.
  LoginState profile = account_profile(*answer, *origin);
  profile.logged_in = true;
  return profile;
}

}  // namespace

// Absent optional fields become JSON null, so all four keys are present in every answer.
OrderedJson LoginState::to_json() const {
  auto text = [](const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
  };
  OrderedJson out = OrderedJson::object();
  out["loggedIn"] = logged_in;
  out["email"] = text(email);
  out["name"] = text(name);
  out["avatarUrl"] = text(avatar_url);
  return out;
}

// Opening again only moves the start of the window; a claim in progress is left as it is.
void AccountSignIn::open(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  opened_ = at;
}

// There are three refusals, in order. Nothing is open; or the window has passed, which also
// forgets the sign-in, so a later callback gets the nothing-open answer; or another callback
// already holds the claim. After a successful claim the caller must call finish().
Status AccountSignIn::claim(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!opened_) return fail("没有待完成的 Pellucidor 登录，已拒绝登录回调");
  if (now - *opened_ > kSignInWindow) {
    opened_.reset();
    return fail("Pellucidor 登录已超时，请重新登录");
  }
  if (completing_) return fail("已有登录回调正在处理，已拒绝重复回调");
  completing_ = true;
  return {};
}

// A failed exchange keeps opened_, so a fresh link within the same window can still complete; only
// a success closes the sign-in.
void AccountSignIn::finish(bool signed_in) {
  std::lock_guard lock(mutex_);
  completing_ = false;
  if (signed_in) opened_.reset();
}

Result<std::string> account_service_origin() {
  const char* setting = std::getenv(kAccountServiceOriginEnv);
  if (!setting || !*setting) return std::string(kDefaultAccountServiceOrigin);
  const char* const bad = "账户服务地址无效：必须是 https 源（回环 IP 可用 http）";
  CurlUrl url;
  if (curl_url_set(url.url, CURLUPART_URL, setting, 0) != CURLUE_OK) return fail(bad);
  auto scheme = url.part(CURLUPART_SCHEME);
  auto host = url.part(CURLUPART_HOST);
  auto path = url.part(CURLUPART_PATH);
  if (!scheme || !host || url.part(CURLUPART_USER) || url.part(CURLUPART_PASSWORD) ||
      url.part(CURLUPART_QUERY) || url.part(CURLUPART_FRAGMENT) || (path && *path != "/")) {
    return fail(bad);
  }
  if (*scheme != "https" && !(*scheme == "http" && is_loopback_ip(*host))) return fail(bad);
  std::string origin = *scheme + "://" + *host;
  if (auto port = url.part(CURLUPART_PORT)) origin += ":" + *port;
  return origin;
}

// Walks each dotted path one object key at a time; a missing key, or a value that is not an
// object, ends that path. Example: for {"data":{"user":"x"}}, the path data.user.email stops at
// the string "x", so the next path is tried.
std::optional<std::string> json_string_at_paths(const Json& root,
                                                const std::vector<std::string_view>& paths) {
  for (std::string_view path : paths) {
    const Json* at = &root;
    std::string_view rest = path;
    while (at) {
      size_t dot = rest.find('.');
      std::string_view segment = rest.substr(0, dot);
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      auto it = at->find(segment);
      at = it == at->end() ? nullptr : &*it;
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    if (at && at->is_string()) {
      const std::string& text = at->get_ref<const std::string&>();
      if (!is_blank_text(text)) return text;
    }
  }
  return std::nullopt;
}

// An answer that is not an object, or has no code field, counts as success. A boolean is taken as
// it is, a number must be 0, and a string must be "0" or "success". Null, arrays and objects pass,
// and any other type fails, so a code of 0.0 is refused.
bool account_code_check(const Json& answer) {
  if (!answer.is_object()) return true;
  auto it = answer.find("code");
  if (it == answer.end()) return true;
  const Json& code = *it;
  if (code.is_boolean()) return code.get<bool>();
  if (code.is_number_integer()) return code.get<long long>() == 0;
  if (code.is_number_unsigned()) return code.get<unsigned long long>() == 0;
  if (code.is_string()) {
    const std::string& text = code.get_ref<const std::string&>();
    return text == "0" || text == "success";
  }
  return code.is_null() || code.is_array() || code.is_object();
}

LoginState account_profile(const Json& answer, std::string_view origin) {
  LoginState state;
  state.email = json_string_at_paths(answer, kEmailPaths);
  state.name = json_string_at_paths(answer, kNamePaths);
  if (auto avatar = json_string_at_paths(answer, kAvatarPaths)) {
    std::string_view trimmed = trim_white_space(*avatar);
    if (trimmed.substr(0, 8) == "https://") {
      state.avatar_url = std::string(trimmed);
    } else if (!trimmed.empty() && trimmed.front() == '/') {
      state.avatar_url = std::string(origin) + std::string(trimmed);
    }
  }
  return state;
}

OrderedJson complete_login_callback_now(std::string_view link, const AccountContext& ctx) {
  Result<LoginState> outcome = [&]() -> Result<LoginState> {
    // Only a link that yields a valid ticket reaches claim(), so a malformed link never takes over
    // the pending sign-in.
    auto ticket = ticket_of_link(link);
    if (!ticket) return std::move(ticket).take_error();
    if (!ctx.sign_in) return fail("没有待完成的 Pellucidor 登录，已拒绝登录回调");
    QV_TRY(ctx.sign_in->claim());
    // The guard calls finish() on every exit after a successful claim, including a failed
    // exchange, so the claim is always released. signed_in follows the exchange outcome.
    struct Finish {
      AccountSignIn& sign_in;
      bool signed_in = false;
      ~Finish() { sign_in.finish(signed_in); }
    } finish{*ctx.sign_in};
    // Without a store in the context, the system store is used.
    auto state = exchange_ticket(*ticket, ctx.secrets ? *ctx.secrets : system_secret_store());
    finish.signed_in = state.ok();
    return state;
  }();

  OrderedJson payload = OrderedJson::object();
  payload["ok"] = outcome.ok();
  payload["message"] = outcome.ok() ? std::string("Pellucidor 登录成功") : outcome.error();
  payload["profile"] = outcome.ok() ? outcome->to_json() : OrderedJson(nullptr);
  // The main window is shown and the payload broadcast only when a sink exists; the payload is
  // returned either way.
  if (ctx.sink) {
    ctx.sink->show_main_window();
    broadcast_event(*ctx.sink, kAccountCallbackEvent, to_compact(payload));
  }
  return payload;
}

void complete_login_callback(std::string link, AccountContext ctx) {
  // The callback runs on a detached thread so the caller returns at once; the link and the context
  // are moved into the thread.
  std::thread([link = std::move(link), ctx = std::move(ctx)] {
    (void)complete_login_callback_now(link, ctx);
  }).detach();
}

std::optional<std::string> select_deep_link(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Only the first argument with the scheme prefix is handled; any later links are ignored.
    if (arg.size() >= 12 && arg.compare(0, 12, "quelvarin://") == 0) return arg;
  }
  return std::nullopt;
}

void handle_deep_link_urls(const std::vector<std::string>& args, const AccountContext& ctx) {
  // The window is shown even when no argument is a link.
  if (ctx.sink) ctx.sink->show_main_window();
  if (auto link = select_deep_link(args)) complete_login_callback(std::move(*link), ctx);
}

Result<LoginState> get_account_status(SecretStore& secrets) {
  auto connected = secrets.connect();
  if (!connected) return fail("系统凭据存储不可用：" + connected.error());
  auto token = secrets.lookup(token_key());
  if (!token) return fail("读取账户令牌失败：" + token.error());
  // No stored token is not an error; the answer is the default, logged-out state.
  if (!token->has_value()) return LoginState{};
  if (has_control_bytes(**token)) return fail("读取账户令牌失败：令牌格式无效");
  auto origin = account_service_origin();
  if (!origin) return std::move(origin).take_error();
  auto sent = ask_service("GET", *origin + "/auth/me", {"Authorization: Bearer " + **token}, "",
                          {"检查登录状态失败：", "读取账户状态失败：",
                           "主站返回了无法识别的账户状态"});
  if (!sent) return std::move(sent).take_error();
  const Json* answer = &sent->body;
  // A non-2xx status or a failing code field clears the stored token. A transport or parse failure
  // returns earlier and keeps the token.
  if (!sent->success_status() || !account_code_check(*answer)) {
    // The service no longer honours the token: the sign-in has expired.
    QV_TRY(logout_account(secrets));
    return LoginState{};
  }
  LoginState state = account_profile(*answer, *origin);
  state.logged_in = true;
  return state;
}

Status logout_account(SecretStore& secrets) {
  auto connected = secrets.connect();
  if (!connected) return fail("系统凭据存储不可用：" + connected.error());
  auto removed = secrets.clear(token_key());
  if (!removed) return fail("清除账户令牌失败：" + removed.error());
  return {};
}

}  // namespace qv

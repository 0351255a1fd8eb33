// The sign-in to the Pellucidor account service. The user signs in in the browser; the
// site sends the browser to `quelvarin://auth?ticket=...&product=quelvarin`, which reaches
// this process; the one-time ticket is exchanged for an access token at the service, the
// token goes to the credential store (service "com.quelvarin.dev.account") and the outcome
// is broadcast to the windows as `account://callback`. The token is never written to a
// file, a log, an event or a message.
// A callback is accepted only while a sign-in that this process opened is pending (at most
// 10 minutes), one completion at a time, so a link planted by a web page cannot sign the
// program in to someone else's account.
// Thread-safe: `AccountSignIn` guards itself; completions may run on any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/secret_store.h"
#include "storage/storage_state.h"

namespace qv {

inline constexpr std::string_view kAccountService = "com.quelvarin.dev.account";
inline constexpr std::string_view kAccountTokenEntry = "pellucidor-access-token";
// The account service origin of this build, and the environment variable that replaces it
// (tests point it at a loopback server).
inline constexpr std::string_view kDefaultAccountServiceOrigin = "https://pellucidor.com";
inline constexpr const char* kAccountServiceOriginEnv = "QUELVARIN_ACCOUNT_SERVICE_ORIGIN";
inline constexpr std::string_view kAccountCallbackEvent = "account://callback";
inline constexpr size_t kDeepLinkMaxBytes = 8192;
inline constexpr size_t kTicketMaxBytes = 2048;
inline constexpr size_t kAccessTokenMinBytes = 16;
inline constexpr size_t kAccessTokenMaxBytes = 8192;
inline constexpr std::chrono::minutes kSignInWindow{10};

struct LoginState {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;

  // {"loggedIn","email","name","avatarUrl"} in this order.
  OrderedJson to_json() const;
};

// The sign-in this process opened in the browser (desktop state).
class AccountSignIn {
 public:
  using Clock = std::chrono::steady_clock;

  // The login page was opened; callbacks are accepted for the next 10 minutes.
  void open(Clock::time_point at = Clock::now());
  // Claims the one completion that may run. Fails when no sign-in is pending, it expired,
  // or another completion is running.
  Status claim(Clock::time_point now = Clock::now());
  // Ends the claimed completion; a successful one uses the pending sign-in up.
  void finish(bool signed_in);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> opened_;
  bool completing_ = false;
};

// The account service origin: the setting when present, else the build's own. Only an
// https origin (or plain http on a loopback IP, for tests) is accepted.
Result<std::string> account_service_origin();

// What a completion needs. `sink` and `sign_in` may be null (no windows; then every
// callback is refused, as no sign-in can be pending).
struct AccountContext {
  SecretStore* secrets = nullptr;
  std::shared_ptr<StorageEventSink> sink;
  std::shared_ptr<AccountSignIn> sign_in;
};

// Completes one deep link, reports it (main window forward, then `account://callback`)
// and answers the event's payload {"ok","message","profile"}.
OrderedJson complete_login_callback_now(std::string_view link, const AccountContext& ctx);
// The same on its own thread; reports only through the event.
void complete_login_callback(std::string link, AccountContext ctx);
// The arguments of a second start: brings the main window forward and completes the first
// argument that is a deep link of the scheme. The desktop shell hands the arguments to its
// deep-link service itself before calling this.
void handle_deep_link_urls(const std::vector<std::string>& args, const AccountContext& ctx);
// Of a start's arguments, the first that is a deep link of the scheme (byte for byte
// "quelvarin://" and at least 12 bytes); the desktop set-up uses the same rule.
std::optional<std::string> select_deep_link(const std::vector<std::string>& args);

// Who the stored token belongs to; an expired sign-in deletes the token.
Result<LoginState> get_account_status(SecretStore& secrets);
Status logout_account(SecretStore& secrets);

// Pieces of the exchange, public for their tests.
// The first string at `paths` (members separated by ".") that is not blank, untrimmed.
std::optional<std::string> json_string_at_paths(const Json& root,
                                                const std::vector<std::string_view>& paths);
// Whether the answer's `code` member (if any) says success.
bool account_code_check(const Json& answer);
LoginState account_profile(const Json& answer, std::string_view origin);

}  // namespace qv

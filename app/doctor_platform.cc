/*
 * Builds the platform part of the doctor report as JSON. It probes the kernel confinement features
 * and the command sandbox, reads the user-namespace settings from /proc, and makes one
 * time-limited connection attempt to the secret store. Each problem it finds adds its fixed remedy
 * text to a "fixes" array.
 */
#include "app/doctor_platform.h"

#include <fstream>
#include <optional>
#include <string>

#include "platform/confinement.h"
#include "platform/secret_store.h"
#include "tools/process/sandbox.h"

namespace qv {

namespace {

constexpr const char kLandlockFix[] =
    "内核未启用 Landlock：请使用 5.13 及以上版本的 Linux 内核，并在内核启动参数 lsm= 中加入 landlock；"
    "缺少它时沙箱命令会被拒绝执行，不会退回到无限制运行";
constexpr const char kSeccompFix[] =
    "内核未提供 seccomp 过滤：请使用启用 CONFIG_SECCOMP_FILTER 的内核";
constexpr const char kUserNamespaceFix[] =
    "未开放非特权用户命名空间（当前沙箱不依赖它）：如需开放，可执行 sysctl -w kernel.unprivileged_userns_clone=1 "
    "并确认 user.max_user_namespaces 大于 0";
constexpr const char kSecretServiceFix[] =
    "无法连接 Secret Service：请在桌面会话中启动 gnome-keyring（或 KeePassXC 的 Secret Service 集成）并确认 "
    "DBUS_SESSION_BUS_ADDRESS 指向会话总线；无法使用时可用环境变量 QUELVARIN_API_KEY_<供应商 ID> 提供密钥";

// A missing file or non-numeric content gives nullopt instead of an error.
std::optional<long> read_proc_number(const char* path) {
  std::ifstream in(path);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// Both knobs must allow them where they exist; a kernel without the Debian knob only
// has the count.
std::optional<bool> user_namespaces_available() {
  auto max = read_proc_number("/proc/sys/user/max_user_namespaces");
  auto clone = read_proc_number("/proc/sys/kernel/unprivileged_userns_clone");
  if (!max && !clone) return std::nullopt;
  // For example, max=0 with no clone file gives false, max=10 with clone=0 gives false, and max=10
  // with no clone file gives true.
  return (!max || *max > 0) && (!clone || *clone == 1);
}

Json sandbox_report() {
  ConfinementSupport support = probe_confinement();
  SandboxProbe sandbox = probe_command_sandbox();
  const bool seccomp = support.seccomp_filter;
  const auto userns = user_namespaces_available();
  Json fixes = Json::array();
  if (support.landlock_abi < 1) fixes.push_back(kLandlockFix);
  if (!seccomp) fixes.push_back(kSeccompFix);
  // The comparison with false means an unknown state (nullopt) adds no fix; that state shows as
  // JSON null.
  if (userns == false) fixes.push_back(kUserNamespaceFix);
  return Json{{"available", sandbox.available},
              {"landlockAbi", support.landlock_abi},
              {"seccomp", seccomp},
              {"userNamespaces", userns ? Json(*userns) : Json(nullptr)},
              {"note", sandbox.reason},
              {"fixes", fixes}};
}

Json credential_store_report() {
  SecretCallOptions options;
  options.timeout = kSecretServiceConnectTimeout;
  Status reached = system_secret_store().connect(options);
  Json report{{"service", "Secret Service"}, {"reachable", reached.ok()}, {"fixes", Json::array()}};
  // Only on failure does the report get "error", holding the store's own message next to the fix.
  if (!reached.ok()) {
    report["error"] = reached.error();
    report["fixes"].push_back(kSecretServiceFix);
  }
  return report;
}

}  // namespace

Json doctor_platform_report() {
  return Json{{"sandbox", sandbox_report()}, {"credentialStore", credential_store_report()}};
}

}  // namespace qv

// The confinement of a sandboxed child, built from what the kernel offers: Landlock keeps
// file-system writes beneath the folders the caller allows (and /dev/null), stops the
// child from signalling processes outside its own domain and from reaching abstract
// sockets of other programs; PR_SET_NO_NEW_PRIVS stops set-uid programs from raising
// privilege; a seccomp filter refuses what Landlock cannot express (ptrace, TIOCSTI
// keystroke injection, io_uring). Reading and the network stay open.
// The parent prepares everything (the ruleset fd, the filter program); the child only
// applies it between fork and exec with async-signal-safe calls (spawn_child does that).
// Thread-safe: a Confinement is immutable once built and may be shared.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/fd.h"

namespace qv {

// What this machine can confine, probed from the kernel.
struct ConfinementSupport {
  bool available = false;
  int landlock_abi = 0;  // 0 when Landlock is missing
  bool seccomp_filter = false;  // whether seccomp filters can be installed
  // Unavailable: why. Available on an older Landlock: what the confinement lacks there.
  std::string reason;
};

// Probes Landlock (its ABI version) and seccomp filtering. Cheap; no child is started.
ConfinementSupport probe_confinement();

class Confinement {
 public:
  // Writes only beneath each of `writable_dirs` (existing folders) and to /dev/null.
  // Fails with the folder and the system text when a folder cannot be added, or with the
  // reason of probe_confinement when the machine cannot confine.
  static Result<std::shared_ptr<const Confinement>> create(
      const std::vector<std::filesystem::path>& writable_dirs);

  // In the child between fork and exec (async-signal-safe): no new privileges, the
  // Landlock domain, then the seccomp filter. 0, or the errno of the failing step.
  int apply_in_child() const noexcept;

  int landlock_abi() const { return abi_; }

 private:
  Confinement() = default;
  int abi_ = 0;
  UniqueFd ruleset_;
  std::vector<sock_filter> filter_;
};

}  // namespace qv

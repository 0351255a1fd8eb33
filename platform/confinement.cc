#include "platform/confinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.h"

// Landlock grew after the UAPI headers of this distribution; the newer access bits are
// part of the kernel's stable ABI and are used only when the running kernel reports the
// version that has them.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace qv {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the command sandbox knows no seccomp architecture for this target"
#endif

// The ruleset attribute as the kernel reads it; older kernels read only a prefix (the
// size passed tells them which fields exist).
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

long landlock_abi_version() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// Every access that changes the file system, as far as the ABI knows it. Reading and
// executing are not handled, so they stay allowed everywhere.
uint64_t handled_writes(int abi) {
  uint64_t access = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) access |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) access |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return access;
}

// The rights a rule on a single file may carry (the folder rights are refused there).
uint64_t file_writes(int abi) {
  uint64_t access = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 3) access |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return access;
}

std::string degradation_text(int abi) {
  std::string missing;
  auto add = [&](const char* what) {
    if (!missing.empty()) missing += "；";
    missing += what;
  };
  if (abi < 2) add("不能在工作目录内跨目录移动或链接文件");
  if (abi < 3) add("不能阻止截断工作目录之外的文件");
  if (abi < 6) add("不能阻止向沙箱外进程发送信号");
  if (missing.empty()) return {};
  return "内核 Landlock 版本 " + std::to_string(abi) + "：" + missing;
}

sock_filter stmt(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

std::vector<sock_filter> build_filter() {
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
  constexpr uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
  // The command's own argument low word of ioctl's request (little-endian layout).
  constexpr uint32_t kArg1Low = offsetof(struct seccomp_data, args) + sizeof(uint64_t);
  std::vector<sock_filter> f;
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));  // 0
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));                    // 1
  // Another architecture's system calls (the compat entry) would dodge every number
  // below; such a process is ended rather than half-confined.
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));                   // 2
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));  // 3
#if defined(__x86_64__)
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 8, 0));  // 4: x32 numbers
#else
  f.push_back(jump(BPF_JMP | BPF_JA, 0, 0, 0));                     // 4: nothing to skip
#endif
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 7, 0));              // 5
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 7, 0));      // 6
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_enter, 6, 0));      // 7
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_register, 5, 0));   // 8
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 2));               // 9
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArg1Low));                       // 10
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 1, 0));                 // 11
  f.push_back(stmt(BPF_RET | BPF_K, kAllow));                                   // 12
  f.push_back(stmt(BPF_RET | BPF_K, kEperm));                                   // 13
  f.push_back(stmt(BPF_RET | BPF_K, kEnosys));                                  // 14
  return f;
}

Status add_path_rule(int ruleset, const std::filesystem::path& path, uint64_t access) {
  UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!target) return fail(with_system_error(path.string(), errno));
  struct landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = target.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return fail(with_system_error(path.string(), errno));
  return {};
}

}  // namespace

ConfinementSupport probe_confinement() {
  ConfinementSupport s;
  uint32_t action = SECCOMP_RET_ERRNO;
  const bool seccomp = ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
  const int seccomp_errno = errno;
  s.seccomp_filter = seccomp;
  long abi = landlock_abi_version();
  if (abi < 1) {
    s.reason = with_system_error("内核未提供 Landlock 文件系统限制", errno);
    return s;
  }
  s.landlock_abi = static_cast<int>(abi);
  if (!seccomp) {
    s.reason = with_system_error("内核未提供 seccomp 系统调用过滤", seccomp_errno);
    return s;
  }
  s.available = true;
  s.reason = degradation_text(s.landlock_abi);
  return s;
}

Result<std::shared_ptr<const Confinement>> Confinement::create(
    const std::vector<std::filesystem::path>& writable_dirs) {
  ConfinementSupport support = probe_confinement();
  if (!support.available) return fail(support.reason);
  std::shared_ptr<Confinement> c(new Confinement());
  c->abi_ = support.landlock_abi;
  RulesetAttr attr;
  attr.handled_access_fs = handled_writes(c->abi_);
  size_t size = sizeof(uint64_t);
  if (c->abi_ >= 6) {
    attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    size = sizeof(RulesetAttr);
  }
  c->ruleset_.reset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!c->ruleset_) return fail(with_system_error("无法创建 Landlock 规则集", errno));
  // Rule fds are O_CLOEXEC; the ruleset fd itself is closed by exec as well.
  ::fcntl(c->ruleset_.get(), F_SETFD, FD_CLOEXEC);
  for (const auto& dir : writable_dirs) QV_TRY(add_path_rule(c->ruleset_.get(), dir, attr.handled_access_fs));
  QV_TRY(add_path_rule(c->ruleset_.get(), "/dev/null", file_writes(c->abi_)));
  c->filter_ = build_filter();
  return std::shared_ptr<const Confinement>(std::move(c));
}

int Confinement::apply_in_child() const noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
  struct sock_fprog prog{static_cast<unsigned short>(filter_.size()),
                         const_cast<sock_filter*>(filter_.data())};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  return 0;
}

}  // namespace qv

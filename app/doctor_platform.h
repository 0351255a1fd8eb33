// What this machine offers the doctor subcommand beyond the stored configuration: the
// command sandbox (Landlock, seccomp, user namespaces) and the credential store (the
// Secret Service on the session bus), each with the fix for what is missing.
#pragma once

#include "common/json.h"

namespace qv {

// {"sandbox": {...}, "credentialStore": {...}}; never fails, sends nothing but the
// Secret Service's own connection check.
Json doctor_platform_report();

}  // namespace qv

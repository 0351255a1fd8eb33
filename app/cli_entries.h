// The command-line entries. Each takes the arguments after its word and returns the
// process exit code; each begins with attach_parent_console.
#pragma once

#include "app/entry.h"

namespace qv {

int run_native_cli(const CliArgs& args);
int run_chat_cli(const CliArgs& args);
int run_mcp_cli(const CliArgs& args);
int run_review_cli(const CliArgs& args);
int run_provider_cli(const CliArgs& args);
int run_usage_cli(const CliArgs& args);
int run_config_cli(const CliArgs& args);
int run_doctor_cli(const CliArgs& args);
int run_index_cli(const CliArgs& args);
int run_search_cli(const CliArgs& args);
int run_checkpoint_request_cli(const CliArgs& args);
int run_checkpoint_cli(const CliArgs& args);
int run_inspect_cli(const CliArgs& args);
int run_refactor_cli(const CliArgs& args);
int run_video_read_cli(const CliArgs& args);
int run_binary_write_cli(const CliArgs& args);

// The desktop start, with the initial workspace root (the current directory or ".").
int run_desktop_start(const std::string& initial_root);

}  // namespace qv

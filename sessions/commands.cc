/*
 * Registers the four session-file commands. Each one wraps a session_files function in a handler
 * that refuses any caller but the desktop, reads the string arguments and turns the function's
 * outcome into a JSON answer: null after an export, the file's text after a read. Both read
 * commands are registered read-only.
 */
#include "sessions/commands.h"

#include "common/command_args.h"
#include "sessions/session_files.h"

namespace qv {

namespace {

// The script runtime's router does not offer these commands; a script caller gets the
// router's own answer for a command it does not serve.
constexpr const char* kNotOffered = "原生运行时尚未接入该命令";

using Export = Status (*)(std::string_view, std::string_view);
using Read = Result<std::string> (*)(std::string_view);

CommandHandler export_handler(Export run) {
  return [run](const Json& args, const CommandContext& ctx) -> Result<Json> {
    // The caller check comes before the argument checks, so a script gets the not-offered answer
    // even when arguments are missing.
    if (ctx.caller != CallerKind::kDesktop) return fail(kNotOffered);
    auto path = require_string_arg(args, "path");
    if (!path) return std::move(path).take_error();
    auto content = require_string_arg(args, "content");
    if (!content) return std::move(content).take_error();
    QV_TRY(run(*path, *content));
    return Json(nullptr);
  };
}

CommandHandler read_handler(Read run) {
  return [run](const Json& args, const CommandContext& ctx) -> Result<Json> {
    if (ctx.caller != CallerKind::kDesktop) return fail(kNotOffered);
    auto path = require_string_arg(args, "path");
    if (!path) return std::move(path).take_error();
    auto text = run(*path);
    if (!text) return std::move(text).take_error();
    return Json(std::move(*text));
  };
}

}  // namespace

void register_session_commands(CommandRegistry& registry) {
  // Each export name gets its own checking function. read_session_file also accepts Markdown
  // paths, because the function behind it hands them on to the Markdown reader.
  registry.add("export_session_markdown", export_handler(export_session_markdown));
  registry.add("export_session_portable", export_handler(export_session_portable));
  registry.add("read_session_markdown", read_handler(read_session_markdown_file), /*read_only=*/true);
  registry.add("read_session_file", read_handler(read_session_file), /*read_only=*/true);
}

}  // namespace qv

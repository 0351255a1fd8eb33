/*
 * Commands live in one name-keyed map that add fills and find, names and call read. call looks the
 * name up and runs its handler, and it turns both an unknown name and a thrown std::exception into
 * a failed Result instead of an exception.
 */
#include "common/command_registry.h"

#include <stdexcept>

namespace qv {

void CommandRegistry::add(CommandSpec spec) {
  // Both checks run before insertion, because call invokes the handler without testing it for
  // emptiness.
  if (spec.name.empty() || !spec.handler) throw std::logic_error("command without name or handler");
  // The name is copied first because spec is moved into the map, and the duplicate message still
  // needs it.
  auto name = spec.name;
  auto [it, inserted] = commands_.emplace(name, std::move(spec));
  if (!inserted) throw std::logic_error("command registered twice: " + name);
}

void CommandRegistry::add(std::string name, CommandHandler handler, bool read_only) {
  add(CommandSpec{std::move(name), std::move(handler), read_only});
}

const CommandSpec* CommandRegistry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  // The map is ordered, so names come out in ascending byte order.
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

Result<Json> CommandRegistry::call(std::string_view name, const Json& args,
                                   const CommandContext& ctx,
                                   std::string_view unknown_message) const {
  const CommandSpec* spec = find(name);
  if (!spec) return fail(std::string(unknown_message));
  try {
    return spec->handler(args, ctx);
  } catch (const std::exception& e) {
    // Only std::exception and its subclasses are caught here; any other thrown type leaves call.
    return fail(e.what());
  }
}

}  // namespace qv

/*
 * Runs the qv-probe driver. Registrar objects built during static initialisation put each area's
 * function into one name-keyed map, wrapped so it answers a compact JSON line. main looks up
 * argv[1], hands that function the remaining arguments and prints its line, or ERR and the
 * message.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "platform/console.h"
#include "tests/probe/probe.h"

namespace qv::probe {

namespace {
// Every area answers its compact JSON line (or the failure).
using LineFn = std::function<Result<std::string>(const Args& args)>;
// A function-local static is built on first use, so registrars in other files can reach the map
// whatever order static initialisation takes.
std::map<std::string, LineFn>& areas() {
  static std::map<std::string, LineFn> map;
  return map;
}
template <class Fn>
LineFn as_line(Fn fn) {
  return [fn = std::move(fn)](const Args& args) -> Result<std::string> {
    auto r = fn(args);
    if (!r) return fail(r.error());
    return to_compact(*r);
  };
}
}  // namespace

AreaRegistrar::AreaRegistrar(const char* area, AreaFn fn) {
  // emplace keeps an existing entry, so a second area of the same name is dropped.
  areas().emplace(area, as_line(std::move(fn)));
}
OrderedAreaRegistrar::OrderedAreaRegistrar(const char* area, OrderedAreaFn fn) {
  areas().emplace(area, as_line(std::move(fn)));
}

std::optional<std::string> take_option(Args& args, const std::string& name) {
  auto it = std::find(args.begin(), args.end(), name);
  // A name given last with no value answers nullopt and stays in args.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  std::string value = *(it + 1);
  args.erase(it, it + 2);
  return value;
}

bool take_flag(Args& args, const std::string& name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

}  // namespace qv::probe

int main(int argc, char** argv) {
  using namespace qv;
  attach_parent_console();
  if (argc < 2) {
    std::string list = "usage: qv-probe <area> [verb] [args]\nareas:";
    for (const auto& [name, _] : probe::areas()) list += " " + name;
    list += "\n";
    write_console(2, list);
    return 2;
  }
  auto it = probe::areas().find(argv[1]);
  if (it == probe::areas().end()) {
    write_console(1, std::string("ERR:unknown probe area ") + argv[1] + "\n");
    return 1;
  }
  probe::Args args(argv + 2, argv + argc);
  Result<std::string> result = fail("");
  // A thrown exception becomes an ERR line with exit 1, just like a failed result.
  try {
    result = it->second(args);
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (!result) {
    write_console(1, "ERR:" + result.error() + "\n");
    return 1;
  }
  write_console(1, *result + "\n");
  return 0;
}

// qv-probe: the test-only driver through which tests and people reach internal
// functions: `qv-probe <area> [verb] [args]`. A probe prints one line of compact JSON on
// success (exit 0) or "ERR:" and the failure message (exit 1).
// Each subsystem adds its areas in a probe.cc of its own with QV_PROBE_AREA.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qv::probe {

using Args = std::vector<std::string>;
using AreaFn = std::function<Result<Json>(const Args& args)>;

struct AreaRegistrar {
  AreaRegistrar(const char* area, AreaFn fn);
};

// For answers whose members keep their declared order (records declared as structures).
using OrderedAreaFn = std::function<Result<OrderedJson>(const Args& args)>;
struct OrderedAreaRegistrar {
  OrderedAreaRegistrar(const char* area, OrderedAreaFn fn);
};

// Reads the value of "--name VALUE" from args (and removes both), or nullopt.
std::optional<std::string> take_option(Args& args, const std::string& name);
// Removes a bare flag and answers whether it was present.
bool take_flag(Args& args, const std::string& name);

}  // namespace qv::probe

#define QV_PROBE_CONCAT2(a, b) a##b
#define QV_PROBE_CONCAT(a, b) QV_PROBE_CONCAT2(a, b)
#define QV_PROBE_AREA(area, fn) \
  static ::qv::probe::AreaRegistrar QV_PROBE_CONCAT(qv_probe_area_, __LINE__)(area, fn)
#define QV_PROBE_ORDERED_AREA(area, fn) \
  static ::qv::probe::OrderedAreaRegistrar QV_PROBE_CONCAT(qv_probe_area_, __LINE__)(area, fn)

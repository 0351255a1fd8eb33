/*
 * Registers a "data-dir" probe that reports the resolved data folder or its error.
 */
#include "platform/data_dir.h"
#include "tests/probe/probe.h"

namespace {

using qv::Json;
using qv::Result;

QV_PROBE_AREA("data-dir", [](const qv::probe::Args&) -> Result<Json> {
  auto dir = qv::cli_data_dir();
  if (!dir) return qv::fail(dir.error());
  return Json(dir->string());
});

}  // namespace

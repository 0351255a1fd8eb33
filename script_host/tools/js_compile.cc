// Build-time tool: compiles the agent bundle to the embedded engine's bytecode, so runs
// skip parsing it. Usage: qv-jscompile INPUT.js OUTPUT.bin
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "script_host/engine.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv-jscompile INPUT.js OUTPUT.bin\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qv-jscompile: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bytecode = qv::script::compile_script(src);
  if (!bytecode) {
    std::fprintf(stderr, "qv-jscompile: %s: %s\n", argv[1], bytecode.error().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytecode->data(), static_cast<std::streamsize>(bytecode->size()));
  return out ? 0 : 1;
}

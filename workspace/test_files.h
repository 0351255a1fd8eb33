// Test helper of the workspace tests: writes a file, creating its folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::testing {

inline void put_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace qv::testing

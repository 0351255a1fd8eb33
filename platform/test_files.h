// Test helpers: whole-file writes (creating the folders on the way) and reads.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::testing {

inline void write_test_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_test_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qv::testing

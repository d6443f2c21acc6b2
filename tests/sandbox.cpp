/*
 * Gives the tests access to system paths inside the sandbox root, mapping each path through
 * platform::map_path before reading, writing, unlinking or checking it. The journal and script
 * helpers use fixed files under the root's .platform directory. The journal is read line by line
 * and cleared by unlinking it. Each script call replaces the previous script, writing one row per
 * line.
 */
#include "sandbox.h"

#include "platform/platform.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sandbox {

std::string read(const std::string& system_path) {
  std::ifstream in(platform::map_path(system_path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const std::string& system_path, const std::string& contents) {
  std::ofstream(platform::map_path(system_path), std::ios::binary) << contents;
}

// The result of unlink is ignored, so removing a missing path does nothing.
void remove(const std::string& system_path) { ::unlink(platform::map_path(system_path).c_str()); }

bool exists(const std::string& system_path) {
  return ::access(platform::map_path(system_path).c_str(), F_OK) == 0;
}

std::vector<std::string> journal() {
  std::ifstream in(platform::sandbox_root() + "/.platform/commands.journal");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void clear_journal() { ::unlink((platform::sandbox_root() + "/.platform/commands.journal").c_str()); }

void script(const std::vector<std::string>& rows) {
  std::ofstream out(platform::sandbox_root() + "/.platform/commands.script");
  for (const auto& row : rows) out << row << '\n';
}

}  // namespace sandbox

// The unit tests run over the host platform in a temporary sandbox root.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

// Contents of a system path ("/enc/enc.ini") under the sandbox; "" when missing.
std::string read(const std::string& system_path);
void write(const std::string& system_path, const std::string& contents);
void remove(const std::string& system_path);
bool exists(const std::string& system_path);

// The command runner's journal, one entry per command, and its reset.
std::vector<std::string> journal();
void clear_journal();

// Scripted command results: "<status>\t<prefix>\t<output>" rows (see command_script.h).
void script(const std::vector<std::string>& rows);

}  // namespace sandbox

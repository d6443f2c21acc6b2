/*
 * Writes the host command journal and looks up scripted results. journal_command appends one line
 * per command with line feeds escaped, and find_script_row scans the script from the top for the
 * first row whose prefix starts the command. scripted_result turns that row's status field into a
 * number, giving 0 when no row matches.
 */
#include "platform/host/command_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A trailing lone backslash is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
  }
  return out;
}

}  // namespace

void journal_command(const std::string& journal_path, const std::string& line) {
  std::string entry;
  for (char c : line) entry += c == '\n' ? std::string("\\n") : std::string(1, c);
  entry += '\n';
  // Opened per entry with O_APPEND, so every line lands at the end; the file is created with mode
  // 0600 and errors drop the entry.
  int fd = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = ::write(fd, entry.data(), entry.size());
  (void)written;
  ::close(fd);
}

bool find_script_row(const std::string& script_path, const std::string& line, std::string& status_field,
                     std::string& output) {
  output.clear();
  std::ifstream script(script_path);
  std::string row;
  while (std::getline(script, row)) {
    if (row.empty() || row[0] == '#') continue;
    size_t tab1 = row.find('\t');
    size_t tab2 = tab1 == std::string::npos ? tab1 : row.find('\t', tab1 + 1);
    // Rows without two tabs are skipped.
    if (tab2 == std::string::npos) continue;
    std::string prefix = row.substr(tab1 + 1, tab2 - tab1 - 1);
    // An empty prefix matches every command.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    status_field = row.substr(0, tab1);
    output = unescape(row.substr(tab2 + 1));
    return true;
  }
  return false;
}

int scripted_result(const std::string& script_path, const std::string& line, std::string& output) {
  std::string status;
  if (!find_script_row(script_path, line, status, output)) return 0;
  // atoi turns a non-numeric field such as "exec" into 0, the same as no match.
  return std::atoi(status.c_str());
}

}  // namespace platform

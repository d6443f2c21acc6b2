// The host command runner's journal and its table of scripted results.
//
// Journal: one line per command, as given (a line feed inside a command is
// written as the two characters \n).
// Script: lines "<exit status><TAB><command prefix><TAB><output>", '#' starts a
// comment; the first line whose prefix starts the command decides; the output
// may hold \n, \t and \\ escapes. No match: exit status 0, no output.
// A status field "exec" asks the argv runner to run the program for real.
#pragma once

#include <string>

namespace platform {

void journal_command(const std::string& journal_path, const std::string& line);
// The first row whose prefix starts the line: its status field and unescaped output.
bool find_script_row(const std::string& script_path, const std::string& line, std::string& status_field,
                     std::string& output);
int scripted_result(const std::string& script_path, const std::string& line, std::string& output);

}  // namespace platform

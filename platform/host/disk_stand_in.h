// The PC's stand-in for removable disks, the record button and its indicator
// (see platform/storage.h for what a test sees).
#pragma once

#include <sstream>
#include <string>

namespace platform {
namespace disk_stand_in {

// A system path below a mounted target, as the node's folder holds it; false
// for every other path.
bool resolve(const std::string& system_path, std::string& mapped);

// Applies a command line the script let succeed (remounts, the NTFS program);
// may turn the status into the failure the real program would report.
void observe_command(const std::string& line, int& status);

// The control socket's commands of this stand-in; false when `command` is none
// of them:
//   uevent <action> <devpath> [VAR=value ...]   uevent_overflow
//   record_button 0|1 ("ok")   record_button ("ok <level> <reads since set>")
//   record_indicator ("ok on" or "ok off")
bool control_command(const std::string& command, std::istringstream& args, std::string& answer);

}  // namespace disk_stand_in
}  // namespace platform

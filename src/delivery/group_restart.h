// Rebuilds one channel group inside a running pass (input format or output
// settings changed) while the other groups keep delivering.
#pragma once

// Runs on the "getstream" thread, with pipeline_mutex() held by the pump.
void RestartGroup(int group);

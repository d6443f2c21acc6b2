// One pass of the restart loop: read the settings afresh, bring the media
// pipeline of the eight groups up, drain frames until a full restart is
// requested, and tear everything down in reverse.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while the video encoder of a stream index (group x 2 + stream) runs in the
// current pass; the group restart keeps its group's two entries up to date.
extern std::atomic<uint32_t> stream_started[16];

void run_pipeline_pass();
// The media halves of a pass, also used by tests.
void bring_up_media();
void tear_down_media();

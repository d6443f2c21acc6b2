// One pass of the restart loop: read the settings afresh, bring the media
// pipeline of the eight groups up, drain frames until a full restart is
// requested, and tear everything down in reverse.
#pragma once

void run_pipeline_pass();
// The media halves of a pass, also used by tests.
void bring_up_media();
void tear_down_media();

// The eight group indicator outputs (lit while a group's input delivers frames)
// and the audio indicator, which is only reported.
#pragma once

// Drives output 0..7: on lights it, off writes its mask; other indexes do nothing.
void write_indicator(int index, int on);
// Stores the state of indicator 0..8 and drives the output only when it changed.
void update_indicator(int index, int on);
// Stored state of indicator 0..8 (0 for any other index).
int get_indicator(int index);
// The audio indicator (word 8).
void set_indicator8(int on);
int get_indicator8();

// Input-format reports that arrive as text over a serial line, one byte at a
// time from the serial-port service, each report ended by "#":
//   "3,1280*720P60,"  channel, width "*" height, scan letter (P, I or B), rate.
// The settings change in memory only; nothing is saved.
#pragma once

#include <cstdint>

class circular_buffer;

// Collects a byte; "#" parses what was collected.
void on_input_report_byte(uint8_t byte);
// Takes every byte out of the buffer and applies a well-formed report.
void parse_input_report(circular_buffer& buffer);
// Scan 0 progressive, 1 interlaced, 2 progressive at half the height. Changes
// the group's capture settings when they differ; requests no restart.
void update_input_format(int group, uint32_t width, uint32_t height, uint32_t rate, uint32_t scan);

// The single-input form (group 0): ",1920*1080P60," ended by "#". A change
// requests a full restart; a zero value means no signal.
void on_format_report_byte(uint8_t byte);
void parse_format_report(circular_buffer& buffer);
void apply_format_report(uint32_t width, uint32_t height, uint32_t rate);

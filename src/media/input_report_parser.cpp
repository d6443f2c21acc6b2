/*
 * Turns the serial input reports into capture settings. Each report kind has its own ring buffer,
 * created on first use, and bytes build up there until "#". The parser then drains the whole
 * buffer into a string, finds the second comma-separated field, and splits it into width, height,
 * scan letter and rate. The result is written into the shared config under config_mutex, followed
 * by normalize_config. The multi-channel form only updates settings, while the group-0 form also
 * tracks whether a signal is present and calls RestartStreams when the format changes.
 */
#include "media/input_report_parser.h"

#include "core/circular_buffer.h"
#include "core/config.h"
#include "media/stream_pump.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr uint32_t report_audio_rate = 48000;
constexpr uint32_t largest_value = 100000;  // bigger numbers are noise on the line

circular_buffer& ring(std::unique_ptr<circular_buffer>& slot) {
  // The buffer is created on the first byte, so none exists before a report starts arriving.
  if (!slot) slot = std::make_unique<circular_buffer>();
  return *slot;
}

// Everything collected so far, leaving the buffer empty.
std::string take_all(circular_buffer& buffer) {
  std::lock_guard<std::recursive_mutex> hold(buffer.mutex());
  std::string text(buffer.used(), '\0');
  // A failed read yields an empty string, which both parsers reject. The buffer is cleared either
  // way.
  if (!text.empty() && buffer.read(&text[0], text.size()) != 0) text.clear();
  buffer.clear();
  return text;
}

void collect(std::unique_ptr<circular_buffer>& slot, uint8_t byte, void (*parse)(circular_buffer&)) {
  circular_buffer& buffer = ring(slot);
  if (byte == '#') {
    // The "#" itself is not stored; the report is everything collected before it.
    parse(buffer);
    return;
  }
  buffer.write(&byte, 1);  // a full buffer drops the byte; the next "#" empties it
}

// Leading decimal digits of text[begin, end); 0 without any, or when too large.
uint32_t number_at(const std::string& text, size_t begin, size_t end) {
  uint32_t value = 0;
  // Reading stops at the first non-digit, so reading "720P60" from its start gives 720. The limit
  // checked after each digit also keeps value well inside 32 bits.
  for (size_t i = begin; i < end && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    if (value > largest_value) return 0;
  }
  return value;
}

// The field between the first and second comma.
bool second_field(const std::string& text, size_t& begin, size_t& end) {
  // Example: "3,1280*720P60," gives begin 2 and end 13, which is the field "1280*720P60".
  size_t first = text.find(',');
  if (first == std::string::npos) return false;
  end = text.find(',', first + 1);
  begin = first + 1;
  return end != std::string::npos;
}

struct picture_field {
  uint32_t width = 0, height = 0, rate = 0;
  size_t letter = 0;
  char letter_found = 0;
};

// width "*" height letter rate, the letter being the first of `letters` found after "*".
bool split_picture(const std::string& text, size_t begin, size_t end, const char* letters, picture_field& out) {
  size_t star = text.find('*', begin);
  if (star == std::string::npos || star >= end) return false;
  // Letters are tried in the order given, not by position: with "PIB", a P anywhere in the field
  // wins over an earlier I.
  for (const char* letter = letters; *letter && !out.letter_found; ++letter) {
    size_t at = text.find(*letter, star + 1);
    if (at != std::string::npos && at < end) {
      out.letter = at;
      out.letter_found = *letter;
    }
  }
  if (!out.letter_found) return false;
  // The width is read from begin, so leading non-digits give 0, which parse_input_report rejects.
  out.width = number_at(text, begin, star);
  out.height = number_at(text, star + 1, out.letter);
  out.rate = number_at(text, out.letter + 1, end);
  return true;
}

std::unique_ptr<circular_buffer> g_input_report;
std::unique_ptr<circular_buffer> g_format_report;

}  // namespace

void on_input_report_byte(uint8_t byte) { collect(g_input_report, byte, parse_input_report); }

void parse_input_report(circular_buffer& buffer) {
  const std::string text = take_all(buffer);
  if (text.size() <= 4) return;
  size_t first = text.find(',');
  if (first == std::string::npos || first == 0) return;
  // The channel is the single character just before the first comma, so "13," reads as channel 3.
  const char channel = text[first - 1];
  if (channel < '0' || channel > '7') return;
  size_t begin, end;
  picture_field field;
  if (!second_field(text, begin, end) || !split_picture(text, begin, end, "PIB", field)) return;
  if (field.width == 0 || field.height == 0 || field.rate == 0) return;
  const uint32_t scan = field.letter_found == 'P' ? 0 : field.letter_found == 'I' ? 1 : 2;
  update_input_format(channel - '0', field.width, field.height, field.rate, scan);
}

void update_input_format(int group, uint32_t width, uint32_t height, uint32_t rate, uint32_t scan) {
  if (group < 0 || group > 7) return;
  // Example: "1920*1080B60" is stored as 1920x540 progressive at 60.
  if (scan == 2) {
    height /= 2;
    scan = 0;
  }
  printf("%d,%d*%d%s%d\n", group, static_cast<int>(width), static_cast<int>(height), scan == 0 ? "P" : "I",
         static_cast<int>(rate));
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  group_config& grp = config.group[group];
  // Nothing changes when the report matches the stored settings, and a zero width or height counts
  // as a match for that dimension.
  if ((height == grp.vi_cap_height || height == 0) && rate == grp.vi_cap_framerate &&
      (width == grp.vi_cap_width || width == 0) && scan == grp.vi_cap_interlaced)
    return;
  // Any change also resets the group's audio sample rate.
  grp.ai_samplerate = report_audio_rate;
  grp.vi_cap_interlaced = scan;
  grp.vi_cap_framerate = rate;
  grp.vi_cap_width = width;
  grp.vi_cap_height = height;
  normalize_config();
}

void on_format_report_byte(uint8_t byte) { collect(g_format_report, byte, parse_format_report); }

void parse_format_report(circular_buffer& buffer) {
  const std::string text = take_all(buffer);
  size_t begin, end;
  picture_field field;
  if (!second_field(text, begin, end) || !split_picture(text, begin, end, "PI", field)) return;
  apply_format_report(field.width, field.height, field.rate);
}

void apply_format_report(uint32_t width, uint32_t height, uint32_t rate) {
  printf("%d*%d@%d\n", static_cast<int>(width), static_cast<int>(height), static_cast<int>(rate));
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  group_config& grp = config.group[0];
  // A zero in any value marks the signal as lost but keeps the last capture settings.
  if (width == 0 || height == 0 || rate == 0) {
    grp.signal_present = 0;
    return;
  }
  grp.signal_present = 1;
  if (height > 1200) height = 1200;
  if (width == grp.vi_cap_width && height == grp.vi_cap_height && rate == grp.vi_cap_framerate) return;
  puts("retart streams");
  grp.vi_cap_width = width;
  grp.vi_cap_height = height;
  grp.vi_cap_framerate = rate;
  grp.ai_samplerate = report_audio_rate;
  grp.vi_cap_interlaced = 0;
  normalize_config();
  // The restart is requested while config_mutex is still held.
  RestartStreams();
}

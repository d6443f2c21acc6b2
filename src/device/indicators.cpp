#include "device/indicators.h"

#include "device/memmap.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

constexpr int output_count = 8;
constexpr int audio_indicator = 8;

// Each register address selects the one GPIO bit it writes; outputs are active low.
struct indicator_output {
  uint32_t address;
  uint32_t off_mask;
};

constexpr indicator_output outputs[output_count] = {
    {0x12290004, 0x01}, {0x12290008, 0x02}, {0x12290010, 0x04}, {0x12290020, 0x08},
    {0x12290040, 0x10}, {0x12220200, 0x80}, {0x12240010, 0x04}, {0x12240020, 0x08},
};

// Read by the web handlers while the supervision thread switches them.
std::atomic<uint32_t> states[output_count + 1] = {};

// Mapped on first use, once; a failed mapping leaves the output alone for good.
struct mapped_register {
  std::once_flag once;
  volatile uint32_t* reg = nullptr;
};

mapped_register registers[output_count];

// Keeps a stored state and its output in step when two threads switch one indicator.
std::mutex update_lock;

volatile uint32_t* register_of(int index) {
  mapped_register& slot = registers[index];
  std::call_once(slot.once, [&slot, index] {
    slot.reg = static_cast<volatile uint32_t*>(memmap(outputs[index].address, 4));
  });
  return slot.reg;
}

}  // namespace

void write_indicator(int index, int on) {
  if (index < 0 || index >= output_count) return;
  volatile uint32_t* reg = register_of(index);
  if (reg) *reg = on ? 0 : outputs[index].off_mask;
}

void update_indicator(int index, int on) {
  if (index < 0 || index > audio_indicator) return;
  auto value = static_cast<uint32_t>(on);
  std::lock_guard<std::mutex> hold(update_lock);
  if (states[index].exchange(value) != value) write_indicator(index, on);
}

int get_indicator(int index) {
  if (index < 0 || index > audio_indicator) return 0;
  return static_cast<int>(states[index].load());
}

void set_indicator8(int on) { states[audio_indicator].store(static_cast<uint32_t>(on)); }

int get_indicator8() { return static_cast<int>(states[audio_indicator].load()); }

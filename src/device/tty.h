// Serial ports: stty-style line settings given as text, one reader thread per
// open port handing every received byte to the port's consumer, bounded writes,
// the serial-command learning state of the web pages, and the serial-to-network
// bridge program.
#pragma once

#include <cstdint>
#include <string>

// Consumers of received bytes.
constexpr int tty_kind_modem = 0;   // the modem's line assembler
constexpr int tty_kind_user = 1;    // the user byte callback
constexpr int tty_kind_report = 2;  // the input-format report reader

constexpr int tty_slot_count = 3;

// Applies a settings text ("115200 raw", "9600 -parenb cs8") to a terminal;
// unknown words are skipped. 0, or -1 when the attributes cannot be read or set.
int set_tty_options(int fd, const std::string& text);
// True when the text names a line speed of the option table ("9600").
bool is_tty_speed(uint32_t speed);

// Opens a port into a slot ("open %s failed" and the slot closed when it cannot),
// applies "115200 raw" and starts the slot's reader thread. 0 or -1.
int tty_open(int slot, const std::string& path, int kind);
// Slot 0, "/dev/ttyUSB0", the modem's line assembler.
int tty_open_modem();
// Slot 1, "/dev/ttyAMA2", the user byte callback (tty_default_callback).
int tty_open_aux();
// Slot 1, "/dev/ttyAMA3", the input-format report reader.
int tty_open_mcu();
// Ends the slot's reader thread and closes its port.
void tty_close(int slot);
void tty_close_all();
bool tty_is_open(int slot);

void tty_dispatch_byte(int kind, uint8_t byte);
using tty_byte_callback = void (*)(uint8_t byte);
void set_tty_user_callback(tty_byte_callback callback);
void tty_default_callback(uint8_t byte);

// Writes to an open slot (0 to 2), waiting at most 500 ms for the port to take
// the bytes; the bytes written, 0 for a closed slot or a port that does not drain.
int tty_write(int slot, const uint8_t* bytes, int length);
int tty_write_modem(const uint8_t* bytes, int length);
int tty_write_aux(const uint8_t* bytes, int length);
// 0x10, 0x20, 0x30 to slot 1, one at a time.
void tty_send_probe();

// The web pages' serial-command request: kind 1 starts learning an index, kind 2
// asks its state (-1 for another index); an index of 20 or more gives -1.
int32_t tty_command(int kind, int index);

// Start-up and settings-change hooks; nothing to do on this board.
void tty_init();
void tty_apply_settings();

// Starts "./remserial -p <remserial_tcp_port> -s "<remserial_baudrate> raw"
// /dev/ttyAMA1" in the background. -1 with a message, and nothing started, when
// the speed is not in the option table or the port is outside 1..65535.
int start_remserial();

/*
 * Host side of the simulated microcontroller: what the host program, the simulated world and
 * tests use to power the chip up, keep its state in a folder, bind its serial ports and watch
 * its flash. Firmware code never includes this.
 *
 * State folder files:
 *   "flash.bin"  the 1 MB flash image (memory-mapped: every program and erase is in the file
 *                at once, so it survives the process being killed);
 *   "uid.bin"    the 12-byte unique id, made from a fixed seed the first time;
 *   "reset.bin"  the reset flags and backup registers, written by a reset and consumed by the
 *                next init; without it the next init is a power-on.
 */
#pragma once

#include <stdint.h>
#include <string>

#include "platform/mcu/SerialPort.h"
#include "platform/mcu/chip.h"

namespace mcu {
namespace sim {

class SerialDevice;

// Stop codes of zk::host::run when the chip ends the run.
constexpr int STOP_RESET = 200;      // software or watchdog reset: the host program starts again
constexpr int STOP_POWER_CUT = 201;  // the flash power cut fired

// Powers the chip up with its state in dir (created when missing; empty keeps it in memory
// and starts erased every time). Every peripheral comes up in its reset state and every
// serial port unbound. Call between kernel runs. False with a one-line error otherwise.
bool init(const std::string &state_dir, std::string &error);
// Removes the chip's files from dir.
bool wipe(const std::string &state_dir, std::string &error);

// Called, in the context of the reset, after the state is saved. Without a hook a reset ends
// the kernel run with STOP_RESET. A hook that returns leaves the ending of the run to itself.
using ResetHook = void (*)(uint32_t reset_flags);
void set_reset_hook(ResetHook hook);

// Replaces the unique id (kept in the state folder).
void set_unique_id(const uint8_t id[chip::UNIQUE_ID_BYTES]);

/*
 * Serial ports. A URL binds a port to the host:
 *   none            nothing attached (what the port sends is lost at the line rate)
 *   stdio           standard input and output
 *   tcp:PORT        listens on 127.0.0.1:PORT; one client at a time, a new client replaces
 *                   the current one (a ground station that reconnects after a crash wins)
 *   tcp:HOST:PORT   connects to HOST:PORT, retrying every second of kernel time
 *   udp:PORT        receives on 127.0.0.1:PORT and answers the last sender
 *   udp:HOST:PORT   sends to HOST:PORT and receives the answers
 * HOST is a numeric IPv4 or IPv6 address ([::1] or ::1) or "localhost". Bytes move at the
 * line rate in kernel time; a peer that reads slowly holds the transmitter back, never loses
 * bytes; bytes from the peer are read only as fast as the line carries them.
 */
// Binds a port; false with a one-line error (bad URL, address in use). Listening sockets
// are opened at once, so a peer may connect before the firmware starts the port.
bool bind_serial(SerialId id, const std::string &url, std::string &error);
// Binds a port to a simulated device instead (null unbinds). The device must outlive it.
void attach_serial_device(SerialId id, SerialDevice *device);
// The far end is attached and, for USB, has configured the device.
bool serial_connected(SerialId id);
// Line coding the USB host sets when it connects (115200 until changed).
void set_usb_line_coding(uint32_t baud);

/*
 * Flash model. Modelled durations: sector erase 250 ms (16 KB), 550 ms (64 KB), 1 s (128 KB);
 * word or half-word program 16 µs.
 */
constexpr uint32_t FLASH_ERASE_US_16K = 250000;
constexpr uint32_t FLASH_ERASE_US_64K = 550000;
constexpr uint32_t FLASH_ERASE_US_128K = 1000000;
constexpr uint32_t FLASH_PROGRAM_US = 16;

// Programs that tried to set a bit, since init.
uint32_t flash_fault_count();
// Program and erase operations carried out, since init.
uint32_t flash_operation_count();
// Power dies at a chosen flash operation: after `operations` more program or erase
// operations, the next one is cut. It takes effect when last_completes, else not at all;
// then the chip is dead (every later operation returns HALTED, nothing is saved for a
// reset), and the run ends with STOP_POWER_CUT.
void set_flash_power_cut(uint32_t operations, bool last_completes);
void clear_flash_power_cut();

} // namespace sim
} // namespace mcu

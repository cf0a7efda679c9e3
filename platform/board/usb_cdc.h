/*
 * The USB CDC device's side of enumeration: its descriptors, the strings built from the board
 * name and the chip's unique id, and the control requests the serial function answers itself.
 * The chip's USB driver calls these; the byte streams themselves go through mcu::UsbSerial.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ChibiOS {
namespace usb_cdc {

// Board settings.
constexpr uint16_t VENDOR_ID = 0x1209;
constexpr uint16_t PRODUCT_ID = 0x0001;
constexpr const char *MANUFACTURER = "Mereth";
constexpr const char *PRODUCT = "QeltorF405";
constexpr const char *BOARD_NAME = "Mereth-QeltorF405";
constexpr const char *SERIAL_STRING = "%SERIAL%";

constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_STRING = 3;
constexpr uint8_t NUM_STRINGS = 4; // language, manufacturer, product, serial

// A substituted text is kept only when it stays below this many characters.
constexpr size_t STRING_MAX_CHARS = 100;

constexpr size_t LINE_CODING_BYTES = 7;

struct Descriptor {
    const uint8_t *data;
    uint16_t size;
};

// Replaces "%BOARD%" and "%SERIAL%" (24 upper-case hex digits of the unique id). When the
// result would reach STRING_MAX_CHARS the text stays as given. out holds STRING_MAX_CHARS.
void string_substitute(const char *str, char out[STRING_MAX_CHARS]);

// Builds the string descriptors; once, before the device starts.
void setup_usb_strings();

// The descriptor the host asked for; {nullptr, 0} when there is none.
Descriptor get_descriptor(uint8_t type, uint8_t index);

struct SetupPacket {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;

    // From the 8 bytes of a setup stage, little-endian.
    static SetupPacket from_bytes(const uint8_t raw[8]);
};

// What the driver is to do in the data stage of a request handled here.
struct DataStage {
    uint8_t *buf;    // null for none
    size_t len;      // at most what buf holds, whatever the host asked for
    bool to_host;
};

// True when the request is answered here (with stage set), false when it is the CDC
// function driver's.
bool requests_hook(const SetupPacket &setup, DataStage &stage);

// Host data of a host-to-device stage: copies at most stage.len bytes; returns the count.
size_t data_stage_receive(const DataStage &stage, const uint8_t *data, size_t n);

// The baud rate of the line coding the host set last.
uint32_t line_coding_baud();

} // namespace usb_cdc
} // namespace ChibiOS

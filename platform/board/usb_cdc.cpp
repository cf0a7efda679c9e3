/*
 * Answers the host's enumeration and serial control requests from static tables and buffers.
 * setup_usb_strings expands the board texts and encodes them as string descriptors, which
 * get_descriptor then hands out by pointer. For control traffic, the raw setup bytes are decoded
 * into a SetupPacket, requests_hook decides whether to answer and describes the data stage, and
 * data_stage_receive stores what the host sends. That stage points straight at the one line coding
 * record, from which line_coding_baud reads the rate.
 */
#include "platform/board/usb_cdc.h"

#include <string.h>

#include "platform/mcu/chip.h"

namespace ChibiOS {
namespace usb_cdc {

namespace {

// Descriptors are little-endian: 0x1209 goes out as 0x09, then 0x12.
constexpr uint8_t lo(uint16_t v) { return uint8_t(v & 0xFF); }
constexpr uint8_t hi(uint16_t v) { return uint8_t(v >> 8); }

// The three string numbers must match the order of the texts in setup_usb_strings, as
// get_descriptor finds a string by its number.
const uint8_t device_descriptor[18] = {
    18, DESCRIPTOR_DEVICE,
    0x00, 0x02,                 // USB 2.0
    0x02, 0x00, 0x00,           // communications device class
    64,                         // control endpoint packet size
    lo(VENDOR_ID), hi(VENDOR_ID),
    lo(PRODUCT_ID), hi(PRODUCT_ID),
    0x00, 0x02,                 // device release 2.00
    1, 2, 3,                    // manufacturer, product, serial strings
    1,                          // configurations
};

// One CDC interface pair: notifications on endpoint 2, data on endpoint 1.
const uint8_t configuration_descriptor[67] = {
    9, DESCRIPTOR_CONFIGURATION, 67, 0, 2, 1, 0, 0xC0, 50,
    // communication interface
    9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0,
    5, 0x24, 0x00, 0x10, 0x01,  // header, CDC 1.10
    5, 0x24, 0x01, 0x00, 0x01,  // call management: data on interface 1
    4, 0x24, 0x02, 0x02,        // abstract control: line coding and line state
    5, 0x24, 0x06, 0x00, 0x01,  // union: interface 0 controls interface 1
    7, 5, 0x82, 0x03, 8, 0, 0xFF,
    // data interface
    9, 4, 1, 0, 2, 0x0A, 0x00, 0x00, 0,
    7, 5, 0x01, 0x02, 64, 0, 0,
    7, 5, 0x81, 0x02, 64, 0, 0,
};

const uint8_t language_descriptor[4] = {4, DESCRIPTOR_STRING, 0x09, 0x04};

// The longest text has 99 characters and needs 2 x (99 + 1) = 200 bytes, which also fits the
// one-byte length field.
constexpr size_t STRING_DESCRIPTOR_BYTES = 2 * STRING_MAX_CHARS;
// Slot i serves string index i + 1, since index 0 is the language table. The slots are all zero,
// and so have size 0, until setup_usb_strings has run.
uint8_t string_descriptors[NUM_STRINGS - 1][STRING_DESCRIPTOR_BYTES];

// 115200 baud, one stop bit, no parity, 8 data bits until the host sets its own.
uint8_t line_coding[LINE_CODING_BYTES] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};

// Appends src at out[len]; false when the text would reach the limit.
bool append(char *out, size_t &len, const char *src)
{
    const size_t n = strlen(src);
    // Keeps room for the terminator: with len 98 one more character fits, with len 99 it is
    // refused. A refusal leaves out and len unchanged.
    if (len + n >= STRING_MAX_CHARS) {
        return false;
    }
    memcpy(out + len, src, n);
    len += n;
    out[len] = '\0';
    return true;
}

void unique_id_hex(char out[2 * mcu::chip::UNIQUE_ID_BYTES + 1])
{
    static const char digits[] = "0123456789ABCDEF";
    uint8_t id[mcu::chip::UNIQUE_ID_BYTES];
    mcu::chip::unique_id(id);
    for (size_t i = 0; i < mcu::chip::UNIQUE_ID_BYTES; i++) {
        // High nibble first, so the byte 0xA5 becomes "A5".
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 0xF];
    }
    out[2 * mcu::chip::UNIQUE_ID_BYTES] = '\0';
}

// A USB string descriptor: UTF-16LE of the text, length 2 x (characters + 1).
void make_string_descriptor(const char *text, uint8_t *desc)
{
    const size_t n = strlen(text);
    // "AB" becomes 6, 3, 'A', 0, 'B', 0. There is no terminator, as the host goes by the length
    // byte. That byte is right only for texts below STRING_MAX_CHARS, which string_substitute
    // ensures.
    desc[0] = uint8_t(2 * (n + 1));
    desc[1] = DESCRIPTOR_STRING;
    for (size_t i = 0; i < n; i++) {
        desc[2 + 2 * i] = uint8_t(text[i]);
        desc[3 + 2 * i] = 0;
    }
}

} // namespace

void string_substitute(const char *str, char out[STRING_MAX_CHARS])
{
    static const char board_tag[] = "%BOARD%";
    static const char serial_tag[] = "%SERIAL%";
    char serial[2 * mcu::chip::UNIQUE_ID_BYTES + 1];
    unique_id_hex(serial);

    size_t len = 0;
    out[0] = '\0';
    bool fits = true;
    const char *p = str;
    // One pass from left to right: inserted text is not searched for tags again, and a '%' that
    // starts neither tag is copied like other characters.
    while (*p != '\0' && fits) {
        if (strncmp(p, board_tag, sizeof(board_tag) - 1) == 0) {
            fits = append(out, len, BOARD_NAME);
            p += sizeof(board_tag) - 1;
        } else if (strncmp(p, serial_tag, sizeof(serial_tag) - 1) == 0) {
            fits = append(out, len, serial);
            p += sizeof(serial_tag) - 1;
        } else {
            const char c[2] = {*p, '\0'};
            fits = append(out, len, c);
            p++;
        }
    }
    // A partly substituted text is never returned; the tags then stay visible in the result.
    if (!fits) {
        // Too long substituted: the text as it was, cut to what a descriptor holds.
        strncpy(out, str, STRING_MAX_CHARS - 1);
        out[STRING_MAX_CHARS - 1] = '\0';
    }
}

void setup_usb_strings()
{
    const char *texts[NUM_STRINGS - 1] = {MANUFACTURER, PRODUCT, SERIAL_STRING};
    char buf[STRING_MAX_CHARS];
    // buf is reused for each text, so it has to be encoded before the next round overwrites it.
    for (uint8_t i = 0; i < NUM_STRINGS - 1; i++) {
        string_substitute(texts[i], buf);
        make_string_descriptor(buf, string_descriptors[i]);
    }
}

Descriptor get_descriptor(uint8_t type, uint8_t index)
{
    // The index matters for strings only. The returned data has static lifetime, so it stays valid
    // after the call.
    switch (type) {
    case DESCRIPTOR_DEVICE:
        return {device_descriptor, sizeof(device_descriptor)};
    case DESCRIPTOR_CONFIGURATION:
        return {configuration_descriptor, sizeof(configuration_descriptor)};
    case DESCRIPTOR_STRING:
        if (index == 0) {
            return {language_descriptor, sizeof(language_descriptor)};
        }
        if (index < NUM_STRINGS) {
            const uint8_t *d = string_descriptors[index - 1];
            // The descriptor's first byte is its own length, which saves a separate size table.
            return {d, d[0]};
        }
        break;
    default:
        break;
    }
    return {nullptr, 0};
}

SetupPacket SetupPacket::from_bytes(const uint8_t raw[8])
{
    SetupPacket s;
    s.request_type = raw[0];
    s.request = raw[1];
    // Assembled by shifts, so the processor's byte order plays no part: 0x34, 0x12 gives 0x1234.
    s.value = uint16_t(raw[2] | (raw[3] << 8));
    s.index = uint16_t(raw[4] | (raw[5] << 8));
    s.length = uint16_t(raw[6] | (raw[7] << 8));
    return s;
}

bool requests_hook(const SetupPacket &setup, DataStage &stage)
{
    constexpr uint8_t TYPE_MASK = 0x60, TYPE_STANDARD = 0x00, TYPE_CLASS = 0x20;
    constexpr uint8_t RECIPIENT_MASK = 0x1F, RECIPIENT_INTERFACE = 0x01;
    constexpr uint8_t SET_INTERFACE = 0x0B;
    constexpr uint8_t SET_LINE_CODING = 0x20, GET_LINE_CODING = 0x21, SET_CONTROL_LINE_STATE = 0x22;

    // Cleared first, so a refused request or one without data leaves a null buffer, which
    // data_stage_receive ignores.
    stage = {nullptr, 0, false};
    const uint8_t type = setup.request_type & TYPE_MASK;
    if (type == TYPE_STANDARD) {
        return (setup.request_type & RECIPIENT_MASK) == RECIPIENT_INTERFACE && setup.request == SET_INTERFACE;
    }
    if (type != TYPE_CLASS) {
        return false;
    }
    // The record is 7 bytes whatever length the host names.
    const size_t len = setup.length < LINE_CODING_BYTES ? setup.length : LINE_CODING_BYTES;
    switch (setup.request) {
    case SET_LINE_CODING:
        // The stage points at the live record, so data_stage_receive changes the line coding in
        // place.
        stage = {line_coding, len, false};
        return true;
    case GET_LINE_CODING:
        stage = {line_coding, len, true};
        return true;
    case SET_CONTROL_LINE_STATE:
        return true;
    default:
        return false;
    }
}

size_t data_stage_receive(const DataStage &stage, const uint8_t *data, size_t n)
{
    if (stage.buf == nullptr || stage.to_host) {
        return 0;
    }
    // Each call copies to the start of the buffer, so data must hold the whole stage: a second
    // call would overwrite the first bytes.
    const size_t k = n < stage.len ? n : stage.len;
    memcpy(stage.buf, data, k);
    return k;
}

uint32_t line_coding_baud()
{
    // The rate is the first four bytes, lowest first: 0x00, 0xC2, 0x01, 0x00 is 0x0001C200 =
    // 115200. Widening before the shifts keeps the top byte out of the sign bit.
    return uint32_t(line_coding[0]) | (uint32_t(line_coding[1]) << 8) | (uint32_t(line_coding[2]) << 16) |
           (uint32_t(line_coding[3]) << 24);
}

} // namespace usb_cdc
} // namespace ChibiOS

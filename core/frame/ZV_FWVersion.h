#pragma once

#include <stdint.h>

/*
 * The firmware version record: a fixed record in the image's read-only data that outside
 * tools find by its marker, and that the links and the log report. Little-endian and packed;
 * on the chip the text pointers are 32-bit and the record is 60 bytes.
 */
struct __attribute__((packed)) ZV_FWVersion {
    static constexpr uint64_t MARKER = 0x7a766677766572fbULL;
    static constexpr uint16_t RECORD_VERSION = 0x0200;
    static constexpr uint8_t VEHICLE_TYPE = 4;
    static constexpr uint8_t BOARD_TYPE = 10;
    static constexpr uint16_t BOARD_SUBTYPE = 5009;
    static constexpr uint8_t FIRMWARE_TYPE_OFFICIAL = 255;

    uint64_t header;
    uint16_t header_version;
    uint8_t pointer_size;
    uint8_t reserved;
    uint8_t vehicle_type;
    uint8_t board_type;
    uint16_t board_subtype;
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t fw_type;
    uint32_t os_sw_version;
    // "Vanemast V1.2.3 (0123abcd)"
    const char *fw_string;
    // The 8 hex digits of the source revision.
    const char *fw_hash_str;
    uint32_t fw_hash;
    uint32_t reserved2;
    // "Vanemast V1.2.3"
    const char *fw_short_string;
    const char *os_name;
    const char *os_hash_str;
    const char *middleware_name;
    const char *middleware_hash_str;

    static const ZV_FWVersion fwver;
};

static_assert(sizeof(void *) != 4 || sizeof(ZV_FWVersion) == 60, "the record is 60 bytes on the chip");

namespace ZV {
const ZV_FWVersion &fwversion();
}

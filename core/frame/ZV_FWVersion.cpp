#include "core/frame/ZV_FWVersion.h"

// Build settings; the build may pass its own.
#ifndef ZAVIK_FW_MAJOR
#define ZAVIK_FW_MAJOR 1
#endif
#ifndef ZAVIK_FW_MINOR
#define ZAVIK_FW_MINOR 0
#endif
#ifndef ZAVIK_FW_PATCH
#define ZAVIK_FW_PATCH 0
#endif
// The first 8 hex digits of the source revision, and of the kernel's.
#ifndef ZAVIK_GIT_VERSION
#define ZAVIK_GIT_VERSION "00000000"
#endif
#ifndef ZAVIK_KERNEL_GIT_VERSION
#define ZAVIK_KERNEL_GIT_VERSION "00000000"
#endif

#define ZV_STRINGIFY_INNER(x) #x
#define ZV_STRINGIFY(x) ZV_STRINGIFY_INNER(x)

#define ZAVIK_FW_SHORT_STRING                                                                             \
    "Vanemast V" ZV_STRINGIFY(ZAVIK_FW_MAJOR) "." ZV_STRINGIFY(ZAVIK_FW_MINOR) "." ZV_STRINGIFY( \
        ZAVIK_FW_PATCH)
#define ZAVIK_FW_STRING ZAVIK_FW_SHORT_STRING " (" ZAVIK_GIT_VERSION ")"

namespace {

constexpr uint32_t hex_digit(char c)
{
    return c >= '0' && c <= '9' ? uint32_t(c - '0')
           : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                  : 0;
}

constexpr uint32_t hex_value(const char *s, unsigned digits)
{
    return digits == 0 || *s == 0 ? 0 : (hex_digit(*s) << (4 * (digits - 1))) | hex_value(s + 1, digits - 1);
}

static_assert(sizeof(ZAVIK_GIT_VERSION) == 9, "the source revision is 8 hex digits");

} // namespace

// Kept in the image even though nothing in it may read the record: outside tools look for it.
__attribute__((used)) const ZV_FWVersion ZV_FWVersion::fwver = {
    ZV_FWVersion::MARKER,
    ZV_FWVersion::RECORD_VERSION,
    uint8_t(sizeof(void *)),
    0,
    ZV_FWVersion::VEHICLE_TYPE,
    ZV_FWVersion::BOARD_TYPE,
    ZV_FWVersion::BOARD_SUBTYPE,
    ZAVIK_FW_MAJOR,
    ZAVIK_FW_MINOR,
    ZAVIK_FW_PATCH,
    ZV_FWVersion::FIRMWARE_TYPE_OFFICIAL,
    0,
    ZAVIK_FW_STRING,
    ZAVIK_GIT_VERSION,
    hex_value(ZAVIK_GIT_VERSION, 8),
    0,
    ZAVIK_FW_SHORT_STRING,
    nullptr,
    nullptr,
    "ChibiOS",
    ZAVIK_KERNEL_GIT_VERSION,
};

namespace ZV {

const ZV_FWVersion &fwversion()
{
    return ZV_FWVersion::fwver;
}

} // namespace ZV

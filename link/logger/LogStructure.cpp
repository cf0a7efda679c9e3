/*
 * Holds the unit and multiplier tables that record rows refer to by letter, and checks that rows
 * agree with themselves. The common rows are checked while compiling, through constexpr helpers
 * and static_assert, so a wrong row stops the build. log_structure_valid applies the same test at
 * run time to any row given to it. The sizes of the packed records are fixed here as well, since a
 * reader steps through the log by length.
 */
#include "link/logger/LogStructure.h"

#include <string.h>

// Letters are case-sensitive: 'd' is plain degrees and 'D' is latitude.
const LogUnit log_Units[LOG_UNITS_COUNT] = {
    {'-', ""},
    {'?', "UNKNOWN"},
    {'A', "A"},
    {'a', "Ah"},
    {'d', "deg"},
    {'b', "B"},
    {'k', "deg/s"},
    {'D', "deglatitude"},
    {'e', "deg/s/s"},
    {'E', "rad/s"},
    {'G', "Gauss"},
    {'h', "degheading"},
    {'i', "A.s"},
    {'J', "W.s"},
    {'l', "l"},
    {'L', "rad/s/s"},
    {'m', "m"},
    {'n', "m/s"},
    {'o', "m/s/s"},
    {'O', "degC"},
    {'%', "%"},
    {'S', "satellites"},
    {'s', "s"},
    {'q', "rpm"},
    {'r', "rad"},
    {'U', "deglongitude"},
    {'u', "ppm"},
    {'v', "V"},
    {'P', "Pa"},
    {'w', "Ohm"},
    {'W', "Watt"},
    {'X', "W.h"},
    {'y', "l/s"},
    {'Y', "us"},
    {'z', "Hz"},
    {'#', "instance"},
};

// Readers expect the single-precision constants, widened.
const LogMultiplier log_Multipliers[LOG_MULTIPLIERS_COUNT] = {
    {'-', double(0.0f)},
    {'?', double(1.0f)},
    {'2', double(1e2f)},
    {'1', double(1e1f)},
    {'0', double(1e0f)},
    {'A', double(1e-1f)},
    {'B', double(1e-2f)},
    {'C', double(1e-3f)},
    {'D', double(1e-4f)},
    {'E', double(1e-5f)},
    {'F', double(1e-6f)},
    {'G', double(1e-7f)},
    {'I', double(1e-9f)},
    {'!', double(3.6f)},
    {'/', double(3600.0f)},
};

float log_no_value()
{
    float f;
    const uint32_t bits = LOG_NO_VALUE_BITS;
    // Copies the bit pattern itself; a cast would convert the integer to a large ordinary number.
    memcpy(&f, &bits, sizeof(f));
    return f;
}

namespace {

// Stands in for strlen, which the standard does not make usable in constant expressions.
constexpr size_t text_length(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

constexpr size_t count_columns(const char *labels)
{
    // One more column than commas: "TimeUS,Id" gives 2.
    size_t n = 1;
    for (const char *p = labels; *p != '\0'; p++) {
        if (*p == ',') {
            n++;
        }
    }
    return n;
}

// EV, for example, has format "QB": two letters, two labels, two units, two multipliers, and 3 + 8
// + 1 = 12 bytes. A bad format has length 0 and so fails against a real msg_len.
constexpr bool row_valid(const LogStructure &s)
{
    const size_t letters = text_length(s.format);
    return text_length(s.name) <= LS_NAME_SIZE && letters <= LS_FORMAT_SIZE &&
           text_length(s.labels) <= LS_LABELS_SIZE && text_length(s.units) == letters &&
           text_length(s.multipliers) == letters && count_columns(s.labels) == letters &&
           log_format_record_length(s.format) == s.msg_len;
}

constexpr LogStructure common_rows[] = {LOG_COMMON_STRUCTURES};

constexpr bool all_rows_valid()
{
    for (const LogStructure &s : common_rows) {
        if (!row_valid(s)) {
            return false;
        }
    }
    return true;
}

// Two rows with one id would make a reader decode one type with the other's layout.
constexpr bool ids_unique()
{
    for (size_t i = 0; i < sizeof(common_rows) / sizeof(common_rows[0]); i++) {
        for (size_t j = i + 1; j < sizeof(common_rows) / sizeof(common_rows[0]); j++) {
            if (common_rows[i].msg_type == common_rows[j].msg_type) {
                return false;
            }
        }
    }
    return true;
}

static_assert(sizeof(common_rows) / sizeof(common_rows[0]) == LOG_COMMON_STRUCTURES_COUNT, "common row count");
static_assert(all_rows_valid(), "every common row's format matches its length and columns");
static_assert(ids_unique(), "every common row has its own id");

static_assert(sizeof(log_Format) == 89 && sizeof(log_Unit) == 76 && sizeof(log_Format_Units) == 44 &&
                  sizeof(log_Format_Multiplier) == 20 && sizeof(log_Parameter) == 35,
              "self-describing records");
static_assert(sizeof(log_Message) == 75 && sizeof(log_Event) == 12 && sizeof(log_Error) == 13 &&
                  sizeof(log_Mode) == 14,
              "critical records");
static_assert(sizeof(log_RCIN) == 39 && sizeof(log_RCI2) == 18 && sizeof(log_RCOUT) == 39 &&
                  sizeof(log_RCOUT2) == 19 && sizeof(log_POWR) == 24 && sizeof(log_MAG) == 35 &&
                  sizeof(log_CSRV) == 46,
              "front-end records");
static_assert(sizeof(log_Cmd) == 46 && sizeof(log_MAVLink_Command) == 48 && sizeof(log_Rally) == 24 &&
                  sizeof(log_Fence) == 27 && sizeof(log_VER) == 89 && sizeof(log_DSF) == 33 &&
                  sizeof(log_DMS) == 36 && sizeof(log_File) == 88,
              "subsystem records");
static_assert(sizeof(log_MON) == 38 && sizeof(log_WDOG) == 47, "board monitor records");

} // namespace

bool log_structure_valid(const LogStructure &s)
{
    // The null tests come first because row_valid reads through every pointer.
    return s.name != nullptr && s.format != nullptr && s.labels != nullptr && s.units != nullptr &&
           s.multipliers != nullptr && row_valid(s);
}

static_assert(sizeof(log_IMU) == 54, "IMU record length");
static_assert(sizeof(log_ISBH) == 31, "ISBH record length");
static_assert(sizeof(log_ISBD) == 207, "ISBD record length");

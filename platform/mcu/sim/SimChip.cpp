// Chip state of the simulation: power-up from the state folder, resets, backup registers,
// reset flags and the unique id.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/mcu/backup.h"
#include "platform/mcu/chip.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/can_sim.h"
#include "platform/mcu/sim/capture_sim.h"
#include "platform/mcu/sim/chip_internal.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace mcu {
namespace sim {

namespace {

// Power-up, resets and power cuts share one static Chip. init sets the state folder, brings up the
// flash, then loads the id and the reset record before the other power-up calls. chip_reset marks
// the chip halted, saves flags and backup registers and then calls the hook or stops the run; the
// next init uses that record once. chip_power_lost stops without a record, so the next start
// counts as a power-on. With an empty folder name the record stays in memory instead of a file.
constexpr uint32_t POWER_ON_FLAGS = chip::RESET_FLAG_POWER_ON | chip::RESET_FLAG_BROWNOUT | chip::RESET_FLAG_PIN;

// What a reset leaves for the next start: "reset.bin".
struct ResetRecord {
    // The struct goes to disk as raw bytes. If its size changes, an existing file fails the
    // exact-length read and the start counts as a power-on.
    char magic[8];
    uint32_t flags;
    uint32_t backup[backup::REGISTER_COUNT];
};
constexpr char RESET_MAGIC[8] = {'Z', 'V', 'R', 'E', 'S', 'E', 'T', '1'};

struct Chip {
    std::string dir;
    uint32_t reset_flags = POWER_ON_FLAGS;
    uint32_t backup[backup::REGISTER_COUNT] = {};
    uint8_t uid[chip::UNIQUE_ID_BYTES] = {};
    bool halted = false;
    ResetHook hook = nullptr;
    // The reset record when there is no state folder.
    bool memory_record_valid = false;
    ResetRecord memory_record = {};
};

Chip &chip_state()
{
    static Chip chip;
    return chip;
}

// Callers check that the folder is set; with an empty one this would name a file in the root
// directory.
std::string path(const char *name)
{
    return chip_state().dir + "/" + name;
}

bool read_file(const std::string &file, void *data, size_t n)
{
    FILE *f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    // The extra read must hit the end, so a file that is too long fails like one that is too
    // short.
    bool ok = std::fread(data, 1, n, f) == n && std::fgetc(f) == EOF;
    std::fclose(f);
    return ok;
}

bool write_file(const std::string &file, const void *data, size_t n)
{
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(data, 1, n, f) == n;
    // Buffered data may fail to reach the file only at close, so that result counts. fclose stands
    // first in the test to run even after a short write.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

bool make_dirs(const std::string &dir, std::string &error)
{
    // Creates each parent in turn: for "/a/b" the prefixes "/a" and "/a/b". Starting at 1 skips
    // the leading slash, and existing folders are accepted.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                error = "cannot create state folder " + dir + ": " + strerror(errno);
                return false;
            }
        }
    }
    return true;
}

// Looks like a factory id: fixed, so that fresh state folders agree.
void default_uid(uint8_t out[chip::UNIQUE_ID_BYTES])
{
    uint32_t x = 0x5A56494Bu;
    for (size_t i = 0; i < chip::UNIQUE_ID_BYTES; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x >> 24);
    }
}

void load_uid()
{
    Chip &c = chip_state();
    if (!c.dir.empty() && read_file(path("uid.bin"), c.uid, sizeof(c.uid))) {
        return;
    }
    // A failed read may have filled part of the id, so all of it is rewritten and then stored.
    default_uid(c.uid);
    if (!c.dir.empty()) {
        write_file(path("uid.bin"), c.uid, sizeof(c.uid));
    }
}

// A start after a reset keeps the flags and backup registers; any other start is a power-on.
void load_reset_record()
{
    Chip &c = chip_state();
    ResetRecord record = {};
    bool valid;
    if (c.dir.empty()) {
        valid = c.memory_record_valid;
        record = c.memory_record;
        // Cleared on use, just as the file is removed below: one reset restores one start.
        c.memory_record_valid = false;
    } else {
        valid = read_file(path("reset.bin"), &record, sizeof(record));
        // Consumed: a start after this run ends without a reset is a power-on.
        unlink(path("reset.bin").c_str());
    }
    valid = valid && memcmp(record.magic, RESET_MAGIC, sizeof(RESET_MAGIC)) == 0;
    c.reset_flags = valid ? record.flags : POWER_ON_FLAGS;
    for (unsigned i = 0; i < backup::REGISTER_COUNT; i++) {
        c.backup[i] = valid ? record.backup[i] : 0;
    }
}

void save_reset_record()
{
    Chip &c = chip_state();
    ResetRecord record = {};
    memcpy(record.magic, RESET_MAGIC, sizeof(RESET_MAGIC));
    record.flags = c.reset_flags;
    memcpy(record.backup, c.backup, sizeof(record.backup));
    if (c.dir.empty()) {
        c.memory_record = record;
        c.memory_record_valid = true;
    } else if (!write_file(path("reset.bin"), &record, sizeof(record))) {
        std::fprintf(stderr, "mcu: cannot save %s: %s\n", path("reset.bin").c_str(), strerror(errno));
    }
}

} // namespace

bool init(const std::string &state_dir, std::string &error)
{
    Chip &c = chip_state();
    c.dir = state_dir;
    // Trailing slashes go, but a lone "/" stays, as removing it would select the mode without a
    // folder.
    while (c.dir.size() > 1 && c.dir.back() == '/') {
        c.dir.pop_back();
    }
    c.halted = false;
    if (!c.dir.empty() && !make_dirs(c.dir, error)) {
        return false;
    }
    if (!flash_power_up(c.dir, error)) {
        return false;
    }
    load_uid();
    load_reset_record();
    watchdog_power_up();
    serial_power_up();
    buses_power_up();
    captures_power_up();
    can_power_up();
    return true;
}

bool wipe(const std::string &state_dir, std::string &error)
{
    for (const char *name : {"flash.bin", "uid.bin", "reset.bin"}) {
        std::string file = state_dir + "/" + name;
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove " + file + ": " + strerror(errno);
            return false;
        }
    }
    // The in-memory record goes too, so the next start without a folder is also a power-on.
    chip_state().memory_record_valid = false;
    return true;
}

void set_reset_hook(ResetHook hook)
{
    chip_state().hook = hook;
}

void set_unique_id(const uint8_t id[chip::UNIQUE_ID_BYTES])
{
    Chip &c = chip_state();
    memcpy(c.uid, id, sizeof(c.uid));
    if (!c.dir.empty()) {
        write_file(path("uid.bin"), c.uid, sizeof(c.uid));
    }
}

bool chip_halted()
{
    return chip_state().halted;
}

// The first reset or power loss wins; later calls return at once until init clears the halt. Flags
// add to those not yet cleared, and the pin flag joins each reset: after clear_reset_flags, a
// software reset leaves software and pin.
void chip_reset(uint32_t flags)
{
    Chip &c = chip_state();
    if (c.halted) {
        return;
    }
    c.halted = true;
    c.reset_flags |= flags | chip::RESET_FLAG_PIN;
    save_reset_record();
    if (c.hook != nullptr) {
        c.hook(c.reset_flags);
    } else {
        zk::host::stop(STOP_RESET);
    }
}

// Nothing is saved here, and load_reset_record has already used up any earlier record, so the
// backup registers come back as zero.
void chip_power_lost()
{
    Chip &c = chip_state();
    if (c.halted) {
        return;
    }
    c.halted = true;
    zk::host::stop(STOP_POWER_CUT);
}

} // namespace sim

namespace backup {

uint32_t read(unsigned index)
{
    return index < REGISTER_COUNT ? sim::chip_state().backup[index] : 0;
}

// Ignored once halted, so the registers stay equal to the record that chip_reset saved.
void write(unsigned index, uint32_t value)
{
    if (index < REGISTER_COUNT && !sim::chip_halted()) {
        sim::chip_state().backup[index] = value;
    }
}

} // namespace backup

namespace chip {

uint32_t reset_flags()
{
    return sim::chip_state().reset_flags;
}

void clear_reset_flags()
{
    sim::chip_state().reset_flags = 0;
}

void system_reset()
{
    sim::chip_reset(RESET_FLAG_SOFTWARE);
    // An interrupt cannot sleep, so the loop below is for threads only.
    if (zk::is_isr_context()) {
        zk::sys_halt("system reset requested in interrupt context");
    }
    // The run ends at this thread's next wait; it never runs again.
    for (;;) {
        zk::sleep_us(1000000);
    }
}

void unique_id(uint8_t out[UNIQUE_ID_BYTES])
{
    memcpy(out, sim::chip_state().uid, UNIQUE_ID_BYTES);
}

} // namespace chip
} // namespace mcu

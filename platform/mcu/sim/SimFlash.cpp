// The internal flash, simulated: a memory-mapped image file with NOR rules and modelled
// operation times.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mcu/flash.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/chip_internal.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace mcu {
namespace sim {

namespace {

// The image lives in a shared file mapping or, without a state folder, in a static array. Programs
// and erases check halt, lock and address first, then hand their cell change to operate, which
// applies an armed power cut, counts the operation and spends its time. flash_power_up drops the
// old mapping, locks the flash and provides the new image. Reads go straight to the memory and
// work while the flash is locked or the chip halted.
struct Flash {
    uint8_t *mem = nullptr;
    bool mapped = false;
    int fd = -1;
    bool locked = true;
    uint32_t faults = 0;
    uint32_t operations = 0;
    bool cut_armed = false;
    uint32_t cut_after = 0;
    bool cut_completes = false;
};

Flash &flash_state()
{
    static Flash f;
    return f;
}

// Falls back to the static array when no file is mapped, filling it as erased on first use.
// release leaves the pointer null after a mapping, so the next fallback fills the array again.
uint8_t *memory()
{
    static uint8_t image[flash::SIZE];
    Flash &f = flash_state();
    if (f.mem == nullptr) {
        memset(image, 0xFF, sizeof(image));
        f.mem = image;
    }
    return f.mem;
}

void release()
{
    Flash &f = flash_state();
    if (f.mapped) {
        munmap(f.mem, flash::SIZE);
        f.mem = nullptr;
        f.mapped = false;
    }
    if (f.fd >= 0) {
        close(f.fd);
        f.fd = -1;
    }
}

bool open_image(const std::string &file, std::string &error)
{
    Flash &f = flash_state();
    f.fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0) {
        error = "cannot open flash image " + file + ": " + strerror(errno);
        return false;
    }
    bool fresh = st.st_size == 0;
    if (!fresh && st.st_size != off_t(flash::SIZE)) {
        // Not ours, or damaged: refuse rather than erase what may still matter.
        error = "flash image " + file + " has " + std::to_string(st.st_size) + " bytes, expected " +
                std::to_string(flash::SIZE);
        return false;
    }
    if (fresh && ftruncate(f.fd, flash::SIZE) != 0) {
        error = "cannot size flash image " + file + ": " + strerror(errno);
        return false;
    }
    // The mapping is shared: programs and erases change the file itself, so no separate save is
    // needed.
    void *p = mmap(nullptr, flash::SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (p == MAP_FAILED) {
        error = "cannot map flash image " + file + ": " + strerror(errno);
        return false;
    }
    f.mem = static_cast<uint8_t *>(p);
    f.mapped = true;
    if (fresh) {
        // Growing the file gives zero bytes, whereas erased flash reads 0xFF.
        memset(f.mem, 0xFF, flash::SIZE);
    }
    return true;
}

bool in_flash(uint32_t address, size_t n)
{
    // Compares by subtraction because address + n could wrap. At 2 bytes before the end, n = 4
    // fails as 4 > 2; n = 0 exactly at the end passes.
    return address >= flash::BASE && address - flash::BASE <= flash::SIZE && n <= flash::SIZE - (address - flash::BASE);
}

uint32_t erase_us(uint32_t size)
{
    // Sizes between the steps take the next larger time: 32 KB uses the 64 KB figure.
    return size <= 16u * 1024u ? FLASH_ERASE_US_16K : size <= 64u * 1024u ? FLASH_ERASE_US_64K : FLASH_ERASE_US_128K;
}

void busy(uint32_t us)
{
    // Time passes only for a thread under the running kernel; before it starts and in interrupts
    // the operation is instant.
    if (zk::host::running() && !zk::is_isr_context()) {
        zk::host::consume_us(us);
    }
}

// Clears bits only, as NOR cells do; false when the data needed a bit set.
bool program_bytes(uint32_t address, const uint8_t *data, size_t n)
{
    uint8_t *cell = memory() + (address - flash::BASE);
    bool ok = true;
    for (size_t i = 0; i < n; i++) {
        // Tested before the cell changes. With cell 0x0F and data 0x1F the wanted bit 0x10 is
        // missing, so the result is false and the cell stays 0x0F; later bytes are still
        // programmed.
        ok = ok && (data[i] & ~cell[i]) == 0;
        cell[i] &= data[i];
    }
    return ok;
}

// One program or erase, subject to the power cut. apply() changes the cells.
template <typename Apply>
flash::Status operate(uint32_t busy_us, Apply apply)
{
    Flash &f = flash_state();
    if (chip_halted()) {
        return flash::Status::HALTED;
    }
    // cut_after counts down once per operation: with 2, two run normally and the third meets the
    // cut. That one changes the cells only if cut_completes is set, yet the caller gets HALTED
    // either way.
    if (f.cut_armed && f.cut_after == 0) {
        f.cut_armed = false;
        if (f.cut_completes) {
            apply();
            f.operations++;
        }
        chip_power_lost();
        return flash::Status::HALTED;
    }
    if (f.cut_armed) {
        f.cut_after--;
    }
    flash::Status status = apply();
    f.operations++;
    busy(busy_us);
    return status;
}

flash::Status program(uint32_t address, const uint8_t *bytes, size_t n)
{
    Flash &f = flash_state();
    if (chip_halted()) {
        return flash::Status::HALTED;
    }
    if (f.locked) {
        return flash::Status::LOCKED;
    }
    // n is 2 or 4 here, so this requires natural alignment. Rejected calls do not reach operate
    // and so do not count towards a power cut.
    if (address % n != 0 || !in_flash(address, n)) {
        return flash::Status::BAD_ADDRESS;
    }
    return operate(FLASH_PROGRAM_US, [&] {
        if (program_bytes(address, bytes, n)) {
            return flash::Status::OK;
        }
        f.faults++;
        return flash::Status::PROGRAM_FAULT;
    });
}

} // namespace

bool flash_power_up(const std::string &state_dir, std::string &error)
{
    // Must come before the fill below: with an old mapping still in place, memory() would return
    // it and the fill would erase that file.
    release();
    Flash &f = flash_state();
    f.locked = true;
    f.faults = 0;
    f.operations = 0;
    f.cut_armed = false;
    if (state_dir.empty()) {
        memset(memory(), 0xFF, flash::SIZE);
        return true;
    }
    if (!open_image(state_dir + "/flash.bin", error)) {
        release();
        return false;
    }
    return true;
}

uint32_t flash_fault_count()
{
    return flash_state().faults;
}

uint32_t flash_operation_count()
{
    return flash_state().operations;
}

void set_flash_power_cut(uint32_t operations, bool last_completes)
{
    Flash &f = flash_state();
    f.cut_armed = true;
    f.cut_after = operations;
    f.cut_completes = last_completes;
}

void clear_flash_power_cut()
{
    flash_state().cut_armed = false;
}

} // namespace sim

namespace flash {

void unlock()
{
    sim::flash_state().locked = false;
}

void lock()
{
    sim::flash_state().locked = true;
}

bool is_locked()
{
    return sim::flash_state().locked;
}

Status erase_sector(unsigned sector)
{
    sim::Flash &f = sim::flash_state();
    if (sim::chip_halted()) {
        return Status::HALTED;
    }
    if (f.locked) {
        return Status::LOCKED;
    }
    if (sector >= SECTOR_COUNT) {
        return Status::BAD_ADDRESS;
    }
    return sim::operate(sim::erase_us(sector_size(sector)), [&] {
        memset(sim::memory() + (sector_address(sector) - BASE), 0xFF, sector_size(sector));
        return Status::OK;
    });
}

Status program_word(uint32_t address, uint32_t value)
{
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return sim::program(address, bytes, sizeof(bytes));
}

Status program_halfword(uint32_t address, uint16_t value)
{
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    return sim::program(address, bytes, sizeof(bytes));
}

// Checks one byte only, so the caller must keep its reads within the flash. The pointer goes stale
// at the next power-up if the image was mapped.
const uint8_t *pointer(uint32_t address)
{
    return sim::in_flash(address, 1) ? sim::memory() + (address - BASE) : nullptr;
}

bool read(uint32_t address, void *dst, size_t n)
{
    if (!sim::in_flash(address, n)) {
        return false;
    }
    memcpy(dst, sim::memory() + (address - BASE), n);
    return true;
}

} // namespace flash
} // namespace mcu

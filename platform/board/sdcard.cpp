/*
 * Ties three layers together: the FAT library calls the disk functions, these call the MMC driver,
 * and its hooks carry the bus operations to the SPI device. sdcard_init must get the device and
 * connect the card before mounting, since the mount already reads through the same path. The
 * running flag gates the hooks that move data or take the bus, so it is raised before the first
 * attempt and dropped when the card has been stopped or the start has failed.
 */
#include "platform/board/sdcard.h"

#include "core/filesystem/ZV_Filesystem.h"
#include "core/frame/ZV_BoardConfig.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/SPIDevice.h"
#include "platform/board/Semaphores.h"
#include "platform/board/malloc.h"

static_assert(sizeof(fat_lba_t) == sizeof(uint32_t), "the sector count is handed over as 32 bits");

namespace ChibiOS {

namespace {

volatile bool running;
SPIDevice *device;
Semaphore start_sem;
MMCDriver mmc;
FAT_Volume volume;

// Both are empty, so hook_start tells them apart by address alone; passing a copy of this one
// would select the high speed.
const MMCSpeedConfig lowspeed_config = {};
const MMCSpeedConfig highspeed_config = {};

// The MMC driver's bus operations. All but start and stop act only while the card runs.
void hook_start(const MMCSpeedConfig *speed)
{
    if (device != nullptr) {
        device->set_speed(speed == &lowspeed_config ? ZV_HAL::Device::SPEED_LOW : ZV_HAL::Device::SPEED_HIGH);
    }
}

void hook_stop() {}

// Both act only for a caller already holding the bus: the select hook takes it.
void hook_acquire_bus()
{
    if (running) {
        device->acquire_bus(true, true);
    }
}

void hook_release_bus()
{
    if (running) {
        device->acquire_bus(false, true);
    }
}

void hook_select()
{
    if (running) {
        // The bus lock comes before chip select and hook_unselect undoes them in reverse, so these
        // two hooks change chip select only while the lock is held.
        device->get_semaphore()->take_blocking();
        device->set_chip_select(true);
    }
}

void hook_unselect()
{
    if (running) {
        device->set_chip_select(false);
        device->get_semaphore()->give();
    }
}

void hook_ignore(size_t n)
{
    if (running) {
        device->clock_pulse(uint32_t(n));
    }
}

void hook_send(size_t n, const uint8_t *buf)
{
    if (running) {
        device->transfer(buf, uint32_t(n), nullptr, 0);
    }
}

void hook_receive(size_t n, uint8_t *buf)
{
    if (running) {
        device->transfer(nullptr, 0, buf, uint32_t(n));
    }
}

const MMCHooks hooks = {hook_start,  hook_stop,   hook_acquire_bus, hook_release_bus, hook_select,
                        hook_unselect, hook_ignore, hook_send,        hook_receive};

// Not const because sdcard_init fills in the bus of the device it was given.
MMCConfig mmc_config = {mcu::spi::Bus::SPI3, &lowspeed_config, &highspeed_config, &hooks};

const FAT_DiskOps disk_ops = {disk_initialize, disk_status, disk_read, disk_write, disk_ioctl};

bool dma_safe_for_files(const void *buf, uint32_t size)
{
    return mem_is_dma_safe(buf, size, true);
}

const ZV_Filesystem_Card card = {sdcard_init, sdcard_stop, sdcard_retry, dma_safe_for_files};

// The service threads' hooks return nothing.
struct FilesystemService {
    void retry_mount() { ZV::FS().retry_mount(); }
    void unmount() { ZV::FS().unmount(); }
} filesystem_service;

uint8_t board_slowdown()
{
    ZV_BoardConfig *bc = ZV::boardConfig();
    const int8_t s = bc != nullptr ? bc->get_sdcard_slowdown() : 0;
    // A negative setting, like a missing configuration, counts as no slowdown; a plain cast would
    // turn -1 into 255.
    return s > 0 ? uint8_t(s) : 0;
}

} // namespace

bool sdcard_running()
{
    return running;
}

MMCDriver &sdcard_mmc()
{
    return mmc;
}

void sdcard_attach_filesystem(ServiceHooks &service_hooks)
{
    ZV::FS().attach_card(&card);
    service_hooks.fs_retry_mount = FUNCTOR_BIND(&filesystem_service, &FilesystemService::retry_mount, void);
    service_hooks.fs_unmount = FUNCTOR_BIND(&filesystem_service, &FilesystemService::unmount, void);
}

} // namespace ChibiOS

using namespace ChibiOS;

bool sdcard_init()
{
    WITH_SEMAPHORE(start_sem);
    const uint8_t slowdown = board_slowdown();
    // The buffer is allocated once and kept by the driver for later starts, so repeated retries do
    // not take more DMA memory.
    if (mmc.buffer() == nullptr) {
        uint8_t *buf = static_cast<uint8_t *>(malloc_dma(MMCDriver::BUFFER_SIZE));
        if (buf == nullptr) {
            return false;
        }
        mmc.object_init(buf);
    }
    if (running) {
        sdcard_stop();
    }
    // The hooks must work during the attempts.
    running = true;
    ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = hal.spi != nullptr ? hal.spi->get_device("sdcard") : nullptr;
    delete device;
    // The board's manager makes only its own devices.
    device = static_cast<SPIDevice *>(dev.release());
    if (device == nullptr) {
        hal.console->printf("No sdcard SPI device found\n");
        running = false;
        return false;
    }
    device->set_slowdown(slowdown);
    // Returns the driver to STOP with no capacity, whatever the last run left, and keeps its
    // buffer.
    mmc.object_init(mmc.buffer());
    mmc_config.spi = device->get_driver();
    fat_attach_disk(0, &disk_ops);
    for (uint8_t attempt = 0; attempt < SDCARD_INIT_ATTEMPTS; attempt++) {
        // connect is refused unless the state is ACTIVE, so each attempt goes through start again
        // after the stop of a failed one.
        mmc.start(&mmc_config);
        if (!mmc.connect()) {
            mmc.stop();
            continue;
        }
        // The 1 mounts at once rather than on first access, so a card without a usable volume
        // fails this attempt.
        if (f_mount(&volume, "/", 1) != FR_OK) {
            mmc.disconnect();
            mmc.stop();
            continue;
        }
        hal.console->printf("Successfully mounted SDCard (slowdown=%u)\n", unsigned(slowdown));
        return true;
    }
    running = false;
    return false;
}

void sdcard_stop()
{
    // The volume goes first, while the driver and its hooks still work.
    f_mount(nullptr, "/", 0);
    if (running) {
        mmc.disconnect();
        mmc.stop();
        running = false;
    }
}

bool sdcard_retry()
{
    if (!running && sdcard_init()) {
        ZV::FS().mkdir("/ZVK");
    }
    // A failed mkdir does not change the result, which tells only whether the card runs.
    return running;
}

uint8_t disk_status(uint8_t drive)
{
    if (drive != 0) {
        return DISK_STA_NOINIT;
    }
    uint8_t st = mmc.is_ready() ? 0 : DISK_STA_NOINIT;
    if (mmc.is_write_protected()) {
        st |= DISK_STA_PROTECT;
    }
    return st;
}

// Starts nothing: the card must already have been connected by sdcard_init, and this reports only
// whether it is ready.
uint8_t disk_initialize(uint8_t drive)
{
    return disk_status(drive);
}

uint8_t disk_read(uint8_t drive, uint8_t *buffer, fat_lba_t sector, uint32_t count)
{
    if (drive != 0) {
        return DISK_RES_PARERR;
    }
    if (!mmc.is_ready()) {
        return DISK_RES_NOTRDY;
    }
    // Each attempt repeats the whole range, including blocks that came through before. A range
    // past the card's end is refused every time and ends as a general error.
    for (uint8_t i = 0; i < SDCARD_BLOCK_ATTEMPTS; i++) {
        if (mmc.read_blocks(sector, buffer, count)) {
            return DISK_RES_OK;
        }
    }
    return DISK_RES_ERROR;
}

uint8_t disk_write(uint8_t drive, const uint8_t *buffer, fat_lba_t sector, uint32_t count)
{
    if (drive != 0) {
        return DISK_RES_PARERR;
    }
    if (!mmc.is_ready()) {
        return DISK_RES_NOTRDY;
    }
    for (uint8_t i = 0; i < SDCARD_BLOCK_ATTEMPTS; i++) {
        if (mmc.write_blocks(sector, buffer, count)) {
            return DISK_RES_OK;
        }
    }
    return DISK_RES_ERROR;
}

uint8_t disk_ioctl(uint8_t drive, uint8_t command, void *buffer)
{
    if (drive != 0) {
        return DISK_RES_PARERR;
    }
    switch (command) {
    case DISK_IOCTL_SYNC:
        // write_blocks returns success only after the card has left busy and reported its status,
        // so no accepted write is still waiting here.
        return DISK_RES_OK;
    case DISK_IOCTL_SECTOR_COUNT: {
        MMCDriver::BlockDeviceInfo info;
        if (!mmc.get_info(info)) {
            return DISK_RES_ERROR;
        }
        *static_cast<fat_lba_t *>(buffer) = info.blk_num;
        return DISK_RES_OK;
    }
    default:
        // Sector size, erase block and trim: the FAT library's own defaults serve.
        return DISK_RES_PARERR;
    }
}

/*
 * MMC/SD cards in SPI mode: card initialisation, geometry and block transfers. The driver
 * does no SPI itself: every bus operation goes through the hooks of its configuration, so
 * that the board can carry them onto its own SPI device (bus lock, DMA streams, speeds).
 *
 * States: STOP (not started), ACTIVE (started, no card), READY (card initialised); READING
 * and WRITING during a transfer. Transfers are allowed in READY only.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mcu/spi.h"

namespace ChibiOS {

// A speed of the card's bus; only its identity matters to the hooks.
struct MMCSpeedConfig {};

struct MMCHooks {
    void (*start)(const MMCSpeedConfig *speed);
    void (*stop)();
    void (*acquire_bus)();
    void (*release_bus)();
    void (*select)();
    void (*unselect)();
    // n bytes clocked with chip select high.
    void (*ignore)(size_t n);
    void (*send)(size_t n, const uint8_t *buf);
    void (*receive)(size_t n, uint8_t *buf);
};

struct MMCConfig {
    mcu::spi::Bus spi;
    const MMCSpeedConfig *lscfg;  // while the card is initialised (at most 400 kHz)
    const MMCSpeedConfig *hscfg;  // for transfers
    const MMCHooks *hooks;
};

class MMCDriver {
public:
    enum class State : uint8_t { UNINIT, STOP, ACTIVE, CONNECTING, READY, READING, WRITING };

    static constexpr uint32_t BLOCK_SIZE = 512;
    static constexpr size_t BUFFER_SIZE = 16;

    // Commands of the SPI mode.
    static constexpr uint8_t CMD_GO_IDLE_STATE = 0;
    static constexpr uint8_t CMD_SEND_IF_COND = 8;
    static constexpr uint8_t CMD_SEND_CSD = 9;
    static constexpr uint8_t CMD_SEND_CID = 10;
    static constexpr uint8_t CMD_STOP_TRANSMISSION = 12;
    static constexpr uint8_t CMD_SEND_STATUS = 13;
    static constexpr uint8_t CMD_SET_BLOCKLEN = 16;
    static constexpr uint8_t CMD_READ_SINGLE_BLOCK = 17;
    static constexpr uint8_t CMD_READ_MULTIPLE_BLOCK = 18;
    static constexpr uint8_t CMD_WRITE_BLOCK = 24;
    static constexpr uint8_t CMD_WRITE_MULTIPLE_BLOCK = 25;
    static constexpr uint8_t CMD_APP_CMD = 55;
    static constexpr uint8_t CMD_READ_OCR = 58;
    static constexpr uint8_t CMD_CRC_ON_OFF = 59;
    static constexpr uint8_t ACMD_SD_SEND_OP_COND = 41;

    // R1 bits.
    static constexpr uint8_t R1_IDLE = 0x01;
    static constexpr uint8_t R1_ILLEGAL_COMMAND = 0x04;

    // Data tokens and responses.
    static constexpr uint8_t TOKEN_START_BLOCK = 0xFE;
    static constexpr uint8_t TOKEN_START_MULTI_WRITE = 0xFC;
    static constexpr uint8_t TOKEN_STOP_MULTI_WRITE = 0xFD;
    static constexpr uint8_t DATA_RESPONSE_MASK = 0x1F;
    static constexpr uint8_t DATA_ACCEPTED = 0x05;

    // Limits, in the kernel's time.
    static constexpr uint32_t INIT_TIMEOUT_US = 1000000;  // the card leaving the idle state
    static constexpr uint32_t INIT_POLL_US = 1000;
    static constexpr uint32_t READ_TIMEOUT_US = 100000;   // a data token
    static constexpr uint32_t BUSY_TIMEOUT_US = 500000;   // programming a block
    static constexpr uint8_t CMD0_TRIES = 10;
    static constexpr uint8_t RESPONSE_BYTES = 9;          // the card answers within 8 bytes

    // Card geometry.
    struct BlockDeviceInfo {
        uint32_t blk_size;
        uint32_t blk_num;
    };

    MMCDriver() {}
    MMCDriver(const MMCDriver &) = delete;
    MMCDriver &operator=(const MMCDriver &) = delete;

    // buffer: BUFFER_SIZE bytes of DMA-capable memory for commands and responses.
    void object_init(uint8_t *buffer);
    void start(const MMCConfig *config);
    void stop();
    // Initialises the card; false when it does not answer or fails a step.
    bool connect();
    void disconnect();

    bool read_blocks(uint32_t lba, uint8_t *buf, uint32_t count);
    bool write_blocks(uint32_t lba, const uint8_t *buf, uint32_t count);
    // False before a card is connected.
    bool get_info(BlockDeviceInfo &info) const;
    // The board has no write-protect switch.
    bool is_write_protected() const { return false; }

    State state() const { return _state; }
    bool is_ready() const { return _state == State::READY; }
    const MMCConfig *config() const { return _config; }
    uint8_t *buffer() const { return _buffer; }
    bool block_addressed() const { return _block_addresses; }
    const uint8_t *csd() const { return _csd; }
    const uint8_t *cid() const { return _cid; }

    static uint8_t crc7(const uint8_t *data, size_t n);
    static uint16_t crc16(const uint8_t *data, size_t n);
    // Blocks of a card from its CSD register; 0 for an unknown layout.
    static uint32_t capacity_from_csd(const uint8_t csd[16]);

private:
    const MMCHooks &hooks() const { return *_config->hooks; }
    void send_hdr(uint8_t cmd, uint32_t arg);
    uint8_t recvr1();
    // R1 followed by n more bytes into the buffer.
    uint8_t recvr_n(size_t n);
    uint8_t send_command_r1(uint8_t cmd, uint32_t arg);
    uint8_t send_command_r3(uint8_t cmd, uint32_t arg);
    bool wait_idle();
    bool wait_token(uint8_t &token);
    bool read_register(uint8_t cmd, uint8_t out[16]);
    bool read_block_data(uint8_t *buf);
    bool write_block_data(uint8_t token, const uint8_t *buf);
    bool connect_steps();
    uint32_t address_of(uint32_t lba) const { return _block_addresses ? lba : lba * BLOCK_SIZE; }

    State _state = State::UNINIT;
    const MMCConfig *_config = nullptr;
    uint8_t *_buffer = nullptr;
    bool _block_addresses = false;
    uint32_t _capacity = 0;
    uint8_t _csd[16] = {};
    uint8_t _cid[16] = {};
};

} // namespace ChibiOS

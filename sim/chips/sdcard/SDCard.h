/*
 * A microSD card in SPI mode, on the board's SPI3 as the "sdcard" device. It answers the
 * command set an SPI-mode driver uses: CMD0, CMD8, CMD55/ACMD41, CMD58, CMD9, CMD10, CMD12,
 * CMD13, CMD16, CMD17/CMD18, CMD24/CMD25 and CMD59 (CRCs are not checked). Up to 2 GiB it is
 * a standard-capacity card (byte addresses), above that a high-capacity one (block
 * addresses).
 *
 * Its blocks live in an image file, "sdcard.img" in the state folder, made and formatted
 * with our own FAT library when missing. Faults: no card, a write-protected card (writes are
 * refused with a write error), a card that dies after a number of block operations, and a
 * card that ignores its first initialisations.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "lib/fat/fat.h"
#include "sim/chips/ChipModel.h"

namespace zavik {
namespace chips {

class SDCard : public ChipModel {
public:
    static constexpr const char *IMAGE_NAME = "sdcard.img";
    static constexpr uint64_t DEFAULT_SIZE = 4ull * 1024 * 1024 * 1024;
    static constexpr uint64_t STANDARD_CAPACITY_LIMIT = 2ull * 1024 * 1024 * 1024;
    static constexpr uint32_t BLOCK_SIZE = 512;

    SDCard();
    ~SDCard() override;

    // The card of a state folder (its "sdcard.img"); an empty folder gives a card in a
    // scratch file that goes with the model. A missing image is made with size bytes and
    // formatted; an existing one keeps its own size.
    bool open(const std::string &state_dir, uint64_t size, std::string &error);
    // The same with an image file of its own.
    bool open_image(const std::string &path, uint64_t size, std::string &error);
    void close();
    // Formats the image anew, on the host (fresh images get the default options).
    bool format(const FAT_MkfsOptions &opt, std::string &error);

    uint32_t blocks() const { return _blocks; }
    bool high_capacity() const { return _high_capacity; }

    // Faults.
    void set_present(bool present);
    void set_write_protected(bool wp) { _write_protected = wp; }
    // After this many more block reads and writes the card answers nothing until
    // clear_faults or a new insertion; negative: never.
    void fail_after(int64_t operations) { _fail_after = operations; }
    void clear_faults();
    // The next n initialisations get no answer to CMD8.
    void ignore_connects(uint32_t n) { _ignored_connects = n; }
    // Bytes of busy after a block is written.
    void set_busy_bytes(uint16_t n) { _busy_bytes = n; }

    // The blocks as the world sees them, behind the bus.
    bool read_block(uint32_t lba, uint8_t *out) const;
    bool write_block(uint32_t lba, const uint8_t *in);

    uint64_t blocks_read() const { return _blocks_read; }
    uint64_t blocks_written() const { return _blocks_written; }
    uint32_t commands() const { return _commands; }
    // Blocks taken in by each write command, oldest first.
    const std::vector<uint32_t> &write_runs() const { return _write_runs; }
    void clear_write_runs() { _write_runs.clear(); }
    bool initialised() const { return !_idle; }

private:
    enum class Phase : uint8_t { COMMAND, READ_STREAM, WRITE_WAIT_TOKEN, WRITE_DATA };

    void select() override;
    uint8_t exchange(uint8_t mosi) override;
    void deselect() override;

    void power_up();
    void command(uint8_t cmd, uint32_t arg);
    void app_command(uint8_t cmd, uint32_t arg);
    void received_block();
    bool block_address(uint32_t arg, uint32_t &lba);
    bool count_operation();
    void build_registers();

    void queue(uint8_t b);
    void queue_r1(uint8_t r1);
    void queue_data(const uint8_t *data, uint32_t n);
    void queue_next_read_block();
    uint8_t r1_flags() const { return _idle ? 0x01 : 0x00; }

    int _fd = -1;
    std::string _path;
    uint32_t _blocks = 0;
    bool _high_capacity = false;
    uint8_t _csd[16] = {};
    uint8_t _cid[16] = {};

    bool _present = true;
    bool _write_protected = false;
    int64_t _fail_after = -1;
    bool _dead = false;
    uint32_t _ignored_connects = 0;
    uint16_t _busy_bytes = 2;

    // Card state.
    bool _idle = true;
    bool _app = false;
    uint8_t _op_cond_polls = 0;
    uint8_t _status = 0;  // R2's second byte, cleared when read
    Phase _phase = Phase::COMMAND;
    bool _multi_write = false;
    uint32_t _lba = 0;

    // Command being received.
    uint8_t _cmd[6] = {};
    uint8_t _cmd_len = 0;
    // Data block being received.
    uint8_t _data[BLOCK_SIZE + 2] = {};
    uint16_t _data_len = 0;
    // What goes out on MISO next.
    uint8_t _out[BLOCK_SIZE + 32] = {};
    uint16_t _out_len = 0;
    uint16_t _out_pos = 0;

    uint64_t _blocks_read = 0;
    uint64_t _blocks_written = 0;
    uint32_t _commands = 0;
    std::vector<uint32_t> _write_runs;
};

} // namespace chips
} // namespace zavik

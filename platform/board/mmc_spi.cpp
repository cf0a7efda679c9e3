/*
 * Brings a card from power-up to block transfers by exchanging bytes through the configuration's
 * hooks. connect runs the initialisation sequence and records the addressing mode and capacity,
 * which read_blocks and write_blocks then use to translate and check block numbers. The order of
 * calls is object_init, start, connect; after a transfer the state returns to READY even if it
 * failed, so the caller may try again. Commands, answers, tokens and CRCs pass through the one
 * small _buffer, so an answer must be used before the next exchange overwrites it.
 */
#include "platform/board/mmc_spi.h"

#include <string.h>

#include "platform/kernel/kernel.h"

namespace ChibiOS {

namespace {

constexpr uint32_t IF_COND_ARG = 0x1AA;   // 2.7-3.6 V and the check pattern
constexpr uint32_t OP_COND_HCS = 1u << 30;  // the host takes block-addressed cards
constexpr uint8_t OCR_CCS = 0x40;          // in the OCR's first byte: block addresses
constexpr uint8_t IDLE_CLOCK_BYTES = 16;

bool timed_out(uint64_t start_us, uint32_t limit_us)
{
    return zk::now_us64() - start_us > limit_us;
}

} // namespace

// Works bit by bit, highest first, with the remainder in the low seven bits, so after the shift
// bit 7 holds the bit falling out. For the header 40 00 00 00 00 it gives 0x4A, which send_hdr
// turns into the final byte 0x95.
uint8_t MMCDriver::crc7(const uint8_t *data, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = uint8_t(crc << 1);
            if ((b ^ crc) & 0x80) {
                crc ^= 0x09;
            }
            b = uint8_t(b << 1);
        }
    }
    return crc & 0x7F;
}

uint16_t MMCDriver::crc16(const uint8_t *data, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

uint32_t MMCDriver::capacity_from_csd(const uint8_t csd[16])
{
    switch (csd[0] >> 6) {
    case 0: {
        const uint32_t read_bl_len = csd[5] & 0x0F;
        const uint32_t c_size = (uint32_t(csd[6] & 0x03) << 10) | (uint32_t(csd[7]) << 2) | (csd[8] >> 6);
        const uint32_t c_size_mult = (uint32_t(csd[9] & 0x03) << 1) | (csd[10] >> 7);
        // The card's size in bytes is (c_size + 1) << shift, and taking 9 off the shift gives
        // 512-byte blocks. With c_size 4095, c_size_mult 7 and read_bl_len 9 the shift is 18, so
        // 4096 << 9 = 2097152 blocks. A shift under 9 would make the unsigned subtraction wrap.
        const uint32_t shift = c_size_mult + 2 + read_bl_len;
        if (shift < 9 || shift > 9 + 20) {
            return 0;
        }
        return (c_size + 1) << (shift - 9);
    }
    case 1: {
        const uint32_t c_size = (uint32_t(csd[7] & 0x3F) << 16) | (uint32_t(csd[8]) << 8) | csd[9];
        // This layout counts in units of 512 KiB, or 1024 blocks: c_size 15159 gives 15523840
        // blocks.
        return (c_size + 1) * 1024u;
    }
    default:
        return 0;
    }
}

void MMCDriver::object_init(uint8_t *buffer)
{
    _buffer = buffer;
    _config = nullptr;
    _state = State::STOP;
    _capacity = 0;
}

void MMCDriver::start(const MMCConfig *config)
{
    _config = config;
    _state = State::ACTIVE;
}

void MMCDriver::stop()
{
    if (_state == State::UNINIT) {
        return;
    }
    if (_config != nullptr && _config->hooks->stop != nullptr) {
        hooks().stop();
    }
    _state = State::STOP;
}

void MMCDriver::send_hdr(uint8_t cmd, uint32_t arg)
{
    uint8_t *b = _buffer;
    b[0] = uint8_t(0x40 | cmd);
    b[1] = uint8_t(arg >> 24);
    b[2] = uint8_t(arg >> 16);
    b[3] = uint8_t(arg >> 8);
    b[4] = uint8_t(arg);
    // The card checks the CRC of the first commands only; it is sent right every time.
    b[5] = uint8_t((crc7(b, 5) << 1) | 1);
    hooks().send(6, b);
}

// Polls byte by byte because the card answers after a varying delay and the line reads 0xFF until
// then. A real R1 has its top bit clear, so 0xFF can stand for no answer.
uint8_t MMCDriver::recvr1()
{
    for (uint8_t i = 0; i < RESPONSE_BYTES; i++) {
        hooks().receive(1, _buffer);
        if (_buffer[0] != 0xFF) {
            return _buffer[0];
        }
    }
    return 0xFF;
}

uint8_t MMCDriver::recvr_n(size_t n)
{
    const uint8_t r1 = recvr1();
    // After silence nothing more is read. Otherwise the extra bytes overwrite R1 in the buffer,
    // which leaves the return value as its only copy.
    if (r1 != 0xFF) {
        hooks().receive(n, _buffer);
    }
    return r1;
}

uint8_t MMCDriver::send_command_r1(uint8_t cmd, uint32_t arg)
{
    hooks().select();
    send_hdr(cmd, arg);
    const uint8_t r1 = recvr1();
    hooks().unselect();
    return r1;
}

uint8_t MMCDriver::send_command_r3(uint8_t cmd, uint32_t arg)
{
    hooks().select();
    send_hdr(cmd, arg);
    const uint8_t r1 = recvr_n(4);
    hooks().unselect();
    return r1;
}

bool MMCDriver::wait_idle()
{
    const uint64_t start = zk::now_us64();
    for (;;) {
        hooks().receive(1, _buffer);
        // A busy card holds its output low, so the first 0xFF means it has finished.
        if (_buffer[0] == 0xFF) {
            return true;
        }
        if (timed_out(start, BUSY_TIMEOUT_US)) {
            return false;
        }
    }
}

bool MMCDriver::wait_token(uint8_t &token)
{
    const uint64_t start = zk::now_us64();
    for (;;) {
        hooks().receive(1, _buffer);
        if (_buffer[0] != 0xFF) {
            // Any byte but 0xFF ends the wait, error tokens included, so callers must compare the
            // token with the one they expect.
            token = _buffer[0];
            return true;
        }
        if (timed_out(start, READ_TIMEOUT_US)) {
            return false;
        }
    }
}

bool MMCDriver::read_block_data(uint8_t *buf)
{
    uint8_t token;
    if (!wait_token(token) || token != TOKEN_START_BLOCK) {
        return false;
    }
    // Data goes straight into the caller's buffer, so a block whose CRC fails has already
    // overwritten it.
    hooks().receive(BLOCK_SIZE, buf);
    hooks().receive(2, _buffer);
    // A corrupted transfer fails here and is tried again by the caller.
    return uint16_t((_buffer[0] << 8) | _buffer[1]) == crc16(buf, BLOCK_SIZE);
}

bool MMCDriver::read_register(uint8_t cmd, uint8_t out[16])
{
    hooks().select();
    send_hdr(cmd, 0);
    bool ok = recvr1() == 0;
    uint8_t token = 0;
    ok = ok && wait_token(token) && token == TOKEN_START_BLOCK;
    if (ok) {
        hooks().receive(16, _buffer);
        // The register filled the whole 16-byte buffer and is copied out before the CRC bytes
        // overwrite its start.
        memcpy(out, _buffer, 16);
        hooks().receive(2, _buffer);
        ok = uint16_t((_buffer[0] << 8) | _buffer[1]) == crc16(out, 16);
    }
    hooks().unselect();
    return ok;
}

bool MMCDriver::write_block_data(uint8_t token, const uint8_t *buf)
{
    _buffer[0] = 0xFF;  // a byte of gap before the token
    _buffer[1] = token;
    hooks().send(2, _buffer);
    hooks().send(BLOCK_SIZE, buf);
    const uint16_t crc = crc16(buf, BLOCK_SIZE);
    _buffer[0] = uint8_t(crc >> 8);
    _buffer[1] = uint8_t(crc);
    hooks().send(2, _buffer);
    hooks().receive(1, _buffer);
    // The upper three bits of the response carry no meaning and are masked off: 0xE5 & 0x1F = 0x05
    // is an accepted block. After a refusal the busy wait still runs, to let the card finish
    // before the next command.
    if ((_buffer[0] & DATA_RESPONSE_MASK) != DATA_ACCEPTED) {
        wait_idle();
        return false;
    }
    return wait_idle();
}

bool MMCDriver::connect_steps()
{
    hooks().start(_config->lscfg);
    // 16 bytes are 128 clocks with the card unselected, above the 74 it needs before its first
    // command.
    hooks().ignore(IDLE_CLOCK_BYTES);

    uint8_t r1 = 0xFF;
    for (uint8_t i = 0; i < CMD0_TRIES && r1 != R1_IDLE; i++) {
        r1 = send_command_r1(CMD_GO_IDLE_STATE, 0);
    }
    if (r1 != R1_IDLE) {
        return false;
    }
    r1 = send_command_r3(CMD_SEND_IF_COND, IF_COND_ARG);
    bool v2;
    if (r1 == R1_IDLE) {
        // The card must echo the voltage range and the check pattern.
        if ((_buffer[2] & 0x0F) != 0x01 || _buffer[3] != 0xAA) {
            return false;
        }
        v2 = true;
    } else if (r1 != 0xFF && (r1 & R1_ILLEGAL_COMMAND)) {
        // Only a real refusal marks an older card: silence reads as 0xFF, which has the
        // illegal-command bit set too and must be ruled out first.
        v2 = false;
    } else {
        return false;
    }
    const uint64_t start = zk::now_us64();
    for (;;) {
        // This prefix must precede each ACMD, so both commands are sent on every round. Anything
        // above 0x01 is an error or no answer; 0x01 from the second command means the card is
        // still initialising.
        r1 = send_command_r1(CMD_APP_CMD, 0);
        if (r1 > R1_IDLE) {
            return false;
        }
        r1 = send_command_r1(ACMD_SD_SEND_OP_COND, v2 ? OP_COND_HCS : 0);
        if (r1 == 0) {
            break;
        }
        if (r1 != R1_IDLE || timed_out(start, INIT_TIMEOUT_US)) {
            return false;
        }
        zk::sleep_us(INIT_POLL_US);
    }
    _block_addresses = false;
    if (v2) {
        if (send_command_r3(CMD_READ_OCR, 0) != 0) {
            return false;
        }
        _block_addresses = (_buffer[0] & OCR_CCS) != 0;
    }
    // A byte-addressed card may have another default block length, while the transfers here move
    // 512 bytes. address_of multiplies for such a card: block 100 becomes 51200.
    if (!_block_addresses && send_command_r1(CMD_SET_BLOCKLEN, BLOCK_SIZE) != 0) {
        return false;
    }
    if (!read_register(CMD_SEND_CSD, _csd) || !read_register(CMD_SEND_CID, _cid)) {
        return false;
    }
    _capacity = capacity_from_csd(_csd);
    if (_capacity == 0) {
        return false;
    }
    hooks().start(_config->hscfg);
    return true;
}

bool MMCDriver::connect()
{
    if (_state == State::READY) {
        return true;
    }
    if (_state != State::ACTIVE) {
        return false;
    }
    _state = State::CONNECTING;
    const bool ok = connect_steps();
    _state = ok ? State::READY : State::ACTIVE;
    return ok;
}

void MMCDriver::disconnect()
{
    if (_state != State::READY) {
        return;
    }
    // Whatever the card was doing is left to finish: nothing is sent.
    _capacity = 0;
    _state = State::ACTIVE;
}

bool MMCDriver::get_info(BlockDeviceInfo &info) const
{
    if (_state != State::READY && _state != State::READING && _state != State::WRITING) {
        return false;
    }
    info.blk_size = BLOCK_SIZE;
    info.blk_num = _capacity;
    return true;
}

bool MMCDriver::read_blocks(uint32_t lba, uint8_t *buf, uint32_t count)
{
    // The sum is made in 64 bits so that it cannot wrap: lba 0xFFFFFFFF with count 1 gives
    // 0x100000000, not 0.
    if (_state != State::READY || count == 0 || uint64_t(lba) + count > _capacity) {
        return false;
    }
    _state = State::READING;
    hooks().start(_config->hscfg);
    hooks().acquire_bus();
    hooks().select();
    bool ok;
    if (count == 1) {
        send_hdr(CMD_READ_SINGLE_BLOCK, address_of(lba));
        ok = recvr1() == 0 && read_block_data(buf);
    } else {
        send_hdr(CMD_READ_MULTIPLE_BLOCK, address_of(lba));
        ok = recvr1() == 0;
        for (uint32_t i = 0; ok && i < count; i++) {
            ok = read_block_data(buf + size_t(i) * BLOCK_SIZE);
        }
        // Stopped whatever happened: a stuff byte, then R1 and busy.
        send_hdr(CMD_STOP_TRANSMISSION, 0);
        hooks().receive(1, _buffer);
        const uint8_t r1 = recvr1();
        // wait_idle stands first so that it runs even when the transfer has failed.
        ok = wait_idle() && ok && r1 == 0;
    }
    hooks().unselect();
    hooks().release_bus();
    _state = State::READY;
    return ok;
}

bool MMCDriver::write_blocks(uint32_t lba, const uint8_t *buf, uint32_t count)
{
    if (_state != State::READY || count == 0 || uint64_t(lba) + count > _capacity) {
        return false;
    }
    _state = State::WRITING;
    hooks().start(_config->hscfg);
    hooks().acquire_bus();
    hooks().select();
    bool ok;
    if (count == 1) {
        send_hdr(CMD_WRITE_BLOCK, address_of(lba));
        ok = recvr1() == 0 && write_block_data(TOKEN_START_BLOCK, buf);
    } else {
        send_hdr(CMD_WRITE_MULTIPLE_BLOCK, address_of(lba));
        ok = recvr1() == 0;
        for (uint32_t i = 0; ok && i < count; i++) {
            ok = write_block_data(TOKEN_START_MULTI_WRITE, buf + size_t(i) * BLOCK_SIZE);
        }
        _buffer[0] = TOKEN_STOP_MULTI_WRITE;
        hooks().send(1, _buffer);
        // One byte is passed over because the card shows busy only after it; left to wait_idle, it
        // could end the wait too early.
        hooks().receive(1, _buffer);
        ok = wait_idle() && ok;
    }
    hooks().unselect();
    if (ok) {
        // The card may still refuse a block it took in: its status says.
        hooks().select();
        send_hdr(CMD_SEND_STATUS, 0);
        // This answer is two bytes, R1 and a second status byte that lands in _buffer[0]; both
        // must be zero.
        const uint8_t r1 = recvr_n(1);
        ok = r1 == 0 && _buffer[0] == 0;
        hooks().unselect();
    }
    hooks().release_bus();
    _state = State::READY;
    return ok;
}

} // namespace ChibiOS

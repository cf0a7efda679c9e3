/*
 * Plays an SD card in SPI mode over an image file. exchange takes one byte from the host and gives
 * one back: answers wait in the _out queue, and _phase decides whether the host's byte belongs to
 * a command, a data token or a block being written. command and received_block carry out the
 * request through read_block and write_block and queue the reply. open_image must succeed first,
 * since with no file open every byte reads 0xFF; it also formats a new image with the FAT library.
 */
#include "sim/chips/sdcard/SDCard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fat/fat.h"

namespace zavik {
namespace chips {

namespace {

constexpr uint8_t R1_ILLEGAL_COMMAND = 0x04;
constexpr uint8_t R1_ADDRESS_ERROR = 0x20;
constexpr uint8_t R1_PARAMETER_ERROR = 0x40;
constexpr uint8_t STATUS_WP_VIOLATION = 0x20;
constexpr uint8_t STATUS_ERROR = 0x04;
constexpr uint8_t TOKEN_START_BLOCK = 0xFE;
constexpr uint8_t TOKEN_START_MULTI_WRITE = 0xFC;
constexpr uint8_t TOKEN_STOP_MULTI_WRITE = 0xFD;
constexpr uint8_t DATA_ACCEPTED = 0x05;
constexpr uint8_t DATA_WRITE_ERROR = 0x0D;
constexpr uint32_t OCR_POWERED_UP = 1u << 31;
constexpr uint32_t OCR_CCS = 1u << 30;
constexpr uint32_t OCR_VOLTAGES = 0x00FF8000u;  // 2.7-3.6 V
constexpr uint32_t HCS = 1u << 30;
// ACMD41 polls the card answers "still idle" to, as a card that takes a while.
constexpr uint8_t OP_COND_BUSY_POLLS = 2;

// Works bit by bit from the top with the polynomial x^7 + x^3 + 1. The five bytes 40 00 00 00 00
// of CMD0 give 0x4A, which goes out as 0x95 with the end bit.
uint8_t crc7(const uint8_t *data, size_t n)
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

// The CRC sent after a data block, polynomial 0x1021 starting from 0; 512 bytes of 0xFF give
// 0x7FA1.
uint16_t crc16(const uint8_t *data, size_t n)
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

// The FAT library formats a fresh image through drive 1, on the host, before the firmware runs.
SDCard *formatting;

uint8_t fmt_status(uint8_t)
{
    return 0;
}

uint8_t fmt_read(uint8_t, uint8_t *buf, fat_lba_t sector, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (!formatting->read_block(sector + i, buf + size_t(i) * SDCard::BLOCK_SIZE)) {
            return DISK_RES_ERROR;
        }
    }
    return DISK_RES_OK;
}

uint8_t fmt_write(uint8_t, const uint8_t *buf, fat_lba_t sector, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (!formatting->write_block(sector + i, buf + size_t(i) * SDCard::BLOCK_SIZE)) {
            return DISK_RES_ERROR;
        }
    }
    return DISK_RES_OK;
}

uint8_t fmt_ioctl(uint8_t, uint8_t cmd, void *buf)
{
    if (cmd == DISK_IOCTL_SYNC) {
        return DISK_RES_OK;
    }
    if (cmd == DISK_IOCTL_SECTOR_COUNT) {
        *static_cast<fat_lba_t *>(buf) = formatting->blocks();
        return DISK_RES_OK;
    }
    return DISK_RES_PARERR;
}

const FAT_DiskOps format_ops = {fmt_status, fmt_status, fmt_read, fmt_write, fmt_ioctl};
constexpr uint8_t FORMAT_DRIVE = 1;

} // namespace

SDCard::SDCard()
{
    power_up();
}

SDCard::~SDCard()
{
    close();
}

bool SDCard::open(const std::string &state_dir, uint64_t size, std::string &error)
{
    if (state_dir.empty()) {
        return open_image("", size, error);
    }
    return open_image(state_dir + "/" + IMAGE_NAME, size, error);
}

bool SDCard::open_image(const std::string &path, uint64_t size, std::string &error)
{
    close();
    bool fresh = false;
    if (path.empty()) {
        char tmpl[] = "/tmp/zavik_sdcard_XXXXXX";
        _fd = mkstemp(tmpl);
        if (_fd >= 0) {
            unlink(tmpl);
        }
        fresh = true;
    } else {
        _fd = ::open(path.c_str(), O_RDWR);
        // Only a missing file is created; any other failure, such as no permission, is reported
        // rather than answered with a new card.
        if (_fd < 0 && errno == ENOENT) {
            _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            fresh = true;
        }
    }
    if (_fd < 0) {
        error = "cannot open the SD card image " + path + ": " + strerror(errno);
        return false;
    }
    _path = path;
    if (fresh) {
        if (size < 64 * 1024 || ftruncate(_fd, off_t(size)) != 0) {
            error = "cannot size the SD card image " + path;
            close();
            return false;
        }
    } else {
        struct stat st;
        if (fstat(_fd, &st) != 0) {
            error = "cannot read the SD card image " + path;
            close();
            return false;
        }
        // An existing image keeps its own size, whatever the caller asked for.
        size = uint64_t(st.st_size);
    }
    _high_capacity = size > STANDARD_CAPACITY_LIMIT;
    _blocks = uint32_t(size / BLOCK_SIZE);
    // Needs _high_capacity and _blocks, and may round _blocks down, so it comes before the format
    // that fills the card.
    build_registers();
    if (fresh && !format(FAT_MkfsOptions(), error)) {
        close();
        if (!path.empty()) {
            // A half-formatted file left behind would be taken as a good card by the next open,
            // which formats only new files.
            unlink(path.c_str());
        }
        return false;
    }
    power_up();
    return true;
}

bool SDCard::format(const FAT_MkfsOptions &opt, std::string &error)
{
    // The disk callbacks get no pointer to the card, so this shared one must be set for the whole
    // of f_mkfs; only one card can be formatted at a time.
    formatting = this;
    fat_attach_disk(FORMAT_DRIVE, &format_ops);
    uint8_t work[16 * BLOCK_SIZE];
    const FRESULT res = f_mkfs("1:", &opt, work, sizeof(work));
    fat_attach_disk(FORMAT_DRIVE, nullptr);
    formatting = nullptr;
    if (res != FR_OK) {
        error = "cannot format the SD card image " + _path + ": result " + std::to_string(int(res));
        return false;
    }
    return true;
}

void SDCard::close()
{
    if (_fd >= 0) {
        ::close(_fd);
    }
    _fd = -1;
    _blocks = 0;
}

void SDCard::build_registers()
{
    memset(_csd, 0, sizeof(_csd));
    if (_high_capacity) {
        // Version 2.0: capacity = (C_SIZE + 1) x 512 KiB.
        const uint32_t c_size = _blocks / 1024 - 1;
        // Drops the blocks past the last whole 512 KiB, so the size the host works out matches
        // what block_address accepts. 8 GiB is 16777216 blocks, giving c_size 16383.
        _blocks = (c_size + 1) * 1024;
        const uint8_t v2[16] = {0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00, uint8_t((c_size >> 16) & 0x3F),
                                uint8_t(c_size >> 8), uint8_t(c_size), 0x7F, 0x80, 0x0A, 0x40, 0x00, 0x00};
        memcpy(_csd, v2, sizeof(v2));
    } else {
        // Version 1.0: capacity = (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN, the
        // largest such size not above the image.
        uint32_t read_bl_len = 9;
        uint32_t mult = 0;
        uint64_t unit = 0;
        // Tries the smallest unit first, as it loses least to rounding. An image of 1 GiB passes
        // over the units up to 128 KiB and stops at 256 KiB, with read_bl_len 9, mult 7 and
        // 1073741824 / 262144 = 4096 units, so c_size is 4095, the most its 12 bits hold.
        for (read_bl_len = 9; read_bl_len <= 11; read_bl_len++) {
            for (mult = 0; mult <= 7; mult++) {
                unit = uint64_t(1) << (mult + 2 + read_bl_len);
                if (uint64_t(_blocks) * BLOCK_SIZE / unit <= 4096) {
                    break;
                }
            }
            if (mult <= 7) {
                break;
            }
        }
        const uint32_t c_size = uint32_t(uint64_t(_blocks) * BLOCK_SIZE / unit) - 1;
        _blocks = uint32_t((uint64_t(c_size) + 1) * unit / BLOCK_SIZE);
        _csd[0] = 0x00;
        _csd[1] = 0x26;
        _csd[2] = 0x00;
        _csd[3] = 0x32;
        _csd[4] = 0x5F;
        _csd[5] = uint8_t(0x50 | read_bl_len);
        // c_size is split over three bytes: its top 2 bits here, the next 8 in byte 7 and the last
        // 2 at the top of byte 8.
        _csd[6] = uint8_t(0x80 | ((c_size >> 10) & 0x03));
        _csd[7] = uint8_t(c_size >> 2);
        _csd[8] = uint8_t((c_size & 0x03) << 6 | 0x2D);
        _csd[9] = uint8_t(0xB4 | ((mult >> 1) & 0x03));
        _csd[10] = uint8_t((mult & 0x01) << 7 | 0x7F);
        _csd[11] = 0x80;
        _csd[12] = 0x0A;
        _csd[13] = 0x40;
        _csd[14] = 0x00;
    }
    // The CRC sits in the top seven bits above a fixed 1; it comes last because it covers the
    // other 15 bytes.
    _csd[15] = uint8_t(crc7(_csd, 15) << 1 | 1);
    const uint8_t cid[16] = {0x5A, 'Z', 'V', 'Z', 'V', 'S', 'I', 'M', 0x10, 0x12, 0x34, 0x56, 0x78, 0x01, 0x8A, 0x00};
    memcpy(_cid, cid, sizeof(cid));
    _cid[15] = uint8_t(crc7(_cid, 15) << 1 | 1);
}

void SDCard::set_present(bool present)
{
    if (present && !_present) {
        // A card put in comes up from power-on.
        clear_faults();
        power_up();
    }
    _present = present;
}

void SDCard::clear_faults()
{
    // A card that comes back starts from power-on.
    if (_dead) {
        power_up();
    }
    _dead = false;
    _fail_after = -1;
}

// Brings back the state of a card just powered, idle and waiting for a command. CMD0 uses it too,
// so the image, the counters and the faults are left alone.
void SDCard::power_up()
{
    _idle = true;
    _app = false;
    _op_cond_polls = 0;
    _status = 0;
    _phase = Phase::COMMAND;
    _cmd_len = 0;
    _out_len = 0;
    _out_pos = 0;
}

bool SDCard::read_block(uint32_t lba, uint8_t *out) const
{
    if (_fd < 0 || lba >= _blocks) {
        return false;
    }
    return pread(_fd, out, BLOCK_SIZE, off_t(uint64_t(lba) * BLOCK_SIZE)) == ssize_t(BLOCK_SIZE);
}

bool SDCard::write_block(uint32_t lba, const uint8_t *in)
{
    if (_fd < 0 || lba >= _blocks) {
        return false;
    }
    return pwrite(_fd, in, BLOCK_SIZE, off_t(uint64_t(lba) * BLOCK_SIZE)) == ssize_t(BLOCK_SIZE);
}

void SDCard::queue(uint8_t b)
{
    if (_out_pos == _out_len) {
        _out_pos = 0;
        _out_len = 0;
    }
    if (_out_len < sizeof(_out)) {
        _out[_out_len++] = b;
    }
}

void SDCard::queue_r1(uint8_t r1)
{
    // One byte of response time, as a card takes.
    queue(0xFF);
    queue(r1);
}

void SDCard::queue_data(const uint8_t *data, uint32_t n)
{
    queue(0xFF);
    queue(TOKEN_START_BLOCK);
    for (uint32_t i = 0; i < n; i++) {
        queue(data[i]);
    }
    const uint16_t crc = crc16(data, n);
    queue(uint8_t(crc >> 8));
    queue(uint8_t(crc));
}

// Counts down to a planned failure: with _fail_after at 2 the next two block operations go ahead
// and the third leaves the card dead. A negative count plans none.
bool SDCard::count_operation()
{
    if (_fail_after == 0) {
        _dead = true;
        return false;
    }
    if (_fail_after > 0) {
        _fail_after--;
    }
    return true;
}

void SDCard::queue_next_read_block()
{
    uint8_t block[BLOCK_SIZE];
    // The range test comes first, so a read past the end does not use up a planned operation. If
    // the card dies here the token never gets out, as exchange answers 0xFF from then on.
    if (_lba >= _blocks || !count_operation() || !read_block(_lba, block)) {
        // An error token: out of range, or the card failed.
        _phase = Phase::COMMAND;
        queue(0xFF);
        queue(_lba >= _blocks ? 0x08 : 0x01);
        return;
    }
    _blocks_read++;
    _lba++;
    queue_data(block, BLOCK_SIZE);
}

// A high-capacity card takes block numbers and a standard one byte addresses: 1024 is block 2,
// 1000 is refused. On false the error reply is already queued, so the caller adds nothing.
bool SDCard::block_address(uint32_t arg, uint32_t &lba)
{
    if (_high_capacity) {
        lba = arg;
    } else {
        if (arg % BLOCK_SIZE != 0) {
            queue_r1(R1_ADDRESS_ERROR);
            return false;
        }
        lba = arg / BLOCK_SIZE;
    }
    if (lba >= _blocks) {
        queue_r1(R1_PARAMETER_ERROR);
        return false;
    }
    return true;
}

void SDCard::app_command(uint8_t cmd, uint32_t arg)
{
    if (cmd == 41) {
        // A high-capacity card stays idle for a host that does not take it.
        if (_high_capacity && !(arg & HCS)) {
            queue_r1(0x01);
        } else if (_op_cond_polls < OP_COND_BUSY_POLLS) {
            _op_cond_polls++;
            queue_r1(0x01);
        } else {
            // Reached on the third poll that passes the capacity test since power-up or CMD0; from
            // now on the other commands are open.
            _idle = false;
            queue_r1(0x00);
        }
        return;
    }
    // Other application commands are not modelled.
    queue_r1(uint8_t(r1_flags() | R1_ILLEGAL_COMMAND));
}

void SDCard::command(uint8_t cmd, uint32_t arg)
{
    _commands++;
    // The CMD55 mark covers one command only. It is looked at before the idle test so that ACMD41
    // gets through while the card is idle.
    if (_app) {
        _app = false;
        app_command(cmd, arg);
        return;
    }
    const bool allowed_idle = cmd == 0 || cmd == 8 || cmd == 55 || cmd == 58 || cmd == 59;
    if (_idle && !allowed_idle) {
        queue_r1(uint8_t(0x01 | R1_ILLEGAL_COMMAND));
        return;
    }
    switch (cmd) {
    case 0:
        // Must come before the reply, since it empties the output queue.
        power_up();
        queue_r1(0x01);
        break;
    case 8:
        // Nothing is queued, so the host reads 0xFF and sees no answer.
        if (_ignored_connects > 0) {
            _ignored_connects--;
            break;
        }
        queue_r1(r1_flags());
        queue(0x00);
        queue(0x00);
        // Echoes the voltage field and check pattern: 0x1AA comes back as 00 00 01 AA.
        queue(uint8_t((arg >> 8) & 0x0F));
        queue(uint8_t(arg));
        break;
    case 9:
        queue_r1(0x00);
        queue_data(_csd, sizeof(_csd));
        break;
    case 10:
        queue_r1(0x00);
        queue_data(_cid, sizeof(_cid));
        break;
    case 12:
        // R1b: a stuff byte, R1, then busy.
        _phase = Phase::COMMAND;
        // Throws away the rest of the streamed block, so the reply is the next thing the host
        // reads.
        _out_len = 0;
        _out_pos = 0;
        queue(0xFF);
        queue(0x00);
        queue(0x00);
        queue(0x00);
        break;
    case 13:
        queue_r1(0x00);
        queue(_status);
        _status = 0;
        break;
    case 16:
        queue_r1(arg == BLOCK_SIZE ? 0x00 : R1_PARAMETER_ERROR);
        break;
    case 17:
    case 18:
        if (block_address(arg, _lba)) {
            queue_r1(0x00);
            // A multiple read streams blocks until CMD12; an error token ends it.
            _phase = cmd == 18 ? Phase::READ_STREAM : Phase::COMMAND;
            // Called after the phase is set, because on an error it puts the phase back to
            // COMMAND.
            queue_next_read_block();
        }
        break;
    case 24:
    case 25:
        if (block_address(arg, _lba)) {
            queue_r1(0x00);
            // Opens a run for this command; received_block counts its accepted blocks there.
            _write_runs.push_back(0);
            _multi_write = cmd == 25;
            _phase = Phase::WRITE_WAIT_TOKEN;
        }
        break;
    case 55:
        _app = true;
        queue_r1(r1_flags());
        break;
    case 58: {
        // A ready high-capacity card gives 0xC0FF8000.
        const uint32_t ocr = OCR_VOLTAGES | (_idle ? 0 : OCR_POWERED_UP) | (_high_capacity ? OCR_CCS : 0);
        queue_r1(r1_flags());
        queue(uint8_t(ocr >> 24));
        queue(uint8_t(ocr >> 16));
        queue(uint8_t(ocr >> 8));
        queue(uint8_t(ocr));
        break;
    }
    case 59:
        queue_r1(r1_flags());
        break;
    default:
        queue_r1(uint8_t(r1_flags() | R1_ILLEGAL_COMMAND));
        break;
    }
}

void SDCard::received_block()
{
    uint8_t response = DATA_ACCEPTED;
    if (_write_protected) {
        response = DATA_WRITE_ERROR;
        _status |= STATUS_WP_VIOLATION;
    } else if (_lba >= _blocks || !count_operation() || !write_block(_lba, _data)) {
        // A card that died sends no response at all; one that merely failed the block says so.
        if (_dead) {
            _phase = Phase::COMMAND;
            return;
        }
        response = DATA_WRITE_ERROR;
        _status |= STATUS_ERROR;
    } else {
        _blocks_written++;
        _lba++;
        if (!_write_runs.empty()) {
            _write_runs.back()++;
        }
    }
    queue(response);
    for (uint16_t i = 0; i < _busy_bytes; i++) {
        queue(0x00);
    }
    // A multiple write goes back to waiting for a token, even after a refused block.
    _phase = _multi_write ? Phase::WRITE_WAIT_TOKEN : Phase::COMMAND;
}

void SDCard::select()
{
    _cmd_len = 0;
}

// A write keeps its phase here, so the host may release the card between the command and its data.
void SDCard::deselect()
{
    // What the host did not clock out is gone; a read stream ends with the transaction.
    _out_len = 0;
    _out_pos = 0;
    _cmd_len = 0;
    if (_phase == Phase::READ_STREAM) {
        _phase = Phase::COMMAND;
    }
}

// The answer byte is picked before the host's byte is looked at, as both cross the wire together;
// a reply can start on the next call at the earliest.
uint8_t SDCard::exchange(uint8_t mosi)
{
    if (!_present || _dead || _fd < 0) {
        return 0xFF;
    }
    uint8_t miso = 0xFF;
    if (_out_pos < _out_len) {
        miso = _out[_out_pos++];
    } else if (_phase == Phase::READ_STREAM) {
        queue_next_read_block();
        if (_out_pos < _out_len) {
            miso = _out[_out_pos++];
        }
    }
    switch (_phase) {
    case Phase::WRITE_WAIT_TOKEN:
        if (mosi == TOKEN_START_BLOCK || (mosi == TOKEN_START_MULTI_WRITE && _multi_write)) {
            _phase = Phase::WRITE_DATA;
            _data_len = 0;
        } else if (mosi == TOKEN_STOP_MULTI_WRITE && _multi_write) {
            _phase = Phase::COMMAND;
            queue(0xFF);
            for (uint16_t i = 0; i < _busy_bytes; i++) {
                queue(0x00);
            }
        }
        return miso;
    case Phase::WRITE_DATA:
        _data[_data_len++] = mosi;
        if (_data_len >= sizeof(_data)) {
            _data_len = 0;
            received_block();
        }
        return miso;
    case Phase::COMMAND:
    case Phase::READ_STREAM:
        // A command starts with 01 in its top bits; the host sends 0xFF while it listens.
        if (_cmd_len == 0 && (mosi & 0xC0) != 0x40) {
            return miso;
        }
        _cmd[_cmd_len++] = mosi;
        if (_cmd_len == sizeof(_cmd)) {
            _cmd_len = 0;
            const uint32_t arg = uint32_t(_cmd[1]) << 24 | uint32_t(_cmd[2]) << 16 | uint32_t(_cmd[3]) << 8 | _cmd[4];
            // Drops the 01 start bits: 0x51 is CMD17.
            const uint8_t cmd = _cmd[0] & 0x3F;
            // While streaming, only CMD12 is heard; others are dropped without a reply and the
            // blocks go on.
            if (_phase == Phase::READ_STREAM && cmd != 12) {
                return miso;
            }
            if (_phase == Phase::COMMAND) {
                // Clears what is left of an older answer, so that it is not read as the start of
                // this one.
                _out_len = 0;
                _out_pos = 0;
            }
            command(cmd, arg);
        }
        return miso;
    }
    return miso;
}

} // namespace chips
} // namespace zavik

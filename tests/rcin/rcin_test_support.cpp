/*
 * Builds receiver frames byte by byte, turns bytes into the pulse widths of a serial line, and
 * supplies the HAL calls that the decoders need in a test program. Time is one variable, now_us,
 * that tests advance by hand; the HAL clock functions only read it, so nothing moves unless a test
 * moves it. Each encoder computes its checksum last, over bytes already in place. The semaphores
 * grant every request at once, which holds only while a single thread runs.
 */
#include "tests/rcin/rcin_test_support.h"

#include "core/hal/Semaphores.h"
#include "core/hal/system.h"
#include "core/math/crc.h"

#include <stdio.h>
#include <stdlib.h>

#include <new>

namespace rcin_test {
uint64_t now_us = 1000000;

// Works in two passes: bits become runs of equal line level, then runs become pairs of high and
// low time. Parity also selects the second stop bit, so a byte takes 12 bit times with it and 10
// without.
std::vector<Pulse> serial_pulses(const std::vector<std::vector<uint8_t>> &frames, uint32_t baud, bool even_parity,
                                 bool inverted, uint32_t gap_us)
{
    // Logical levels, one per bit time, then runs of the physical line.
    std::vector<std::pair<bool, uint32_t>> runs;  // level, duration us
    // Neighbouring runs of one level merge, as a capture sees only edges. An inverted SBUS frame
    // ending in 0x00 at 100000 baud gives 100 us high, then 20 us of stop bits joined to the gap:
    // 7020 us low.
    auto add = [&](bool level, uint32_t us) {
        if (!runs.empty() && runs.back().first == level) {
            runs.back().second += us;
        } else {
            runs.push_back({level, us});
        }
    };
    const double bit_us = 1e6 / baud;
    double t = 0;
    uint32_t emitted = 0;
    auto bit = [&](bool level) {
        t += bit_us;
        // Rounds the running end time, not each bit, so errors do not add up. At 115200 baud a bit
        // lasts 8.68 us and the first three come out as 9, 8 and 9 us.
        const uint32_t end = uint32_t(t + 0.5);
        add(level != inverted, end - emitted);
        emitted = end;
    };
    // An edge before the idle line, so that the idle run is captured too.
    add(inverted, 50);
    add(!inverted, gap_us);
    for (const auto &frame : frames) {
        for (uint8_t b : frame) {
            bit(false);
            int ones = 0;
            for (int i = 0; i < 8; i++) {
                bit(((b >> i) & 1) != 0);
                ones += (b >> i) & 1;
            }
            if (even_parity) {
                bit((ones & 1) != 0);
                bit(true);
            }
            bit(true);
        }
        add(!inverted, gap_us);
        // Both counters skip the gap together; otherwise the next start bit would contain the gap
        // a second time.
        t += gap_us;
        emitted += gap_us;
    }
    add(inverted, 50);  // a final edge so the last idle run is captured
    add(!inverted, 50);
    // Captures pair a high run with the low run after it.
    std::vector<Pulse> pulses;
    // A normal line starts with a low run, which has no high run before it and is skipped. A last
    // high run without a low partner is dropped by the loop condition.
    size_t i = runs.front().first ? 0 : 1;
    for (; i + 1 < runs.size(); i += 2) {
        pulses.push_back({runs[i].second, runs[i + 1].second});
    }
    return pulses;
}

std::vector<uint8_t> sbus_frame(const uint16_t raw[16], uint8_t flags)
{
    std::vector<uint8_t> f(25, 0);
    f[0] = 0x0F;
    uint32_t bitpos = 0;
    for (int ch = 0; ch < 16; ch++) {
        // Channels are packed 11 bits each, lowest bit first, across byte borders: 16 * 11 = 176
        // bits fill bytes 1 to 22. Bit 0 of channel 1 is bit 11 of the stream, so it lands in byte
        // 2, bit 3. Raw bits above the eleventh are ignored.
        for (int b = 0; b < 11; b++, bitpos++) {
            if ((raw[ch] >> b) & 1) {
                f[1 + bitpos / 8] |= uint8_t(1u << (bitpos % 8));
            }
        }
    }
    f[23] = flags;
    f[24] = 0x00;
    return f;
}

std::vector<uint8_t> ibus_frame(const uint16_t ch[14])
{
    std::vector<uint8_t> f = {0x20, 0x40};
    for (int i = 0; i < 14; i++) {
        f.push_back(uint8_t(ch[i] & 0xFF));
        f.push_back(uint8_t(ch[i] >> 8));
    }
    // The checksum is 0xFFFF less every byte so far, header included. With all channels zero that
    // is 0xFFFF - 0x60 = 0xFF9F, sent as 0x9F, 0xFF.
    uint16_t sum = 0xFFFF;
    for (uint8_t b : f) {
        sum = uint16_t(sum - b);
    }
    f.push_back(uint8_t(sum & 0xFF));
    f.push_back(uint8_t(sum >> 8));
    return f;
}

std::vector<uint8_t> sumd_frame(uint8_t status, const std::vector<uint16_t> &us)
{
    std::vector<uint8_t> f = {0xA8, status, uint8_t(us.size())};
    for (uint16_t v : us) {
        // The wire unit is an eighth of a microsecond: 1100 becomes 8800, or 0x2260. Widths above
        // 8191 would wrap in 16 bits.
        const uint16_t d = uint16_t(v * 8);
        f.push_back(uint8_t(d >> 8));
        f.push_back(uint8_t(d & 0xFF));
    }
    const uint16_t crc = crc_xmodem(f.data(), uint16_t(f.size()));
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc & 0xFF));
    return f;
}

std::vector<uint8_t> srxl_v1_frame(const uint16_t raw[12])
{
    std::vector<uint8_t> f = {0xA1};
    for (int i = 0; i < 12; i++) {
        f.push_back(uint8_t(raw[i] >> 8));
        f.push_back(uint8_t(raw[i] & 0xFF));
    }
    // The CRC covers the 0xA1 header and the 24 channel bytes, and goes out high byte first like
    // the channels.
    const uint16_t crc = crc_xmodem(f.data(), uint16_t(f.size()));
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc & 0xFF));
    return f;
}

// Packs two 12-bit values into three bytes: 0xABC and 0xDEF become 0xAB, 0xCD, 0xEF. The list must
// have an even length, since each pass reads two entries, and a value over 12 bits would spoil its
// neighbour.
std::vector<uint8_t> st24_frame(uint8_t type, const std::vector<uint16_t> &raw)
{
    std::vector<uint8_t> packet = {type, 0x12, 0x34, 100, 0};
    for (size_t i = 0; i < raw.size(); i += 2) {
        packet.push_back(uint8_t(raw[i] >> 4));
        packet.push_back(uint8_t((raw[i] & 15) << 4 | raw[i + 1] >> 8));
        packet.push_back(uint8_t(raw[i + 1] & 0xFF));
    }
    std::vector<uint8_t> f = {0x55, 0x55, uint8_t(packet.size() + 1)};
    f.insert(f.end(), packet.begin(), packet.end());
    // The CRC leaves out the two 0x55 bytes but includes the length byte, which itself counts the
    // packet plus this CRC.
    f.push_back(crc_crc8(&f[2], uint8_t(f.size() - 2)));
    return f;
}

} // namespace rcin_test

uint64_t ZV_HAL::micros64()
{
    return rcin_test::now_us;
}
uint32_t ZV_HAL::micros()
{
    return uint32_t(rcin_test::now_us);
}
uint32_t ZV_HAL::millis()
{
    // Divides in 64 bits before narrowing, so milliseconds do not jump when the 32-bit microsecond
    // count wraps.
    return uint32_t(rcin_test::now_us / 1000);
}

void ZV_HAL::panic(const char *errormsg, ...)
{
    // Prints the format string as it stands, without its arguments; abort() then ends the whole
    // test program.
    fprintf(stderr, "panic: %s\n", errormsg);
    abort();
}

// The decoders here run in the test's one thread; the CAN input's lock needs no real semaphore.
namespace {
class NoSemaphore : public ZV_HAL::Semaphore {
public:
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};

// A wait returns true at once whether or not anyone signalled, so code under test cannot block
// here.
class NoBinarySemaphore : public ZV_HAL::BinarySemaphore {
public:
    bool wait(uint32_t) override { return true; }
    bool wait_blocking() override { return true; }
    void signal() override {}
    void signal_ISR() override {}
};
} // namespace

ZV_HAL::BinarySemaphore *ZV_HAL::construct_binary_semaphore(void *storage, size_t size, bool)
{
    // Builds the object in the caller's storage and allocates nothing; storage that is too small
    // yields a null pointer.
    return size >= sizeof(NoBinarySemaphore) ? new (storage) NoBinarySemaphore() : nullptr;
}

ZV_HAL::Semaphore *ZV_HAL::construct_semaphore(void *storage, size_t size)
{
    return size >= sizeof(NoSemaphore) ? new (storage) NoSemaphore() : nullptr;
}

bool ZV_HAL::in_main_thread()
{
    return true;
}

void ZV_HAL::set_persistent_sem_line(uint16_t)
{
}

// The far end of a simulated serial port for the serial tests, and the bytes they send.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/mcu/sim/SerialDevice.h"

namespace serial_test {

// Byte i of a test stream: no short run of it repeats.
inline uint8_t pattern(size_t i)
{
    return uint8_t(i * 7 + i / 251);
}

// Whether bytes are the stream's from byte `from` on.
inline bool is_pattern(const std::vector<uint8_t> &bytes, size_t from = 0)
{
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != pattern(from + i)) {
            return false;
        }
    }
    return true;
}

// Records what the firmware sends, with the time each byte finished on the line, and the
// line settings last set.
struct SerialRecorder : mcu::sim::SerialDevice {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> at;
    mcu::SerialConfig config;

    void on_receive(const uint8_t *data, size_t n) override
    {
        bytes.insert(bytes.end(), data, data + n);
        at.insert(at.end(), n, zk::now_us64());
    }
    void on_config(const mcu::SerialConfig &c) override { config = c; }
    // Bytes finished by time t.
    size_t count_until(uint64_t t) const { return size_t(std::upper_bound(at.begin(), at.end(), t) - at.begin()); }
    // Sends the stream's bytes from `from` on to the firmware.
    void send_pattern(size_t n, size_t from = 0)
    {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; i++) {
            data[i] = pattern(from + i);
        }
        send(data.data(), n);
    }
};

} // namespace serial_test

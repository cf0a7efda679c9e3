// The output driver's bit-banged serial link to one ESC over its output pin: bytes go out as
// update-DMA bursts of one bit per period, and come back as edges on the pin.
#include "core/hal/ZV_HAL.h"
#include "platform/board/RCOutput.h"

namespace ChibiOS {

namespace {

constexpr uint32_t SERIAL_BIT_WIDTH = 10;
constexpr uint8_t BITS_PER_BYTE = 10;
constexpr uint32_t WRITE_TIMEOUT_US = 2000;
constexpr uint32_t WRITE_GAP_US = 25;
constexpr uint32_t BYTE_TIMEOUT_US = 10000;

} // namespace

bool RCOutput::serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t chanmask)
{
    uint8_t timer_channel = 0;
    Group *sg = find_group(chan, timer_channel);
    if (sg == nullptr || sg->current_mode == MODE_PWM_BRUSHED || baudrate == 0) {
        return false;
    }
    _serial_group = sg;
    _serial_timer_channel = timer_channel;
    _serial_bit_time_us = 1000000u / baudrate;
    // No frames or pulses while the link is up: the pins belong to it.
    _serial_group_active = true;
    for (Group &g : _groups) {
        if ((g.ch_mask & chanmask) == 0 && &g != sg) {
            continue;
        }
        mcu::timer::stop(g.def->timer);
        if (!setup_group_DMA(g, baudrate, SERIAL_BIT_WIDTH, false)) {
            serial_end();
            return false;
        }
    }
    _serial_saved_priority = zk::set_priority(zk::PRIO_HIGHEST);
    return true;
}

bool RCOutput::serial_write_byte(uint8_t b)
{
    Group &g = *_serial_group;
    const uint32_t full = g.period;
    for (uint8_t k = 0; k < dshot::FRAME_SLOTS; k++) {
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            g.dma_buffer[k * dshot::CHANNELS_PER_SLOT + j] = 0;
        }
    }
    // Start bit low, eight data bits least significant first (a 0 pulls the line low), stop high.
    uint32_t *slots = g.dma_buffer;
    slots[_serial_timer_channel] = full;
    for (uint8_t i = 0; i < 8; i++) {
        slots[(i + 1u) * dshot::CHANNELS_PER_SLOT + _serial_timer_channel] = (b & (1u << i)) ? 0 : full;
    }
    g.burst_running = true;
    if (!mcu::timer::start_burst(g.def->timer, g.dma_buffer, BITS_PER_BYTE, dshot_burst_done, &g)) {
        g.burst_running = false;
        return false;
    }
    const uint64_t deadline = zk::now_us64() + WRITE_TIMEOUT_US;
    zk::sleep_us(_serial_bit_time_us * (BITS_PER_BYTE + 1));
    while (g.burst_running && zk::now_us64() < deadline) {
        zk::sleep_us(_serial_bit_time_us);
    }
    if (g.burst_running) {
        mcu::timer::cancel_burst(g.def->timer);
        g.burst_running = false;
        return false;
    }
    return true;
}

bool RCOutput::serial_write_bytes(const uint8_t *bytes, uint16_t len)
{
    if (!_serial_group_active || _serial_group == nullptr) {
        return false;
    }
    _serial_group->dma_handle->lock();
    bool ok = true;
    for (uint16_t i = 0; ok && i < len; i++) {
        ok = serial_write_byte(bytes[i]);
    }
    _serial_group->dma_handle->unlock();
    zk::sleep_us(WRITE_GAP_US);
    return ok;
}

void RCOutput::serial_edge(void *arg)
{
    RCOutput &out = *static_cast<RCOutput *>(arg);
    const uint8_t n = out._serial_edge_count;
    if (n >= SERIAL_EDGES) {
        return;
    }
    const mcu::gpio::Line pad = out._serial_group->def->channels[out._serial_timer_channel].pad;
    out._serial_edge_us[n] = zk::now_us64();
    out._serial_edge_level[n] = mcu::gpio::read(pad);
    out._serial_edge_count = uint8_t(n + 1);
}

// One byte from the edges: the falling edge of the start bit, then the level of each bit at
// its middle. False on a time-out or a frame without its start and stop bits.
bool RCOutput::serial_read_byte(uint8_t &b)
{
    // Edges of the byte before stay; anything from its end on belongs to this one.
    {
        const zk::syssts_t sts = zk::sys_get_status_and_lock();
        uint8_t kept = 0;
        for (uint8_t e = 0; e < _serial_edge_count; e++) {
            if (_serial_edge_us[e] >= _serial_read_from_us) {
                _serial_edge_us[kept] = _serial_edge_us[e];
                _serial_edge_level[kept] = _serial_edge_level[e];
                kept++;
            }
        }
        _serial_edge_count = kept;
        zk::sys_restore_status(sts);
    }
    const uint64_t give_up = zk::now_us64() + BYTE_TIMEOUT_US;
    while (_serial_edge_count == 0 && zk::now_us64() < give_up) {
        zk::sleep_us(_serial_bit_time_us / 2 + 1);
    }
    if (_serial_edge_count == 0 || _serial_edge_level[0]) {
        return false;
    }
    const uint64_t start = _serial_edge_us[0];
    const uint64_t end = start + uint64_t(_serial_bit_time_us) * BITS_PER_BYTE - _serial_bit_time_us / 2;
    // The stop bit's middle is enough; the next start edge may come right after it.
    _serial_read_from_us = end;
    while (zk::now_us64() < end + 1) {
        zk::sleep_us(uint32_t(end + 1 - zk::now_us64()));
    }
    uint16_t bits = 0;
    for (uint8_t i = 0; i < BITS_PER_BYTE; i++) {
        const uint64_t at = start + uint64_t(_serial_bit_time_us) * i + _serial_bit_time_us / 2;
        bool level = false;
        for (uint8_t e = 0; e < _serial_edge_count && _serial_edge_us[e] <= at; e++) {
            level = _serial_edge_level[e];
        }
        bits = uint16_t(bits | (level ? 1u << i : 0));
    }
    if ((bits & 1u) != 0 || (bits & (1u << 9)) == 0) {
        return false;
    }
    b = uint8_t(bits >> 1);
    return true;
}

uint16_t RCOutput::serial_read_bytes(uint8_t *buf, uint16_t len)
{
    if (!_serial_group_active || _serial_group == nullptr) {
        return 0;
    }
    const pwm_table::ChannelDef &ch = _serial_group->def->channels[_serial_timer_channel];
    _serial_edge_count = 0;
    _serial_read_from_us = 0;
    mcu::gpio::set_mode(ch.pad, mcu::gpio::INPUT_PULLUP);
    mcu::gpio::set_event_callback(ch.pad, serial_edge, this);
    mcu::gpio::enable_event(ch.pad, mcu::gpio::Edge::BOTH);
    uint16_t n = 0;
    while (n < len && serial_read_byte(buf[n])) {
        n++;
    }
    mcu::gpio::disable_event(ch.pad);
    mcu::gpio::set_mode(ch.pad, mcu::gpio::alternate(_serial_group->def->alternate) | mcu::gpio::OSPEED_HIGHEST);
    return n;
}

void RCOutput::serial_end()
{
    if (!_serial_group_active) {
        return;
    }
    if (_serial_saved_priority != 0) {
        zk::set_priority(_serial_saved_priority);
        _serial_saved_priority = 0;
    }
    _serial_group_active = false;
    _serial_group = nullptr;
    for (Group &g : _groups) {
        if (g.pwm_started) {
            set_group_mode(g);
        }
    }
}

} // namespace ChibiOS

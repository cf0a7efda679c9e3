/*
 * Feeds captured pulses to the RC protocol decoder and publishes each decoded frame for other
 * threads to read. _timer_tick is the producer: it drains the pulse reader, asks the decoder for a
 * new frame and copies channels, signal strength and link quality under _sem. The read methods
 * take the same semaphore, so they see whole frames. init must run first, as the tick does nothing
 * until then. Video transmitter settings are also stored from here, as parameters.
 */
#include "platform/board/RCInput.h"

#include <string.h>

#include "core/frame/ZV_SerialManager.h"
#include "core/hal/ZV_HAL.h"
#include "core/hal/system.h"
#include "core/param/ZV_Param.h"
#include "core/rc/RC_Channels.h"

namespace ChibiOS {

namespace {
constexpr uint8_t SEVERITY_DEBUG = 7;

// An unknown parameter is left alone, and an equal value is not saved again, which spares the
// storage a needless write.
void save_if_changed(const char *name, float value)
{
    float old;
    if (ZV_Param::get(name, old) && old != value) {
        ZV_Param::set_and_save_by_name(name, value);
    }
}
} // namespace

void RCInput::init()
{
    if (_init) {
        return;
    }
    ZV_RCProtocol &rcprot = ZV::RC();
    rcprot.init(*this);
    // A serial port set for RC input goes to the front end, which opens it while it scans.
    const ZV_SerialManager *serial_manager = ZV_SerialManager::get_singleton();
    if (serial_manager != nullptr && !rcprot.has_uart()) {
        ZV_HAL::UARTDriver *uart = serial_manager->find_serial(ZV_SerialManager::SerialProtocol_RCIN, 0);
        if (uart != nullptr) {
            rcprot.add_uart(uart);
        }
    }
    _sig_reader.attach_capture_timer();
    _pulse_input_enabled = true;
    // Set last, because the tick uses this flag to tell that the decoder and the capture timer are
    // ready.
    _init = true;
}

bool RCInput::new_input()
{
    WITH_SEMAPHORE(_sem);
    const bool fresh = _last_receive_us != _last_read_us;
    // Takes the frame's own time stamp, so the first caller uses up the news and later callers get
    // false until another frame arrives. Several frames between two calls count as one.
    _last_read_us = _last_receive_us;
    return fresh;
}

uint8_t RCInput::num_channels()
{
    WITH_SEMAPHORE(_sem);
    return _num_channels;
}

uint16_t RCInput::read(uint8_t ch)
{
    WITH_SEMAPHORE(_sem);
    return ch < _num_channels && ch < MAX_CHANNELS ? _rc_values[ch] : 0;
}

uint8_t RCInput::read(uint16_t *periods, uint8_t len)
{
    if (len > MAX_CHANNELS) {
        len = MAX_CHANNELS;
    }
    WITH_SEMAPHORE(_sem);
    // Copies len entries even beyond _num_channels, where values from an earlier, longer frame may
    // remain. The return value is the count copied, not the count received.
    memcpy(periods, _rc_values, len * sizeof(periods[0]));
    return len;
}

int16_t RCInput::get_rssi()
{
    WITH_SEMAPHORE(_sem);
    return _rssi;
}

int16_t RCInput::get_rx_link_quality()
{
    WITH_SEMAPHORE(_sem);
    return _rx_link_quality;
}

// The result only says that binding was started; dsmMode has no effect.
bool RCInput::rc_bind(int dsmMode)
{
    ZV::RC().start_bind();
    return true;
}

void RCInput::pulse_input_enable(bool enable)
{
    if (enable == _pulse_input_enabled) {
        return;
    }
    _pulse_input_enabled = enable;
    if (!enable) {
        _sig_reader.disable();
    } else if (_init) {
        _sig_reader.attach_capture_timer();
    }
}

void RCInput::_timer_tick()
{
    if (!_init) {
        return;
    }
    ZV_RCProtocol &rcprot = ZV::RC();
    if (_pulse_input_enabled) {
        uint32_t w0, w1;
        // Draining comes before the check for new input, so a frame completed by these pulses is
        // published in the same tick.
        while (_sig_reader.read(w0, w1)) {
            rcprot.process_pulse(w0, w1);
        }
    }
    if (rcprot.new_input()) {
        WITH_SEMAPHORE(_sem);
        _last_receive_us = ZV_HAL::micros64();
        uint8_t n = rcprot.num_channels();
        // Limits the copy to the size of _rc_values when the decoder reports more channels.
        if (n > MAX_CHANNELS) {
            n = MAX_CHANNELS;
        }
        rcprot.read(_rc_values, n);
        _num_channels = n;
        _rssi = rcprot.get_RSSI();
        _rx_link_quality = rcprot.get_rx_link_quality();
        _last_protocol = rcprot.protocol_name();
        _last_source = rcprot.detected_with_bytes() ? SOURCE_BYTES : SOURCE_PULSES;
    }
    // Sends one message for each change of protocol or source, outside the semaphore so that
    // readers are not held up. Names are compared by pointer, not by text.
    if (_last_protocol != nullptr &&
        (_last_protocol != _reported_protocol || _last_source != _reported_source)) {
        _reported_protocol = _last_protocol;
        _reported_source = _last_source;
        ZV_HAL::send_status_text(SEVERITY_DEBUG, "RCInput: decoding %s(%u)", _last_protocol, unsigned(_last_source));
    }
}

uint32_t RCInput::rc_options()
{
    const RC_Channels *set = RC_Channels::get_singleton();
    // Until the RC_Channels object exists, no option counts as set.
    return set != nullptr ? set->options() : 0;
}

uint32_t RCInput::rc_protocols()
{
    return RC_Channels::enabled_protocols();
}

void RCInput::write_rcda(uint64_t time_us, uint32_t timestamp_us, uint8_t protocol, uint8_t len,
                         const uint32_t words[10])
{
    // The streaming "RCDA" record needs the logger's run-time record writer, which this board
    // does not reach yet.
}

void RCInput::set_vtx(int8_t band, uint8_t channel, uint16_t power_mw, bool pitmode)
{
    // A negative band leaves the stored band as it is, just as a power of 0 does below; the
    // channel has no such value.
    if (band >= 0) {
        save_if_changed("VTX_BAND", float(band));
    }
    save_if_changed("VTX_CHANNEL", float(channel));
    float options;
    if (ZV_Param::get("VTX_OPTIONS", options)) {
        // Only bit 0 follows pitmode and the other bits are kept: stored options of 5 become 4
        // when pitmode is false, and 4 becomes 5 when it is true.
        const uint32_t o = (uint32_t(options) & ~1u) | (pitmode ? 1u : 0u);
        save_if_changed("VTX_OPTIONS", float(o));
    }
    if (power_mw != 0) {
        save_if_changed("VTX_POWER", float(power_mw));
    }
}

} // namespace ChibiOS

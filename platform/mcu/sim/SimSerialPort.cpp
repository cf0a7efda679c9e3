/*
 * Moves bytes between two ring queues and a bound endpoint, paced by kernel events. Outgoing bytes
 * go from write through tx_next into the wire buffer, and tx_handler passes them to the endpoint
 * when their line time is over. Incoming bytes take the reverse path: rx_fetch pulls and stamps
 * them, and rx_deliver queues them for read. The _tx and _rx states decide which event or endpoint
 * call may carry on, and they change under Critical. The port must be started before bytes flow,
 * while an endpoint may be bound before or after that.
 */
#include "platform/mcu/sim/SimSerialPort.h"

#include <algorithm>

#include "platform/mcu/sim/Critical.h"

namespace mcu {
namespace sim {

// Start bit, 8 data bits, optional parity and the stop bits: 10 without parity and with one stop
// bit, 12 with parity and two.
uint32_t SimSerialPort::frame_bits() const
{
    return 1u + 8u + (_config.parity != Parity::NONE ? 1u : 0u) + (_config.stop_bits == 2 ? 2u : 1u);
}

// Line time of a number of bytes, rounded up: a count from one epoch keeps the exact rate.
uint64_t SimSerialPort::line_us(uint64_t bytes) const
{
    if (_usb) {
        return (bytes * 1000000u + USB_BYTES_PER_SECOND - 1) / USB_BYTES_PER_SECOND;
    }
    uint64_t baud = _config.baud;
    // At 115200 baud and 10 bits a frame, 1 byte gives 87 us and 6 bytes give 521, not 6 times 87,
    // because rounding is applied to the total. The baud must not be 0, which start takes care of.
    return (bytes * frame_bits() * 1000000u + baud - 1) / baud;
}

// Bytes that fit in CHUNK_US, at least 1 so that slow lines still advance and at most what the
// wire buffers hold. At 115200 baud with 10-bit frames, 11520 bytes a second give 1; USB gives
// 100.
size_t SimSerialPort::chunk_bytes() const
{
    uint64_t per_second = _usb ? USB_BYTES_PER_SECOND : _config.baud / frame_bits();
    uint64_t n = per_second * CHUNK_US / 1000000u;
    return size_t(std::min<uint64_t>(std::max<uint64_t>(n, 1), WIRE_MAX));
}

void SimSerialPort::start(const SerialConfig &config)
{
    {
        Critical lock;
        // Taken before the configuration is replaced, to find out below whether the time per byte
        // changed.
        uint32_t old_bits = frame_bits();
        uint32_t old_baud = _config.baud;
        _config = config;
        // A baud of 0 means keep the present one; line_us divides by it.
        if (_config.baud == 0) {
            _config.baud = old_baud;
        }
        if (_config.stop_bits != 2) {
            _config.stop_bits = 1;
        }
        // A running port keeps its queues and the stretches already on the wire. A new rate only
        // asks both directions to begin a fresh epoch with their next stretch.
        if (_started) {
            bool changed = old_bits != frame_bits() || old_baud != _config.baud;
            _tx_rebase = _tx_rebase || changed;
            _rx_rebase = _rx_rebase || changed;
        } else {
            _started = true;
            _overruns = 0;
            if (_endpoint != nullptr) {
                _endpoint->open(this);
            }
            // Recorded without a notification, so a far end that is already there at start raises
            // no link event.
            _link_up = connected();
            // Brings the receiver out of IDLE; endpoint_readable acts only in WAITING and could
            // not do this.
            rx_fetch(false);
        }
    }
    if (_endpoint != nullptr) {
        _endpoint->configure(_config);
    }
}

void SimSerialPort::stop()
{
    Critical lock;
    if (!_started) {
        return;
    }
    halt_io();
}

// Both events are cancelled before the queues are emptied, so no handler runs on cleared state.
// Unsent and unread bytes are dropped, but the endpoint stays bound and a later start opens it
// again.
void SimSerialPort::halt_io()
{
    cancel_pending(_tx_event);
    cancel_pending(_rx_event);
    if (_endpoint != nullptr && _started) {
        _endpoint->want_read(false);
        _endpoint->want_write(false);
        _endpoint->close();
    }
    _started = false;
    _txq_head = _txq_count = 0;
    _rxq_head = _rxq_count = 0;
    _tx_wire_n = _tx_wire_done = 0;
    _rx_wire_n = _rx_wire_done = 0;
    _tx = Tx::IDLE;
    _rx = Rx::IDLE;
    _tx_rebase = _rx_rebase = false;
}

void SimSerialPort::power_up()
{
    // Comes before the endpoint is destroyed, because it still has to close it.
    halt_io();
    _endpoint.reset();
    _callback = nullptr;
    _callback_arg = nullptr;
    _config = SerialConfig();
    _line_coding = DEFAULT_LINE_CODING;
    _link_up = false;
    _overruns = 0;
}

void SimSerialPort::bind(std::unique_ptr<Endpoint> endpoint)
{
    Critical lock;
    if (_started && _endpoint != nullptr) {
        _endpoint->want_read(false);
        _endpoint->want_write(false);
        _endpoint->close();
    }
    _endpoint = std::move(endpoint);
    // On a stopped port the endpoint is only stored; start opens and configures it.
    if (!_started) {
        return;
    }
    if (_endpoint != nullptr) {
        _endpoint->open(this);
        _endpoint->configure(_config);
    }
    // Also retries a held transmitter: its remaining bytes go to the new endpoint, or are
    // discarded if there is none.
    endpoint_link_changed();
    // In the other active states the receiver asks the new endpoint by itself once its present
    // stretch is dealt with.
    if (_rx == Rx::WAITING) {
        rx_fetch(false);
    }
}

void SimSerialPort::set_callback(SerialCallback cb, void *arg)
{
    Critical lock;
    _callback = cb;
    _callback_arg = arg;
}

bool SimSerialPort::connected() const
{
    return _started && far_end_connected();
}

void SimSerialPort::set_line_coding(uint32_t baud)
{
    Critical lock;
    // A changed rate is reported as a link event, and only while connected. The new value is kept
    // either way.
    if (baud != _line_coding) {
        _line_coding = baud;
        if (connected()) {
            notify(SERIAL_EVENT_LINK);
        }
    }
}

void SimSerialPort::notify(uint32_t events)
{
    if (events != 0 && _callback != nullptr) {
        _callback(_callback_arg, events);
    }
}

// Takes what fits and returns that count, so a result below n means the queue is full. A stopped
// port takes nothing.
size_t SimSerialPort::write(const uint8_t *data, size_t n)
{
    Critical lock;
    if (!_started) {
        return 0;
    }
    size_t k = std::min(n, SERIAL_QUEUE_BYTES - _txq_count);
    for (size_t i = 0; i < k; i++) {
        _txq[(_txq_head + _txq_count + i) % SERIAL_QUEUE_BYTES] = data[i];
    }
    _txq_count += k;
    // Only an idle transmitter needs a push. Otherwise tx_hand_over finds the new bytes when the
    // present stretch is finished.
    if (_tx == Tx::IDLE && k > 0) {
        _tx_epoch_us = now_us();
        _tx_count = 0;
        tx_next();
    }
    return k;
}

size_t SimSerialPort::tx_space() const
{
    return _started ? SERIAL_QUEUE_BYTES - _txq_count : 0;
}

// Includes the part of the current stretch that the far end has not taken, so 0 means everything
// written was handed over.
size_t SimSerialPort::tx_pending() const
{
    return _txq_count + (_tx_wire_n - _tx_wire_done);
}

// Puts the next stretch from the queue on the line; false when the queue was empty.
bool SimSerialPort::tx_next()
{
    if (_txq_count == 0) {
        _tx = Tx::IDLE;
        _tx_wire_n = _tx_wire_done = 0;
        return false;
    }
    // Bytes sent at the old rate must not be priced at the new one, so counting restarts from this
    // moment.
    if (_tx_rebase) {
        _tx_epoch_us = now_us();
        _tx_count = 0;
        _tx_rebase = false;
    }
    size_t k = std::min(_txq_count, chunk_bytes());
    for (size_t i = 0; i < k; i++) {
        _tx_wire[i] = _txq[(_txq_head + i) % SERIAL_QUEUE_BYTES];
    }
    _txq_head = (_txq_head + k) % SERIAL_QUEUE_BYTES;
    _txq_count -= k;
    _tx_wire_n = k;
    _tx_wire_done = 0;
    _tx = Tx::SENDING;
    // The deadline is computed from the epoch and the total count, not from the present time, so a
    // late handler does not slow the average rate.
    zk::host::schedule(_tx_event, _tx_epoch_us + line_us(_tx_count + k), tx_handler, this);
    return true;
}

void SimSerialPort::tx_handler(void *arg)
{
    SimSerialPort *self = static_cast<SimSerialPort *>(arg);
    Critical lock;
    if (self->_tx != Tx::SENDING) {
        return;
    }
    self->_tx_count += self->_tx_wire_n;
    self->tx_hand_over();
}

// The stretch on the line is out: give it to the far end, then go on with the queue.
void SimSerialPort::tx_hand_over()
{
    size_t rest = _tx_wire_n - _tx_wire_done;
    // With no endpoint the bytes count as sent, as on an open line. That is why the HELD branch
    // below can use the endpoint without a test.
    size_t taken = _endpoint != nullptr ? _endpoint->send(_tx_wire + _tx_wire_done, rest) : rest;
    _tx_wire_done += std::min(taken, rest);
    if (_tx_wire_done < _tx_wire_n) {
        _tx = Tx::HELD;
        _endpoint->want_write(true);
        return;
    }
    if (_tx == Tx::HELD) {
        if (_endpoint != nullptr) {
            _endpoint->want_write(false);
        }
        // The line was idle while held: time starts again from here.
        _tx_rebase = true;
    }
    // tx_next runs first, so the callback sees the queue after its bytes moved to the wire. The
    // done event comes only when nothing is left to send.
    notify(tx_next() ? SERIAL_EVENT_TX_SPACE : SERIAL_EVENT_TX_DONE);
}

size_t SimSerialPort::read(uint8_t *buf, size_t n, uint64_t *arrival_us)
{
    Critical lock;
    size_t k = std::min(n, _rxq_count);
    for (size_t i = 0; i < k; i++) {
        size_t at = (_rxq_head + i) % SERIAL_QUEUE_BYTES;
        buf[i] = _rxq[at];
        // Only the last byte returned supplies the time; an empty read leaves the caller's value
        // alone.
        if (arrival_us != nullptr && i + 1 == k) {
            *arrival_us = _rxq_at[at];
        }
    }
    _rxq_head = (_rxq_head + k) % SERIAL_QUEUE_BYTES;
    _rxq_count -= k;
    // Room has appeared for a held USB stretch. Delivery continues from an event due now, not
    // inside this call.
    if (_rx == Rx::HELD && k > 0) {
        zk::host::schedule(_rx_event, now_us(), rx_handler, this);
    }
    return k;
}

// Takes the next stretch from the far end onto the line. back_to_back: the line carried a
// byte until now, so the next one follows without a gap.
void SimSerialPort::rx_fetch(bool back_to_back)
{
    if (!_started) {
        _rx = Rx::IDLE;
        return;
    }
    size_t n = _endpoint != nullptr ? _endpoint->receive(_rx_wire, chunk_bytes()) : 0;
    // Nothing to take: the receiver waits until the endpoint reports that it is readable.
    if (n == 0) {
        _rx = Rx::WAITING;
        if (_endpoint != nullptr) {
            _endpoint->want_read(true);
        }
        return;
    }
    _endpoint->want_read(false);
    // After a gap the old epoch would give arrival times in the past, so the count begins again
    // from now.
    if (!back_to_back || _rx_rebase) {
        _rx_epoch_us = now_us();
        _rx_count = 0;
        _rx_rebase = false;
    }
    for (size_t i = 0; i < n; i++) {
        // Byte i is complete only after i + 1 frames, so the first byte is stamped one frame time
        // after the epoch.
        _rx_wire_at[i] = _rx_epoch_us + line_us(_rx_count + i + 1);
    }
    _rx_count += n;
    _rx_wire_n = n;
    _rx_wire_done = 0;
    _rx = Rx::RECEIVING;
    zk::host::schedule(_rx_event, _rx_wire_at[n - 1], rx_handler, this);
}

void SimSerialPort::rx_handler(void *arg)
{
    SimSerialPort *self = static_cast<SimSerialPort *>(arg);
    Critical lock;
    if (self->_rx == Rx::RECEIVING || self->_rx == Rx::HELD) {
        self->rx_deliver();
    }
}

// The stretch on the line has arrived: into the input queue. A full queue loses bytes on a
// UART; the USB bus holds them back until the firmware reads.
void SimSerialPort::rx_deliver()
{
    bool resumed = _rx == Rx::HELD;
    uint64_t now = now_us();
    uint32_t events = 0;
    while (_rx_wire_done < _rx_wire_n) {
        size_t i = _rx_wire_done;
        // On a half-duplex line, bytes that arrive during transmission are dropped and do not
        // count as overruns.
        if (_config.half_duplex && transmitting()) {
            _rx_wire_done++;
            continue;
        }
        if (_rxq_count == SERIAL_QUEUE_BYTES) {
            // _rx_wire_done stays where it is, so the next delivery resumes with the byte that
            // found no room.
            if (_usb) {
                _rx = Rx::HELD;
                notify(events);
                return;
            }
            _overruns++;
            events |= SERIAL_EVENT_OVERRUN;
            _rx_wire_done++;
            continue;
        }
        size_t at = (_rxq_head + _rxq_count) % SERIAL_QUEUE_BYTES;
        _rxq[at] = _rx_wire[i];
        // Held bytes get the time they enter the queue, since their original line time is already
        // past.
        _rxq_at[at] = resumed ? now : _rx_wire_at[i];
        _rxq_count++;
        _rx_wire_done++;
        events |= SERIAL_EVENT_RX;
    }
    _rx_wire_n = _rx_wire_done = 0;
    notify(events);
    // The line stood still during a hold, so only an uninterrupted stretch lets the next one
    // continue its epoch.
    rx_fetch(!resumed);
}

void SimSerialPort::endpoint_readable()
{
    Critical lock;
    if (_rx == Rx::WAITING) {
        rx_fetch(false);
    }
}

void SimSerialPort::endpoint_writable()
{
    Critical lock;
    if (_tx == Tx::HELD) {
        tx_hand_over();
    }
}

void SimSerialPort::endpoint_link_changed()
{
    Critical lock;
    // A link change may mean that the endpoint will now accept the bytes it left over.
    if (_tx == Tx::HELD) {
        tx_hand_over();
    }
    bool up = connected();
    // Repeated reports of the same link state raise no event.
    if (up != _link_up) {
        _link_up = up;
        notify(SERIAL_EVENT_LINK);
    }
}

} // namespace sim
} // namespace mcu

#include "platform/board/UARTDriver.h"

#include <string.h>

#include "core/common/ExpandingString.h"
#include "core/hal/Util.h"
#include "core/hal/system.h"
#include "platform/board/usb_cdc.h"

namespace ChibiOS {

UARTDriver *UARTDriver::_serial_drivers[NUM_BOARD_SERIAL];
bool UARTDriver::_usb_initialised;
volatile bool UARTDriver::_usb_seen_active;

namespace {

constexpr const char *RX_THREAD_NAME = "UART_RX";
constexpr uint8_t NUM_DMA_STREAMS = 16;

// Stands in for the shared-stream arbitration: one lock per DMA stream.
zk::Mutex dma_stream_locks[NUM_DMA_STREAMS];

template <typename T>
T max3(T a, T b, T c)
{
    T m = a > b ? a : b;
    return m > c ? m : c;
}

} // namespace

UARTDriver::UARTDriver(const SerialDef &def) : _def(def)
{
    if (def.serial_num < NUM_BOARD_SERIAL) {
        _serial_drivers[def.serial_num] = this;
    }
}

UARTDriver::~UARTDriver()
{
    if (_def.serial_num < NUM_BOARD_SERIAL && _serial_drivers[_def.serial_num] == this) {
        _serial_drivers[_def.serial_num] = nullptr;
    }
    chip().set_callback(nullptr, nullptr);
}

UARTDriver *UARTDriver::serial_driver(uint8_t serial_num)
{
    return serial_num < NUM_BOARD_SERIAL ? _serial_drivers[serial_num] : nullptr;
}

ZV_HAL::UARTDriver *UARTDriver::console_port()
{
    UARTDriver *d = _serial_drivers[0];
    return d != nullptr && d->_tx_initialised ? d : nullptr;
}

mcu::SerialPort &UARTDriver::chip() const
{
    if (_def.is_usb) {
        return mcu::usb_serial();
    }
    return mcu::serial_port(_def.id);
}

bool UARTDriver::usb_active() const
{
    return _def.is_usb && mcu::usb_serial().connected();
}

mcu::SerialConfig UARTDriver::chip_config() const
{
    mcu::SerialConfig c;
    c.baud = _baudrate;
    c.parity = _parity == 1 ? mcu::Parity::ODD : _parity == 2 ? mcu::Parity::EVEN : mcu::Parity::NONE;
    c.stop_bits = _stop_bits;
    c.half_duplex = _half_duplex;
    return c;
}

/*
 * Start-up and shut-down.
 */

// One receive thread serves every port. A thread of that name already running means it
// exists: the kernel's registry, not a flag, so a fresh kernel gets a fresh thread.
void UARTDriver::rx_thread_start()
{
    for (zk::Thread *t = zk::registry_first(); t != nullptr; t = zk::registry_next(t)) {
        const char *n = zk::name(t);
        if (n != nullptr && strcmp(n, RX_THREAD_NAME) == 0) {
            return;
        }
    }
    if (zk::thread_create(RX_THREAD_NAME, RX_THREAD_STACK, THREAD_PRIORITY, rx_thread_body, nullptr) == nullptr) {
        ZV_HAL::panic("Could not create UART RX thread\n");
    }
}

void UARTDriver::start_tx_thread()
{
    if (_tx_thread != nullptr) {
        return;
    }
    ZV_HAL::Util::snprintf(_tx_thread_name, sizeof(_tx_thread_name), _def.is_usb ? "OTG%1u" : "UART%1u",
                           unsigned(_def.instance));
    zk::prio_t prio = _unbuffered_writes ? THREAD_PRIORITY_UNBUFFERED : THREAD_PRIORITY;
    _tx_thread = zk::thread_create(_tx_thread_name, TX_THREAD_STACK, prio, tx_thread_body, this);
    if (_tx_thread == nullptr) {
        ZV_HAL::panic("Could not create UART TX thread\n");
    }
}

// Keeps the receive path, the transmit thread and writers out of the rings: the ticks see
// the cleared flags and stay out, the one inside is waited for, then the writers' lock is
// taken (the transmit tick takes it too, so only after the tick has left). The caller
// sets the flags again and unlocks.
void UARTDriver::pause_io()
{
    zk::sys_lock();
    _rx_initialised = false;
    _tx_initialised = false;
    zk::sys_unlock();
    while (_in_rx_timer || _in_tx_timer) {
        zk::sleep_us(1000);
    }
    _write_mutex.lock();
}

void UARTDriver::_begin(uint32_t b, uint16_t rxS, uint16_t txS)
{
    if (b == 0 && rxS == 0 && txS == 0 && _rx_initialised && _tx_initialised) {
        _owner_thread = zk::self();
        return;
    }
    rx_thread_start();

    const uint32_t baud = b != 0 ? b : _baudrate;
    const uint32_t rx_size = max3<uint32_t>(rxS, MIN_RX_BUFFER, baud / 400);
    const uint32_t tx_min = _def.is_usb ? MIN_TX_BUFFER_USB : MIN_TX_BUFFER;
    const uint32_t tx_size = txS > tx_min ? txS : tx_min;
    // The console keeps its input across a baud change; other ports start afresh.
    const bool clear_rings = b != 0 && b != _baudrate && !is_console();

    // Both paths, and writers, stay out of the rings while they change.
    pause_io();

    if (rx_size != _rx_size_requested) {
        _rx_buf.set_size_best(rx_size);
        _rx_size_requested = rx_size;
    } else if (clear_rings) {
        _rx_buf.clear();
    }
    if (tx_size != _tx_size_requested) {
        _tx_buf.set_size_best(tx_size);
        _tx_size_requested = tx_size;
    } else if (clear_rings) {
        _tx_buf.clear();
    }
    if (b != 0) {
        _baudrate = b;
    }
    setup_dma();

    if (_def.is_usb) {
        usb_initialise();
        chip().set_callback(chip_event, this);
        if (!chip().is_started()) {
            chip().start(chip_config());
        }
    } else if (b != 0) {
        start_chip();
    }

    zk::sys_lock();
    _rx_initialised = _rx_buf.get_size() > 0;
    _tx_initialised = _tx_buf.get_size() > 0;
    zk::sys_unlock();
    _write_mutex.unlock();

    _owner_thread = zk::self();
    start_tx_thread();
    set_flow_control(_flow_control);
}

void UARTDriver::setup_dma()
{
    _have_rx_bounce = _def.rx_dma_stream != DMA_STREAM_NONE && !_half_duplex &&
                      (_last_options & OPTION_NODMA_RX) == 0;
    _have_tx_bounce = _def.tx_dma_stream != DMA_STREAM_NONE && (_last_options & OPTION_NODMA_TX) == 0;
    _rx_dma_enabled = _have_rx_bounce;
    _tx_dma_enabled = _have_tx_bounce && !_half_duplex;
    // At low rates a shared or contended stream costs more than it saves.
    if (_tx_dma_enabled && _baudrate <= 115200 &&
        (_contention_counter > CONTENTION_LIMIT || _def.tx_dma_shared)) {
        _tx_dma_enabled = false;
    }
    _rx_bounce_idx = 0;
}

void UARTDriver::start_chip()
{
    chip().set_callback(chip_event, this);
    chip().start(chip_config());
}

void UARTDriver::_end()
{
    pause_io();
    chip().stop();
    _rx_buf.set_size(0);
    _tx_buf.set_size(0);
    _rx_size_requested = 0;
    _tx_size_requested = 0;
    _write_mutex.unlock();
}

void UARTDriver::usb_initialise()
{
    if (_usb_initialised) {
        return;
    }
    _usb_initialised = true;
    usb_cdc::setup_usb_strings();
    // The host sees a disconnect long enough to enumerate the device afresh.
    zk::sleep_us(1500);
    mcu::SerialConfig c;
    c.baud = 0;
    mcu::usb_serial().start(c);
}

/*
 * Settings.
 */

bool UARTDriver::set_options(uint16_t options)
{
    _last_options = options;
    if (_def.is_usb) {
        return options == 0;
    }
    bool ret = true;
    // Inversion needs inversion switches and swapping a swap bit: this board has neither.
    if ((options & (OPTION_RXINV | OPTION_TXINV | OPTION_SWAP)) != 0) {
        ret = false;
    }
    const bool hd = (options & OPTION_HDPLEX) != 0;
    if (hd != _half_duplex) {
        zk::sys_lock();
        _half_duplex = hd;
        if (hd) {
            _rx_dma_enabled = false;
            _tx_dma_enabled = false;
        }
        zk::sys_unlock();
        if (chip().is_started()) {
            start_chip();
        }
    }
    // The pull-ups and pull-downs of bits 0x10..0x80 are pad settings the host chip has none of.
    return ret;
}

void UARTDriver::set_flow_control(enum flow_control flow_control_setting)
{
    if (_def.is_usb) {
        return;
    }
    if (_def.rts_line == SERIAL_LINE_NONE) {
        flow_control_setting = FLOW_CONTROL_DISABLE;
    }
    if (flow_control_setting == FLOW_CONTROL_AUTO && _flow_control != FLOW_CONTROL_AUTO) {
        _flow_started = false;
        _bytes_since_flow_start = 0;
    }
    _flow_control = flow_control_setting;
    if (_flow_control != FLOW_CONTROL_DISABLE) {
        update_rts_line();
    }
}

void UARTDriver::configure_parity(uint8_t v)
{
    if (_def.is_usb) {
        return;
    }
    _parity = v <= 2 ? v : 0;
    if (chip().is_started()) {
        start_chip();
    }
}

void UARTDriver::set_stop_bits(int n)
{
    if (_def.is_usb) {
        return;
    }
    _stop_bits = n == 2 ? 2 : 1;
    if (chip().is_started()) {
        start_chip();
    }
}

bool UARTDriver::set_unbuffered_writes(bool on)
{
    if (on != _unbuffered_writes) {
        _unbuffered_writes = on;
        if (_tx_thread != nullptr) {
            zk::event_signal(_tx_thread, EVT_TRANSMIT_UNBUFFERED);
        }
    }
    return true;
}

bool UARTDriver::set_RTS_pin(bool high)
{
    if (_def.rts_line == SERIAL_LINE_NONE || _flow_control != FLOW_CONTROL_DISABLE) {
        return false;
    }
    _rts_is_active = high;
    return true;
}

bool UARTDriver::set_CTS_pin(bool high)
{
    return _def.cts_line != SERIAL_LINE_NONE && _flow_control == FLOW_CONTROL_DISABLE;
}

// Both pins become plain inputs; the host chip has no pads to switch.
void UARTDriver::disable_rxtx(void) const {}

uint32_t UARTDriver::bw_in_bytes_per_second() const
{
    return _def.is_usb ? USB_BYTES_PER_SECOND : _baudrate / 10;
}

uint32_t UARTDriver::get_usb_baud() const
{
    return _def.is_usb ? mcu::usb_serial().line_coding_baud() : 0;
}

/*
 * Receive side.
 */

void UARTDriver::rx_thread_body(void *arg)
{
    while (true) {
        zk::sleep_us(1000);
        for (UARTDriver *d : _serial_drivers) {
            if (d != nullptr) {
                d->_rx_timer_tick();
            }
        }
    }
}

void UARTDriver::_rx_timer_tick()
{
    _in_rx_timer = true;
    if (!_rx_initialised) {
        _in_rx_timer = false;
        return;
    }
    if (_def.is_usb) {
        if (!usb_active()) {
            _in_rx_timer = false;
            return;
        }
        _usb_seen_active = true;
    }
    if (_rx_dma_enabled) {
        // A stream the interrupt did not empty is emptied and re-armed here.
        zk::sys_lock();
        if (chip().rx_available() > 0) {
            rx_dma_copy_i();
        }
        zk::sys_unlock();
    } else if (!_half_duplex) {
        read_bytes_nodma();
    }
    zk::sys_lock();
    wake_waiter_i();
    zk::reschedule_s();
    zk::sys_unlock();
    _in_rx_timer = false;
}

// The DMA completion: the stream stops, is re-armed on the other bounce buffer and the
// filled one is copied into the ring.
void UARTDriver::rx_dma_copy_i()
{
    if (!_rx_initialised || !_rx_dma_enabled) {
        return;
    }
    while (true) {
        uint8_t *bounce = _rx_bounce[_rx_bounce_idx];
        uint64_t arrival_us = 0;
        const size_t n = chip().read(bounce, BOUNCE_BYTES, &arrival_us);
        if (n == 0) {
            break;
        }
        _rx_bounce_idx ^= 1;
        store_received(bounce, uint32_t(n), arrival_us);
        if (n < BOUNCE_BYTES) {
            break;
        }
    }
    wake_waiter_i();
    update_rts_line();
}

// Without DMA the bytes come out of the chip's input queue. USB holds back what does not
// fit in the ring; a UART cannot, so those bytes are dropped and counted.
void UARTDriver::read_bytes_nodma()
{
    uint8_t chunk[BOUNCE_BYTES];
    mcu::SerialPort &port = chip();
    while (port.rx_available() > 0) {
        size_t want = BOUNCE_BYTES;
        if (_def.is_usb) {
            const uint32_t space = _rx_buf.space();
            want = space < want ? space : want;
            if (want == 0) {
                break;
            }
        }
        uint64_t arrival_us = 0;
        const size_t n = port.read(chunk, want, &arrival_us);
        if (n == 0) {
            break;
        }
        store_received(chunk, uint32_t(n), arrival_us);
    }
    update_rts_line();
}

// What fits goes into the ring, never over unread bytes; the rest is counted as dropped.
uint32_t UARTDriver::store_received(const uint8_t *data, uint32_t n, uint64_t arrival_us)
{
    const uint32_t written = _rx_buf.write(data, n);
    _rx_dropped += n - written;
    _rx_stats_bytes += written;
    _total_rx_bytes += written;
    if (written > 0) {
        const uint8_t next = _receive_timestamp_idx ^ 1;
        _receive_timestamp[next] = arrival_us;
        _receive_timestamp_idx = next;
    }
    return written;
}

void UARTDriver::wake_waiter_i()
{
    if (_waiting_thread.thread != nullptr && _rx_buf.available() >= _waiting_count) {
        zk::resume_i(_waiting_thread, zk::MSG_OK);
    }
}

// Software RTS on the receive side: stop the far end when the ring is nearly full.
void UARTDriver::update_rts_line()
{
    if (_def.rts_line == SERIAL_LINE_NONE || _flow_control == FLOW_CONTROL_DISABLE) {
        return;
    }
    const uint32_t space = _rx_buf.space();
    if (!_rts_is_active && space < RTS_STOP_SPACE) {
        _rts_is_active = true;
    } else if (_rts_is_active && space > RTS_GO_SPACE) {
        _rts_is_active = false;
    }
}

ssize_t UARTDriver::_read(uint8_t *buffer, uint16_t count)
{
    if (!caller_owns()) {
        return -1;
    }
    if (!_rx_initialised || (_def.is_usb && !usb_active())) {
        return 0;
    }
    const uint32_t n = _rx_buf.read(buffer, count);
    update_rts_line();
    return ssize_t(n);
}

uint32_t UARTDriver::_available()
{
    if (!caller_owns() || !_rx_initialised || (_def.is_usb && !usb_active())) {
        return 0;
    }
    return _rx_buf.available();
}

bool UARTDriver::_discard_input()
{
    if (!caller_owns() || !_rx_initialised) {
        return false;
    }
    // The reader's side only: the producer may be filling the ring meanwhile.
    _rx_buf.advance(_rx_buf.available());
    update_rts_line();
    return true;
}

bool UARTDriver::wait_timeout(uint16_t n, uint32_t timeout_ms)
{
    if (_available() >= n) {
        return true;
    }
    if (!caller_owns() || !_rx_initialised) {
        return false;
    }
    const uint32_t timeout_us = timeout_ms < (zk::TIME_INFINITE - 1) / 1000 ? timeout_ms * 1000 : zk::TIME_INFINITE - 1;
    zk::sys_lock();
    if (_waiting_thread.thread == nullptr && _rx_buf.available() < n) {
        _waiting_count = n;
        zk::suspend_timeout_s(_waiting_thread, timeout_us);
        _waiting_count = 0;
    }
    zk::sys_unlock();
    return _available() >= n;
}

uint64_t UARTDriver::receive_time_constraint_us(uint16_t nbytes)
{
    const uint64_t last = _receive_timestamp[_receive_timestamp_idx];
    if (_def.is_usb || _baudrate == 0) {
        return last;
    }
    // The last byte's arrival less the line time of those bytes and of everything after them.
    const uint64_t span = (uint64_t(nbytes) + _rx_buf.available()) * 10000000ULL / _baudrate;
    return span < last ? last - span : 0;
}

/*
 * Transmit side.
 */

bool UARTDriver::tx_pending()
{
    return _tx_initialised && (_tx_buf.available() > 0 || chip().tx_pending() > 0);
}

uint32_t UARTDriver::txspace()
{
    return _tx_initialised ? _tx_buf.space() : 0;
}

size_t UARTDriver::_write(const uint8_t *buffer, size_t size)
{
    if (!_tx_initialised) {
        return 0;
    }
    _write_mutex.lock();
    size_t ret = 0;
    if (_tx_initialised) {
        ret = _tx_buf.write(buffer, uint32_t(size));
    }
    _write_mutex.unlock();
    if (_flow_control == FLOW_CONTROL_AUTO && !_flow_started) {
        _flow_start_us = zk::now_us64();
        _flow_started = true;
    }
    if (_unbuffered_writes && _tx_thread != nullptr) {
        zk::event_signal(_tx_thread, EVT_TRANSMIT_DATA_READY);
    }
    return ret;
}

void UARTDriver::_flush()
{
    if (_tx_thread != nullptr) {
        zk::event_signal(_tx_thread, EVT_TRANSMIT_DATA_READY);
    }
}

void UARTDriver::tx_thread_body(void *arg)
{
    static_cast<UARTDriver *>(arg)->tx_thread();
}

void UARTDriver::tx_thread()
{
    while (true) {
        const zk::eventmask_t mask =
            zk::event_wait_any(EVT_TRANSMIT_DATA_READY | EVT_TRANSMIT_END | EVT_TRANSMIT_UNBUFFERED, 1000);
        if ((mask & EVT_TRANSMIT_UNBUFFERED) != 0) {
            zk::prio_t prio = THREAD_PRIORITY;
            if (_unbuffered_writes) {
                // Just above the writer, so that its bytes leave as soon as it pauses.
                const unsigned owner = _owner_thread != nullptr ? zk::priority(_owner_thread) : THREAD_PRIORITY;
                prio = zk::prio_t(owner + 1 < THREAD_PRIORITY_UNBUFFERED ? owner + 1 : THREAD_PRIORITY_UNBUFFERED);
            }
            zk::set_priority(prio);
        }
        _tx_timer_tick();
    }
}

void UARTDriver::_tx_timer_tick()
{
    _in_tx_timer = true;
    if (!_tx_initialised) {
        _in_tx_timer = false;
        return;
    }
    // Half-duplex turnaround: the receiver listens again once the last byte is out.
    if (_hd_tx_active && chip().tx_pending() == 0) {
        _hd_tx_active = false;
    }
    if (_def.is_usb && !usb_active()) {
        _in_tx_timer = false;
        return;
    }
    write_pending_bytes();
    if (_half_duplex && _rx_initialised) {
        read_bytes_nodma();
        zk::sys_lock();
        wake_waiter_i();
        zk::reschedule_s();
        zk::sys_unlock();
    }
    _in_tx_timer = false;
}

void UARTDriver::write_pending_bytes()
{
    if (_tx_dma_enabled) {
        write_pending_bytes_dma();
    } else {
        write_pending_bytes_nodma();
    }
}

uint32_t UARTDriver::write_pending_bytes_dma()
{
    uint32_t total = 0;
    while (_tx_buf.available() > 0) {
        if (_flow_control == FLOW_CONTROL_ENABLE && cts_blocked()) {
            break;
        }
        uint32_t n = _tx_buf.peekbytes(_tx_bounce, BOUNCE_BYTES);
        dma_lock();
        if (_def.tx_dma_shared) {
            if (_baudrate <= 115200) {
                _contention_counter += 3;
                if (_contention_counter > CONTENTION_LIMIT) {
                    // For good: the rest goes out without DMA.
                    _tx_dma_enabled = false;
                    dma_unlock();
                    break;
                }
            }
            // Short bursts, so the other user of the stream is not held off for long.
            const uint32_t burst = uint32_t(uint64_t(_baudrate) * 250 / 1000000 + 1);
            n = n < burst ? n : burst;
        } else if (_contention_counter > 0) {
            _contention_counter--;
        }
        const size_t sent = dma_transfer(_tx_bounce, n);
        dma_unlock();
        _tx_buf.advance(uint32_t(sent));
        _tx_stats_bytes += uint32_t(sent);
        _total_tx_bytes += sent;
        total += uint32_t(sent);
        check_auto_flow(sent == n);
        if (sent < n) {
            break;
        }
    }
    return total;
}

// One burst into the transmitter, bounded in time like a DMA transfer waiting for its
// completion; returns how much of it left when the time ran out.
size_t UARTDriver::dma_transfer(const uint8_t *data, size_t n)
{
    const uint64_t baud = _baudrate != 0 ? _baudrate : DEFAULT_BAUD;
    uint64_t timeout_us = (uint64_t(n) + 2) * 10000000ULL / baud + 500;
    timeout_us = timeout_us < 100000 ? timeout_us : 100000;
    const uint64_t deadline = zk::now_us64() + timeout_us;
    mcu::SerialPort &port = chip();
    size_t done = 0;
    zk::event_get_and_clear(EVT_TX_SPACE);
    while (true) {
        done += port.write(data + done, n - done);
        if (done >= n) {
            break;
        }
        const uint64_t now = zk::now_us64();
        if (now >= deadline) {
            break;
        }
        _tx_dma_need = n - done;
        _tx_dma_waiting = true;
        if (port.tx_space() < _tx_dma_need) {
            zk::event_wait_any(EVT_TX_SPACE, uint32_t(deadline - now));
        }
        _tx_dma_waiting = false;
    }
    return done;
}

void UARTDriver::dma_lock()
{
    if (_def.tx_dma_stream < NUM_DMA_STREAMS) {
        dma_stream_locks[_def.tx_dma_stream].lock();
        _dma_locked = true;
    }
}

void UARTDriver::dma_unlock()
{
    if (_dma_locked) {
        _dma_locked = false;
        dma_stream_locks[_def.tx_dma_stream].unlock();
    }
}

// Hands the ring's contiguous pieces to the transmitter without waiting.
uint32_t UARTDriver::write_pending_bytes_nodma()
{
    _write_mutex.lock();
    ByteBuffer::IoVec vec[2];
    const uint8_t pieces = _tx_buf.peekiovec(vec, _tx_buf.available());
    if (pieces > 0 && _half_duplex) {
        _hd_tx_active = true;
    }
    mcu::SerialPort &port = chip();
    uint32_t total = 0;
    for (uint8_t i = 0; i < pieces; i++) {
        const size_t w = port.write(vec[i].data, vec[i].len);
        total += uint32_t(w);
        if (w < vec[i].len) {
            break;
        }
    }
    _tx_buf.advance(total);
    _write_mutex.unlock();
    _tx_stats_bytes += total;
    _total_tx_bytes += total;
    if (_flow_control == FLOW_CONTROL_AUTO) {
        _bytes_since_flow_start += total;
    }
    check_auto_flow(false);
    return total;
}

// Automatic flow control settles on enabled once bytes are seen to drain, or on disabled
// when they never do.
void UARTDriver::check_auto_flow(bool dma_completed)
{
    if (_flow_control != FLOW_CONTROL_AUTO || !_flow_started) {
        return;
    }
    if (dma_completed || _bytes_since_flow_start > mcu::SERIAL_QUEUE_BYTES + 8) {
        _flow_control = FLOW_CONTROL_ENABLE;
        return;
    }
    if (zk::now_us64() - _flow_start_us > AUTO_FLOW_TIMEOUT_US) {
        _flow_control = FLOW_CONTROL_DISABLE;
        UARTDriver *console = _serial_drivers[0];
        if (console != nullptr) {
            console->printf("disabling flow control on serial %u\n", unsigned(_def.serial_num));
        }
    }
}

/*
 * Interrupts from the chip.
 */

void UARTDriver::chip_event(void *arg, uint32_t events)
{
    UARTDriver *d = static_cast<UARTDriver *>(arg);
    if ((events & mcu::SERIAL_EVENT_RX) != 0 && d->_rx_dma_enabled) {
        d->rx_dma_copy_i();
    }
    if (d->_tx_thread == nullptr) {
        return;
    }
    if ((events & (mcu::SERIAL_EVENT_TX_SPACE | mcu::SERIAL_EVENT_TX_DONE)) != 0 && d->_tx_dma_waiting &&
        d->chip().tx_space() >= d->_tx_dma_need) {
        zk::event_signal_i(d->_tx_thread, EVT_TX_SPACE);
    }
    if ((events & mcu::SERIAL_EVENT_TX_DONE) != 0 && d->_half_duplex) {
        zk::event_signal_i(d->_tx_thread, EVT_TRANSMIT_END);
    }
}

/*
 * Statistics.
 */

void UARTDriver::uart_info(ExpandingString &str)
{
    zk::sys_lock();
    const uint32_t tx = _tx_stats_bytes;
    const uint32_t rx = _rx_stats_bytes;
    _tx_stats_bytes = 0;
    _rx_stats_bytes = 0;
    zk::sys_unlock();
    const uint32_t now_ms = uint32_t(zk::now_us64() / 1000);
    uint32_t dt_ms = now_ms - _last_stats_ms;
    // Two calls within one millisecond must not divide by zero.
    if (dt_ms == 0) {
        dt_ms = 1;
    }
    _last_stats_ms = now_ms;
    if (_def.is_usb) {
        str.printf("OTG%u  ", unsigned(_def.instance));
    } else {
        str.printf("UART%u ", unsigned(_def.instance));
    }
    str.printf("TX%c=%8u RX%c=%8u TXBD=%6u RXBD=%6u\n", _tx_dma_enabled ? '*' : ' ', unsigned(tx),
               _rx_dma_enabled ? '*' : ' ', unsigned(rx), unsigned(uint64_t(tx) * 10000 / dt_ms),
               unsigned(uint64_t(rx) * 10000 / dt_ms));
}

} // namespace ChibiOS

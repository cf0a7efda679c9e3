/*
 * Plays an RC receiver wired to the board, as a serial device or on a timer capture pin. A kernel
 * event that schedules itself again builds one frame per interval from the current channels and
 * link state, may drop it or flip bits in it, and puts it on the wire. Bytes from the board are
 * buffered and parsed for replies. For SRXL2 the two directions depend on each other: channel data
 * starts after a handshake reply has named the peer.
 */
#include "sim/rc/RCReceiver.h"

#include <stdlib.h>

#include "core/math/crc.h"
#include "platform/mcu/sim/capture_sim.h"

namespace zavik {

namespace {

constexpr uint8_t PPM_CHANNELS = 8;
// Link statistics go out in place of every tenth channel frame.
constexpr uint32_t LINK_FRAME_EVERY = 10;
constexpr uint8_t SRXL2_RECEIVER_ID = 0x21;

uint64_t now_us()
{
    // Before the kernel runs there is no clock to read, so a receiver powered on during setup has
    // its first frame due at time 0.
    return zk::host::running() ? zk::now_us64() : 0;
}

} // namespace

RCReceiver::Line RCReceiver::line_of(Protocol p)
{
    switch (p) {
    case Protocol::PPM:
        return {0, false, 0, false, 20000};
    case Protocol::SBUS:
        // A 25-byte SBUS frame takes 12 bits per byte with start, parity and two stop bits: 300
        // bits, or 3 ms of the 14 ms interval.
        return {100000, true, 2, true, 14000};
    case Protocol::CRSF:
        return {416666, false, 1, false, 4000};
    case Protocol::GHST:
        return {420000, false, 1, false, 4000};
    case Protocol::SRXL:
        return {115200, false, 1, false, 11000};
    case Protocol::DSM:
        return {115200, false, 1, false, 11000};
    case Protocol::FPORT:
    case Protocol::FPORT2:
        return {115200, false, 1, true, 9000};
    case Protocol::SRXL2:
        return {115200, false, 1, false, 11000};
    case Protocol::IBUS:
    case Protocol::SUMD:
    case Protocol::ST24:
        break;
    }
    return {115200, false, 1, false, 10000};
}

const char *RCReceiver::name_of(Protocol p)
{
    // Indexed by the enum's value, so the order must follow Protocol.
    static const char *const names[] = {"PPM",  "SBUS", "CRSF", "IBUS", "SUMD",  "SRXL",
                                        "ST24", "DSM",  "GHST", "FPORT", "FPORT2", "SRXL2"};
    return names[uint8_t(p)];
}

RCReceiver::RCReceiver(Protocol protocol, uint32_t seed) : _protocol(protocol), _line(line_of(protocol)), _rng(seed)
{
    _channels.fill(1500);
    // Throttle low, as a transmitter is switched on.
    _channels[2] = 1000;
}

RCReceiver::~RCReceiver()
{
    // The pending event holds a pointer to this object and must be cancelled before the object
    // goes.
    power_off();
}

void RCReceiver::wire_to_capture(uint8_t tim, uint8_t channel)
{
    _on_capture = true;
    _tim = tim;
    _channel = channel;
    // The line rests at its idle level; a PPM line at its gap level.
    mcu::sim::set_capture_input_idle(tim, channel, _protocol == Protocol::PPM ? true : !_line.inverted);
}

void RCReceiver::power_on()
{
    // Set before scheduling, because frame_event stops the chain when it finds the receiver
    // unpowered.
    _powered = true;
    zk::host::schedule(_event, now_us(), frame_event, this);
}

void RCReceiver::power_off()
{
    _powered = false;
    if (_event.pending) {
        zk::host::cancel(_event);
    }
}

void RCReceiver::set_channel(uint8_t ch, uint16_t us)
{
    if (ch < rc::NUM_CHANNELS) {
        _channels[ch] = us;
    }
}

void RCReceiver::set_link(uint8_t rssi_minus_dbm, uint8_t link_quality)
{
    _rssi_minus_dbm = rssi_minus_dbm;
    _link_quality = link_quality;
}

void RCReceiver::frame_event(void *arg)
{
    RCReceiver &r = *static_cast<RCReceiver *>(arg);
    if (!r._powered) {
        return;
    }
    r.send_frame();
    // Scheduled again whether or not a frame went out, so lost frames and failsafe silence do not
    // end the sequence.
    zk::host::schedule(r._event, now_us() + r._line.frame_interval_us, frame_event, &r);
}

bool RCReceiver::line_matches() const
{
    if (_on_capture) {
        return true;
    }
    const uint32_t want = _line.baud;
    const uint32_t diff = _port_baud > want ? _port_baud - want : want - _port_baud;
    const mcu::Parity parity = _line.even_parity ? mcu::Parity::EVEN : mcu::Parity::NONE;
    // Accepts a baud rate within 3 percent: a GHST line at 420000 matches a port at 416666. Parity
    // must match exactly.
    return diff * 100u <= want * 3u && _port_parity == parity;
}

void RCReceiver::on_config(const mcu::SerialConfig &config)
{
    // A baud rate of 0 keeps the last one, while the parity is taken over regardless.
    if (config.baud != 0) {
        _port_baud = config.baud;
    }
    _port_parity = config.parity;
}

void RCReceiver::send_frame()
{
    std::uniform_real_distribution<float> odds(0.0f, 1.0f);
    // Counts lost frames too, so a dropped frame takes its turn with it: a lost link statistics
    // frame is not made up until ten frames later.
    _sequence++;
    // A random number is drawn here only when loss is enabled, which leaves the generator's
    // sequence untouched otherwise. PPM failsafe is decided here because next_frame returns no
    // bytes for PPM in either state.
    if (!_connected || (_loss_odds > 0 && odds(_rng) < _loss_odds) || (_failsafe && _protocol == Protocol::PPM)) {
        return;
    }
    rc::Bytes bytes = next_frame();
    if (bytes.empty() && _protocol != Protocol::PPM) {
        return;
    }
    if (_noise_odds > 0) {
        for (uint8_t &b : bytes) {
            // A hit flips one of the byte's eight bits. PPM has no bytes, so noise does not affect
            // it.
            if (odds(_rng) < _noise_odds) {
                b ^= uint8_t(1u << (_rng() % 8));
            }
        }
    }
    // Counts frames handed over, including those put_on_wire then holds back for a wrong baud rate
    // or a busy capture line.
    _frames_sent++;
    put_on_wire(std::move(bytes));
}

rc::Bytes RCReceiver::next_frame()
{
    const bool link_frame = _sequence % LINK_FRAME_EVERY == 0;
    switch (_protocol) {
    case Protocol::PPM:
        // Without its transmitter a PPM receiver stops its pulses.
        return {};
    case Protocol::SBUS:
        // 0x0C sets both the frame lost and the failsafe flag.
        return rc::sbus_frame(_channels, _failsafe ? 0x0C : 0x00);
    case Protocol::CRSF:
        // Without its transmitter a CRSF receiver sends only link statistics, with no quality.
        if (link_frame || _failsafe) {
            return rc::crsf_link_statistics_frame(_rssi_minus_dbm, _rssi_minus_dbm, _failsafe ? 0 : _link_quality, 0,
                                                  4);
        }
        return rc::crsf_channels_frame(_channels);
    case Protocol::GHST:
        if (_failsafe) {
            return {};
        }
        if (link_frame) {
            return rc::ghst_link_statistics_frame(_channels, _link_quality, _rssi_minus_dbm, _rf_mode);
        }
        // The three types rotate so that the 12 channels sent in 8 bits share the slots. Link
        // statistics replace a turn rather than delay it: frame 10 would have been type 0x11.
        return rc::ghst_channels_frame(_channels, uint8_t(0x10 + _sequence % 3));
    case Protocol::IBUS:
        return _failsafe ? rc::Bytes{} : rc::ibus_frame(_channels);
    case Protocol::SUMD:
        return rc::sumd_frame(_channels, _failsafe ? 0x81 : 0x01);
    case Protocol::SRXL:
        return _failsafe ? rc::Bytes{} : rc::srxl_frame(_channels);
    case Protocol::ST24:
        return _failsafe ? rc::Bytes{} : rc::st24_frame(_channels);
    case Protocol::DSM:
        // Even frames carry channel indexes 0 to 6, odd ones 7 to 11 and then 0 and 1, so two
        // frames in a row cover the 12.
        return _failsafe ? rc::Bytes{} : rc::dsm_frame(_channels, uint8_t(_sequence % 2 == 0 ? 0 : 7));
    case Protocol::FPORT: {
        rc::Bytes b = rc::fport_control_frame(_channels, _failsafe ? 0x08 : 0x00, 100);
        // Each control frame is followed by a telemetry request to answer.
        const rc::Bytes d = rc::fport_downlink_frame(0x10, 0, 0);
        b.insert(b.end(), d.begin(), d.end());
        return b;
    }
    case Protocol::SRXL2:
        // Startup goes in three steps: poll until count_replies has stored a peer id, send one
        // handshake to 0xFF, then send channel data.
        if (_srxl2_peer == 0) {
            // Polls the flight-controller ids in turn.
            return rc::srxl2_handshake(SRXL2_RECEIVER_ID, uint8_t(0x30 + _sequence % 2), 0);
        }
        if (!_srxl2_announced) {
            _srxl2_announced = true;
            return rc::srxl2_handshake(SRXL2_RECEIVER_ID, 0xFF, 0);
        }
        // Asks the peer for telemetry in one frame out of four, about every 44 ms at the 11 ms
        // interval; the others carry a reply id of 0.
        return rc::srxl2_channels_frame(_channels, _failsafe, _sequence % 4 == 0 ? _srxl2_peer : 0,
                                        int8_t(_link_quality));
    case Protocol::FPORT2: {
        rc::Bytes b = rc::fport2_control_frame(_channels, _failsafe ? 0x08 : 0x00, 100);
        const rc::Bytes d = rc::fport2_downlink_frame(0x1B, 0x10, 0, 0);
        b.insert(b.end(), d.begin(), d.end());
        return b;
    }
    }
    return {};
}

void RCReceiver::put_on_wire(rc::Bytes bytes)
{
    if (_on_capture) {
        std::vector<mcu::sim::LevelRun> runs;
        if (_protocol == Protocol::PPM) {
            uint16_t us[PPM_CHANNELS];
            for (uint8_t i = 0; i < PPM_CHANNELS; i++) {
                us[i] = _channels[i];
            }
            runs = rc::ppm_runs(us, PPM_CHANNELS, _line.frame_interval_us);
        } else {
            // A capture pin sees levels, not bytes, so the baud rate, parity and inversion are
            // built into the runs and the port's configuration plays no part.
            runs = rc::serial_runs(bytes, _line.baud, _line.even_parity, _line.stop_bits, _line.inverted);
        }
        // A frame starts where the line is; one still on the line is not piled upon.
        if (mcu::sim::capture_input_queued_ns(_tim, _channel) == 0) {
            mcu::sim::drive_capture_input(_tim, _channel, runs.data(), runs.size());
        }
        return;
    }
    // Sampled at the wrong rate or parity, every byte ends in a framing error.
    if (line_matches()) {
        send(bytes.data(), bytes.size());
    }
}

void RCReceiver::on_receive(const uint8_t *data, size_t n)
{
    // Parsed bytes stay in the buffer and _parsed marks the first one not yet handled, so a reply
    // split over two calls is completed by the second.
    _received.insert(_received.end(), data, data + n);
    count_replies();
}

void RCReceiver::count_replies()
{
    std::vector<uint8_t> &r = _received;
    // Each pass either takes a whole reply, moves on one byte to find the next start, or returns
    // to wait for more bytes. The continue statements inside the switch go back to this loop.
    while (_parsed < r.size()) {
        const size_t left = r.size() - _parsed;
        const uint8_t *p = &r[_parsed];
        switch (_protocol) {
        case Protocol::CRSF:
        case Protocol::GHST: {
            // GHST answers to the receiver's address
            const uint8_t address = _protocol == Protocol::CRSF ? 0xC8 : 0x89;
            if (p[0] != address) {
                _parsed++;
                continue;
            }
            // The first test protects the read of the length byte. A length of 12 needs 14 bytes
            // in the buffer.
            if (left < 2 || left < size_t(p[1]) + 2) {
                return;
            }
            const uint8_t len = p[1];
            // A length below 2 has no room for a type and a CRC. On a mismatch the search moves
            // one byte, not a whole frame, since the address value may have been ordinary data
            // with a real frame behind it.
            if (len >= 2 && crc8_dvb_s2_update(0, &p[2], len - 1u) == p[len + 1]) {
                _replies++;
                _parsed += len + 2u;
            } else {
                _parsed++;
            }
            continue;
        }
        case Protocol::FPORT: {
            // 0x08 0x81 and eight more bytes once unstuffed.
            uint8_t frame[10];
            size_t used = 0;
            uint8_t got = 0;
            // used counts bytes on the wire and got counts decoded ones; they differ by one per
            // escape. An escape at the end of the buffer leaves got below 10, and the frame is
            // decoded afresh once more bytes arrive.
            while (got < 10 && used < left) {
                uint8_t b = p[used++];
                if (b == 0x7D) {
                    if (used >= left) {
                        break;
                    }
                    b = uint8_t(p[used++] ^ 0x20);
                }
                frame[got++] = b;
            }
            if (got < 10) {
                return;
            }
            // The sum runs over the checksum as well and comes to 0 for an intact frame.
            if (frame[0] == 0x08 && frame[1] == 0x81 && crc_sum8_with_carry(frame, 10) == 0) {
                _replies++;
                _parsed += used;
            } else {
                _parsed++;
            }
            continue;
        }
        case Protocol::FPORT2:
            if (left < 10) {
                return;
            }
            // The sum starts at the second byte, matching how the FPort2 encoders leave out the
            // first.
            if (p[0] == 0x08 && p[1] == 0x1B && crc_sum8_with_carry(&p[1], 9) == 0) {
                _replies++;
                _parsed += 10;
            } else {
                _parsed++;
            }
            continue;
        case Protocol::SRXL2: {
            if (p[0] != 0xA6) {
                _parsed++;
                continue;
            }
            if (left < 3 || left < p[2]) {
                return;
            }
            const uint8_t len = rc::srxl2_packet_at(p, left);
            // The packet's stated length is already in the buffer, so 0 means a bad length or CRC
            // rather than missing bytes.
            if (len == 0) {
                _parsed++;
                continue;
            }
            // Takes the peer's id from a handshake addressed to this receiver; a later one
            // replaces it.
            if (p[1] == 0x21 && p[4] == SRXL2_RECEIVER_ID) {
                _srxl2_peer = p[3];
            }
            _bind_requests += p[1] == 0x41 ? 1 : 0;
            _replies++;
            _parsed += len;
            continue;
        }
        default:
            // The other protocols have no replies to parse, so their bytes are passed over at
            // once.
            _parsed = r.size();
            return;
        }
    }
}

} // namespace zavik

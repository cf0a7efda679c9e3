/*
 * An RC receiver in the simulated world: it sends the transmitter's stick and switch
 * positions in one receiver protocol, either on a serial port of the chip (at the protocol's
 * line rate; the board's inverter in front of an inverted protocol) or as the level of the RC
 * input's capture pin (a PPM pulse train, or the serial line itself, inverted where the
 * protocol is). A test sets channels, failsafe, a pulled cable, frame loss and byte noise;
 * what the unit sends back on the port is kept and the frames of it counted. As an SRXL2 bus
 * master it polls for a device, announces the bus, and asks the device for telemetry.
 *
 * A port that the unit runs at another rate or parity than the protocol's sees only framing
 * errors: nothing arrives.
 */
#pragma once

#include <stdint.h>

#include <random>
#include <vector>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "sim/rc/RCFrames.h"

namespace zavik {

class RCReceiver : public mcu::sim::SerialDevice {
public:
    enum class Protocol : uint8_t { PPM, SBUS, CRSF, IBUS, SUMD, SRXL, ST24, DSM, GHST, FPORT, FPORT2, SRXL2 };

    struct Line {
        uint32_t baud;
        bool even_parity;
        uint8_t stop_bits;
        bool inverted;
        uint32_t frame_interval_us;
    };
    static Line line_of(Protocol p);
    static const char *name_of(Protocol p);

    explicit RCReceiver(Protocol protocol, uint32_t seed = 1);
    ~RCReceiver() override;

    // Where it is wired: a serial port (attach it with mcu::sim::attach_serial_device), or the
    // capture input of the timer's channel.
    void wire_to_capture(uint8_t tim, uint8_t channel);
    // Starts sending frames, the first one at once.
    void power_on();
    void power_off();

    Protocol protocol() const { return _protocol; }
    // Channel 0-based, in microseconds.
    void set_channel(uint8_t ch, uint16_t us);
    uint16_t channel(uint8_t ch) const { return ch < rc::NUM_CHANNELS ? _channels[ch] : 0; }
    // The receiver lost its transmitter: what each protocol sends then (failsafe flags, or
    // nothing where the protocol has no flag).
    void set_failsafe(bool on) { _failsafe = on; }
    // The cable is pulled: nothing reaches the unit.
    void set_connected(bool on) { _connected = on; }
    // Each frame is lost with this probability, and each byte gets a bit flipped with this one.
    void set_frame_loss(float odds) { _loss_odds = odds; }
    void set_byte_noise(float odds) { _noise_odds = odds; }
    // Link figures carried by the protocols that have them.
    void set_link(uint8_t rssi_minus_dbm, uint8_t link_quality);
    // GHST: the RF mode its link statistics report (5, the first with telemetry, at start).
    void set_rf_mode(uint8_t mode) { _rf_mode = mode; }

    uint32_t frames_sent() const { return _frames_sent; }
    // Bytes the unit sent back, and the reply frames of the protocol decoded from them.
    const std::vector<uint8_t> &received() const { return _received; }
    uint32_t replies() const { return _replies; }
    // SRXL2 requests to enter bind mode among them.
    uint32_t bind_requests() const { return _bind_requests; }
    // The port runs at the protocol's rate and parity.
    bool line_matches() const;

    void on_receive(const uint8_t *data, size_t n) override;
    void on_config(const mcu::SerialConfig &config) override;

private:
    static void frame_event(void *arg);
    void send_frame();
    rc::Bytes next_frame();
    void put_on_wire(rc::Bytes bytes);
    void count_replies();

    const Protocol _protocol;
    const Line _line;
    rc::Channels _channels;
    bool _failsafe = false;
    bool _connected = true;
    float _loss_odds = 0;
    float _noise_odds = 0;
    uint8_t _rssi_minus_dbm = 60;
    uint8_t _link_quality = 100;
    uint8_t _rf_mode = 5;
    bool _on_capture = false;
    uint8_t _tim = 0;
    uint8_t _channel = 0;
    bool _powered = false;
    zk::host::Event _event;
    uint32_t _frames_sent = 0;
    uint32_t _sequence = 0;
    uint32_t _port_baud = 0;
    mcu::Parity _port_parity = mcu::Parity::NONE;
    std::mt19937 _rng;
    std::vector<uint8_t> _received;
    size_t _parsed = 0;
    uint32_t _replies = 0;
    uint32_t _bind_requests = 0;
    // SRXL2: the device that answered the handshake, and whether the bus was announced.
    uint8_t _srxl2_peer = 0;
    bool _srxl2_announced = false;
};

} // namespace zavik

/*
 * A u-blox receiver on a serial port of the simulated chip. It powers up in its factory state
 * (9600 baud, NMEA out, no UBX output), obeys the UBX and NMEA port and rate commands, answers
 * configuration polls, acknowledges what it is told, and sends the navigation messages it was
 * asked for at its measurement rate, from the truth the world sets plus seeded noise.
 *
 * A line rate that differs from the chip port's turns both directions into noise, as on a
 * real wire. Tests can make it lose its fix, fall silent, change rate, or damage its frames.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/SerialDevice.h"

namespace zavik {

class UbloxReceiver : public mcu::sim::SerialDevice {
public:
    enum class Kind : uint8_t {
        M8,  // u-blox 8 generation: CFG-GNSS, NAV-SVINFO; no key-value configuration
        F9,  // F9 generation: key-value configuration, no NAV-SVINFO
    };

    // What the antenna sees; the world sets it.
    struct Truth {
        double lat_deg = 0;
        double lon_deg = 0;
        double alt_msl_m = 0;
        float vel_ned[3] = {0, 0, 0};  // m/s
        uint8_t num_sats = 12;
        uint8_t fix_type = 3;          // as NAV-PVT: 0 none, 2 2-D, 3 3-D
        bool differential = false;
        uint8_t carrier = 0;           // 0 none, 1 float, 2 fixed
    };

    struct Settings {
        Kind kind = Kind::M8;
        uint32_t factory_baud = 9600;
        uint32_t seed = 1;
        float horizontal_sigma_m = 0.5f;
        float vertical_sigma_m = 1.0f;
        float velocity_sigma_mps = 0.05f;
        // Geoid height: the ellipsoid lies this far below mean sea level.
        float geoid_separation_m = 40.0f;
        uint16_t week = 2300;
        uint32_t start_tow_ms = 100000000;
        // F9: the time-mode setting it comes with (0 off).
        uint8_t time_mode = 0;
        // F9: keys it refuses in a key-value poll.
        std::vector<uint32_t> unknown_keys;
        // False: a save command is taken but never acknowledged.
        bool acknowledge_saves = true;
    };

    // Message classes and ids the model knows.
    static constexpr uint8_t CLASS_NAV = 0x01;
    static constexpr uint8_t CLASS_ACK = 0x05;
    static constexpr uint8_t CLASS_CFG = 0x06;
    static constexpr uint8_t CLASS_MON = 0x0A;

    UbloxReceiver();
    explicit UbloxReceiver(const Settings &settings);
    ~UbloxReceiver() override;
    UbloxReceiver(const UbloxReceiver &) = delete;
    UbloxReceiver &operator=(const UbloxReceiver &) = delete;

    // Power on in the factory state and start the measurement epochs (call inside a kernel
    // run, which disarms them when it ends). Power off: deaf and silent.
    void power_on();
    void power_off();
    bool powered() const { return _powered; }

    void set_truth(const Truth &truth) { _truth = truth; }
    const Truth &truth() const { return _truth; }

    // A glitch: every position it reports lies this far from the truth (metres north and
    // east) until set back to zero; its velocities stay true.
    void set_glitch(float north_m, float east_m)
    {
        _glitch_north_m = north_m;
        _glitch_east_m = east_m;
    }

    // Silent: listens and keeps its settings but sends nothing.
    void set_silent(bool silent) { _silent = silent; }
    // Its own line rate, as if changed from elsewhere.
    void set_baud(uint32_t baud) { _baud = baud; }
    uint32_t baud() const { return _baud; }

    // Damage to the frames it sends, each frame at random with these odds: a flipped byte, or
    // the frame cut short.
    void set_damage(float corrupt_odds, float truncate_odds)
    {
        _corrupt_odds = corrupt_odds;
        _truncate_odds = truncate_odds;
    }
    // Bytes towards the firmware, as the receiver would send them.
    void send_raw(const std::vector<uint8_t> &bytes);
    // Keeps a copy of every byte it sends from now on (off: stops and forgets).
    void record_output(bool on)
    {
        _recording = on;
        _recorded.clear();
    }
    const std::vector<uint8_t> &recorded_output() const { return _recorded; }
    // A UBX frame with its checksum.
    static std::vector<uint8_t> frame(uint8_t msg_class, uint8_t msg_id, const std::vector<uint8_t> &payload);

    // What it was told.
    uint8_t message_rate(uint8_t msg_class, uint8_t msg_id) const;
    uint16_t measurement_rate_ms() const { return _meas_rate_ms; }
    uint16_t time_ref() const { return _time_ref; }
    uint8_t dynamic_model() const { return _nav5[2]; }
    int8_t min_elevation() const { return int8_t(_nav5[12]); }
    uint8_t sbas_mode() const { return _sbas[0]; }
    bool nmea_output() const { return (_out_proto & 2U) != 0; }
    uint32_t saves() const { return _saves; }
    uint64_t config_value(uint32_t key) const;
    // Frames it took in, and frames whose checksum failed while the line rates matched.
    uint32_t frames_received() const { return _frames_received; }
    uint32_t bad_frames_received() const { return _bad_frames_received; }
    // Payload lengths of every command it took in, by class and id.
    std::vector<uint16_t> received_lengths(uint8_t msg_class, uint8_t msg_id) const;
    // Navigation epochs it produced a solution for.
    uint32_t epochs() const { return _epoch; }

    void on_receive(const uint8_t *data, size_t n) override;
    void on_config(const mcu::SerialConfig &config) override;

private:
    struct Solution {
        uint32_t itow_ms;
        uint16_t week;
        double lat_deg, lon_deg, alt_msl_m;
        float vel[3];
        bool fix;
    };

    static void epoch_event(void *arg);
    void run_epoch();
    void schedule_next_epoch();
    void factory_reset();
    bool line_matches() const { return _port_baud == _baud; }

    void emit(std::vector<uint8_t> bytes, bool fault_allowed);
    void emit_frame(uint8_t msg_class, uint8_t msg_id, const std::vector<uint8_t> &payload);
    void ack(uint8_t msg_class, uint8_t msg_id, bool ok);

    void parse_byte(uint8_t b);
    void parse_nmea_line(const std::string &line);
    void handle_frame(uint8_t msg_class, uint8_t msg_id, const std::vector<uint8_t> &payload);
    void handle_cfg(uint8_t msg_id, const std::vector<uint8_t> &payload);
    void handle_valget(const std::vector<uint8_t> &payload);
    void handle_valset(const std::vector<uint8_t> &payload);
    void answer_mon_ver();
    void answer_svinfo();

    Solution make_solution(uint32_t itow_ms, uint16_t week);
    std::vector<uint8_t> nav_pvt(const Solution &s) const;
    std::vector<uint8_t> nav_posllh(const Solution &s) const;
    std::vector<uint8_t> nav_status(const Solution &s) const;
    std::vector<uint8_t> nav_sol(const Solution &s) const;
    std::vector<uint8_t> nav_velned(const Solution &s) const;
    std::vector<uint8_t> nav_dop(const Solution &s) const;
    std::vector<uint8_t> nav_timegps(const Solution &s) const;
    std::string nmea_gga(const Solution &s) const;

    const Settings _settings;
    Truth _truth;
    std::mt19937 _rng;

    bool _powered = false;
    bool _silent = false;
    bool _recording = false;
    std::vector<uint8_t> _recorded;
    uint32_t _baud;
    uint32_t _port_baud = 0;
    uint16_t _out_proto = 3;
    uint16_t _meas_rate_ms = 1000;
    uint16_t _nav_rate = 1;
    uint16_t _time_ref = 1;
    std::map<uint16_t, uint8_t> _rates;
    std::vector<uint8_t> _nav5;
    std::vector<uint8_t> _sbas;
    std::vector<uint8_t> _gnss;
    std::map<uint32_t, uint64_t> _keys;
    uint32_t _saves = 0;

    float _glitch_north_m = 0;
    float _glitch_east_m = 0;
    float _corrupt_odds = 0;
    float _truncate_odds = 0;
    std::mt19937 _damage_rng;

    // Input parser.
    uint8_t _step = 0;
    uint8_t _class = 0;
    uint8_t _id = 0;
    uint16_t _length = 0;
    std::vector<uint8_t> _payload;
    uint8_t _ck_a = 0;
    uint8_t _ck_b = 0;
    std::string _nmea;
    bool _in_nmea = false;
    uint32_t _frames_received = 0;
    uint32_t _bad_frames_received = 0;
    std::map<uint16_t, std::vector<uint16_t>> _received_lengths;

    zk::host::Event _event;
    uint32_t _epoch = 0;
};

} // namespace zavik

#pragma once

#include <stdint.h>

#include "ZV_Frsky_Backend.h"
#include "ZV_Frsky_Encoding.h"
#include "ZV_Frsky_MAVlite.h"
#include "ZV_Frsky_MAVliteMsgHandler.h"
#include "ZV_Frsky_SPortParser.h"
#include "ZV_Frsky_TextChunker.h"
#include "ZV_RCTelemetry.h"

// SPort passthrough: answers the downlink polls with scheduled packets and carries MAVlite both ways.
class ZV_Frsky_SPort_Passthrough : public ZV_Frsky_Backend, public ZV_RCTelemetry {
public:
    enum Slot : uint8_t {
        TEXT = 0, ATTITUDE, GPS_LAT, GPS_LON, VEL_YAW, AP_STATUS, GPS_STATUS, HOME, BATT_2, BATT_1,
        PARAM, RPM, UDATA, MAV, TERRAIN, WIND, WAYPOINT, SLOT_COUNT
    };
    static constexpr uint8_t QUEUE_LEN = 8;

    struct SensorIds {
        int8_t uplink = 13, downlink1 = 20, downlink2 = 7, downlink = 27;
    };

    // With no port the packets are fetched by an FPort receiver (external data).
    ZV_Frsky_SPort_Passthrough(ZV_HAL::UARTDriver *port, const SensorIds &ids);

    bool init() override { return ZV_RCTelemetry::init(); }
    // FRSKY_OPTIONS: bit 0 alternates airspeed and ground speed in 0x5005.
    void set_options(uint8_t options) { _options = options; }

    // External data: runs the scheduler up to `max` times (16 at most; above it every ready slot once)
    // and returns the distinct packets produced.
    bool get_telem_data(ZV_Frsky_Encoding::sport_packet_t *packets, uint8_t &count, uint8_t max,
                        uint32_t now_ms) override;
    // External data: uplink frames 0x30 and 0x31 go to the receive queue.
    bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data) override;
    void queue_text_message(MAV_SEVERITY severity, const char *text) override { queue_message(severity, text); }

    // One pass of the port: parse what arrived, answer the last poll.
    void send(uint32_t now_ms) override;
    // The io-thread part: reassemble and answer received MAVlite messages.
    void process_rx_queue();

    ZV_Frsky_MAVliteMsgHandler &mavlite_handler() { return _handler; }
    uint8_t rx_queue_count() const { return _rx_count; }
    uint8_t tx_queue_count() const { return _tx_count; }

protected:
    void setup_wfq_scheduler() override;
    bool is_packet_ready(uint8_t slot, bool queue_empty) override;
    void process_packet(uint8_t slot) override;
    void adjust_packet_weight(bool queue_empty) override;

private:
    static bool queue_mavlite(void *context, const ZV_Frsky_MAVlite_Message &msg);
    void write_packet(uint8_t frame, uint16_t appid, uint32_t data);
    bool is_downlink(uint8_t sensor) const;
    // The scheduler's choice, but a prepared longitude goes before anything else.
    void run_scheduler(bool with_min_period, uint32_t now_ms);
    uint32_t velocity_and_yaw();
    uint32_t next_param();
    void push_rx(const ZV_Frsky_Encoding::sport_packet_t &packet);
    bool use_external_data() const { return _port == nullptr; }

    uint8_t _ids[4];
    uint8_t _options = 0;
    bool _send_airspeed = false;
    uint32_t _lon = 0;
    bool _lon_pending = false;
    ZV_Frsky_SPortParser _parser;
    ZV_Frsky_TextChunker _chunker;

    ZV_Frsky_Encoding::sport_packet_t _rx[QUEUE_LEN]{};
    uint8_t _rx_head = 0, _rx_count = 0;
    ZV_Frsky_Encoding::sport_packet_t _tx[QUEUE_LEN]{};
    uint8_t _tx_head = 0, _tx_count = 0;
    HAL_Semaphore _queue_sem;

    ZV_Frsky_MAVlite_SPortToMAVlite _decoder;
    ZV_Frsky_MAVlite_Message _rx_msg;
    ZV_Frsky_MAVliteMsgHandler _handler;
    uint8_t _param_index = 0;
    bool _first_param = true;
    uint8_t _mav_repeats = 0;
    // where get_telem_data collects the packets instead of the port
    ZV_Frsky_Encoding::sport_packet_t *_capture = nullptr;
    uint8_t _capture_count = 0;
    uint8_t _capture_max = 0;
};

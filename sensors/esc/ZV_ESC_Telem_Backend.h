/*
 * Declares the records kept for each ESC and the base class whose protected methods protocol
 * drivers call to fill them. A driver fills a TelemetryData and names the valid fields with
 * TelemetryType bits; ZV_ESC_Telem merges them and stamps the time.
 */
#pragma once

#include <stdint.h>

class ZV_ESC_Telem;

// What an ESC protocol (serial telemetry, DroneCAN, PiccoloCAN) reports through.
class ZV_ESC_Telem_Backend {
public:
    struct RpmData {
        float rpm;
        float prev_rpm;
        float error_rate; // percent
        uint32_t last_update_us;
        float update_rate_hz;
        bool data_valid;
    };

    struct TelemetryData {
        int16_t temperature_cdeg;
        float voltage;
        float current;
        float consumption_mah;
        uint32_t usage_s;
        int16_t motor_temp_cdeg;
        uint32_t last_update_ms;
        // OR of the TelemetryType bits received so far; ZV_ESC_Telem maintains it, together with
        // count and last_update_ms.
        uint16_t types;
        uint16_t count;
    };

    enum TelemetryType : uint16_t {
        TEMPERATURE = 1 << 0,
        MOTOR_TEMPERATURE = 1 << 1,
        VOLTAGE = 1 << 2,
        CURRENT = 1 << 3,
        CONSUMPTION = 1 << 4,
        USAGE = 1 << 5,
        TEMPERATURE_EXTERNAL = 1 << 6,
    };

    ZV_ESC_Telem_Backend();
    ZV_ESC_Telem_Backend(const ZV_ESC_Telem_Backend &) = delete;
    ZV_ESC_Telem_Backend &operator=(const ZV_ESC_Telem_Backend &) = delete;

protected:
    void update_rpm(uint8_t esc_index, float new_rpm, float error_rate = 0.0f);
    void update_telem_data(uint8_t esc_index, const TelemetryData &new_data, uint16_t data_present_mask);

private:
    ZV_ESC_Telem *_frontend;
};

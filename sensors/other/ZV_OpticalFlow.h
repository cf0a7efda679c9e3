#pragma once

#include <stdint.h>

#include "lib/mavlink/mavlink_types.h"

class ZV_OpticalFlow_Calibrator;

/*
 * Optical-flow sensors. No object is built in this system (ZV::opticalflow() is null) and
 * the DroneCAN flow subscription drops every message.
 */
class ZV_OpticalFlow {
public:
    // A sensor driver.
    class Backend {
    public:
        virtual ~Backend() {}
        virtual void update() = 0;
        virtual void handle_msg(const mavlink_message_t &msg) {}
    };

    ZV_OpticalFlow() {}
    ~ZV_OpticalFlow();
    ZV_OpticalFlow(const ZV_OpticalFlow &) = delete;
    ZV_OpticalFlow &operator=(const ZV_OpticalFlow &) = delete;

    static ZV_OpticalFlow *get_singleton() { return nullptr; }

    bool enabled() const { return _type != 0; }
    bool healthy() const { return false; }
    void handle_msg(const mavlink_message_t &msg);

    void start_calibration();
    void stop_calibration();

    void set_backend(Backend *backend) { _backend = backend; }

private:
    int8_t _type = 0;
    Backend *_backend = nullptr;
    ZV_OpticalFlow_Calibrator *_calibrator = nullptr;
};

// The scale-factor calibration; it only records whether it runs.
class ZV_OpticalFlow_Calibrator {
public:
    void start() { _running = true; }
    void stop() { _running = false; }
    bool running() const { return _running; }

private:
    bool _running = false;
};

// com.hex.equipment.flow.Measurement (data type id 20200) over DroneCAN.
class ZV_OpticalFlow_DroneCAN {
public:
    static constexpr uint16_t MEASUREMENT_ID = 20200;
    struct Measurement {
        float integration_interval;
        float rate_gyro_integral[2];
        float flow_integral[2];
        uint8_t quality;
    };

    // The subscription's handler: nothing is kept while no flow driver exists.
    static void handle_measurement(uint8_t iface, uint8_t node_id, const Measurement &msg);
    // The one driver messages go to; null in this system.
    static void set_driver(ZV_OpticalFlow_DroneCAN *driver) { _driver = driver; }

    bool bound() const { return _bound; }
    const Measurement &last() const { return _last; }

private:
    static ZV_OpticalFlow_DroneCAN *_driver;

    uint8_t _iface = 0;
    uint8_t _node_id = 0;
    bool _bound = false;
    Measurement _last{};
};

namespace ZV {
ZV_OpticalFlow *opticalflow();
}

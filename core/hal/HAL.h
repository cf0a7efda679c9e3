/*
 * Gathers pointers to the board's drivers in one object through which other code reaches the
 * hardware. The constructor only stores the pointers it is given; it neither calls the drivers nor
 * takes on freeing them. Control then passes to run(), which receives the vehicle's setup and loop
 * as Callbacks. Serial ports are fetched by number through a range check, the other drivers
 * straight from public members.
 */
#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

// The one hardware-interface record; the board derives its own and builds it.
class ZV_HAL::HAL {
public:
    // The vehicle implements these.
    struct Callbacks {
        virtual void setup() = 0;
        virtual void loop() = 0;
    };

    // The ten serial arguments share one type, so swapping two still compiles and quietly
    // renumbers the ports. The board has to pass the same pointer as _console and _serial0 for the
    // console to be port 0.
    HAL(ZV_HAL::I2CDeviceManager *_i2c_mgr, ZV_HAL::SPIDeviceManager *_spi, ZV_HAL::AnalogIn *_analogin,
        ZV_HAL::Storage *_storage, ZV_HAL::UARTDriver *_console, ZV_HAL::GPIO *_gpio, ZV_HAL::RCInput *_rcin,
        ZV_HAL::RCOutput *_rcout, ZV_HAL::Scheduler *_scheduler, ZV_HAL::Util *_util,
        ZV_HAL::OpticalFlow *_opticalflow, ZV_HAL::Flash *_flash, ZV_HAL::CANIface *_can0,
        ZV_HAL::UARTDriver *_serial0, ZV_HAL::UARTDriver *_serial1, ZV_HAL::UARTDriver *_serial2,
        ZV_HAL::UARTDriver *_serial3, ZV_HAL::UARTDriver *_serial4, ZV_HAL::UARTDriver *_serial5,
        ZV_HAL::UARTDriver *_serial6, ZV_HAL::UARTDriver *_serial7, ZV_HAL::UARTDriver *_serial8,
        ZV_HAL::UARTDriver *_serial9)
        : i2c_mgr(_i2c_mgr), spi(_spi), analogin(_analogin), storage(_storage), console(_console), gpio(_gpio),
          rcin(_rcin), rcout(_rcout), scheduler(_scheduler), util(_util), opticalflow(_opticalflow),
          flash(_flash), can{_can0}, serial_array{_serial0, _serial1, _serial2, _serial3, _serial4,
                                                  _serial5, _serial6, _serial7, _serial8, _serial9}
    {
    }
    // A copy would have its own can slots, and a slot filled later in one object would stay null
    // in the other.
    HAL(const HAL &) = delete;
    HAL &operator=(const HAL &) = delete;

    // Never returns.
    virtual void run(int argc, char *const argv[], Callbacks *callbacks) const = 0;

    // The constructor sets only the first slot; with a higher count the others would start out
    // null.
    static constexpr uint8_t NUM_CAN_IFACES = 1;

    ZV_HAL::I2CDeviceManager *i2c_mgr;
    ZV_HAL::SPIDeviceManager *spi;
    ZV_HAL::AnalogIn *analogin;
    ZV_HAL::Storage *storage;
    // The same object as serial port 0.
    ZV_HAL::UARTDriver *console;
    ZV_HAL::GPIO *gpio;
    ZV_HAL::RCInput *rcin;
    ZV_HAL::RCOutput *rcout;
    ZV_HAL::Scheduler *scheduler;
    ZV_HAL::Util *util;
    ZV_HAL::OpticalFlow *opticalflow;
    ZV_HAL::Flash *flash;
    // Null until the CAN manager fills it.
    ZV_HAL::CANIface *can[NUM_CAN_IFACES];

    // Serial port n (0..9), or null for any other n.
    ZV_HAL::UARTDriver *serial(uint8_t n) const { return n < NUM_SERIAL_PORTS ? serial_array[n] : nullptr; }

private:
    // Filled from ten initialisers, so a NUM_SERIAL_PORTS below ten does not compile and a larger
    // one leaves null ports at the end.
    ZV_HAL::UARTDriver *serial_array[NUM_SERIAL_PORTS];
};

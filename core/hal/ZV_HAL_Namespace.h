#pragma once

#include <stdint.h>

#include "core/hal/Functor.h"

class ExpandingString;

namespace ZV_HAL {

class HAL;
class BetterStream;
class UARTDriver;
class I2CDevice;
class I2CDeviceManager;
class Device;
class SPIDevice;
class SPIDeviceManager;
class AnalogSource;
class AnalogIn;
class Storage;
class DigitalSource;
class PWMSource;
class GPIO;
class RCInput;
class RCOutput;
class Scheduler;
class Semaphore;
class BinarySemaphore;
class OpticalFlow;
class Flash;
class Util;
class CANIface;
class CANFrame;

// Plain callbacks and bound member callbacks.
typedef void (*Proc)();
typedef Functor<void> MemberProc;

// Number of serial port slots in the hardware record.
static constexpr uint8_t NUM_SERIAL_PORTS = 10;

} // namespace ZV_HAL

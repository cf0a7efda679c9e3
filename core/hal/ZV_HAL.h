#pragma once

// The hardware interface as system code sees it: include this one header.

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

#include "core/hal/AnalogIn.h"
#include "core/hal/BetterStream.h"
#include "core/hal/CANIface.h"
#include "core/hal/Device.h"
#include "core/hal/Empty_UARTDriver.h"
#include "core/hal/Flash.h"
#include "core/hal/Functor.h"
#include "core/hal/GPIO.h"
#include "core/hal/HAL.h"
#include "core/hal/I2CDevice.h"
#include "core/hal/OpticalFlow.h"
#include "core/hal/OwnPtr.h"
#include "core/hal/PWMSource.h"
#include "core/hal/RCInput.h"
#include "core/hal/RCOutput.h"
#include "core/hal/SPIDevice.h"
#include "core/hal/Scheduler.h"
#include "core/hal/Semaphores.h"
#include "core/hal/Storage.h"
#include "core/hal/UARTDriver.h"
#include "core/hal/Util.h"
#include "core/hal/system.h"

namespace ZV_HAL {
// The board's record; the board defines both.
const HAL &get_HAL();
HAL &get_HAL_mutable();
} // namespace ZV_HAL

// Defined by the board.
extern const ZV_HAL::HAL &hal;

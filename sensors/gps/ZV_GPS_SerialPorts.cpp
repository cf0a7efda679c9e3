// The receivers' ports come from the serial manager; kept apart so that the front end can be
// built and tested without it.
#include "core/frame/ZV_SerialManager.h"
#include "sensors/gps/ZV_GPS.h"

void ZV_GPS::init(const ZV_SerialManager &serial_manager)
{
    init(serial_manager.find_serial(ZV_SerialManager::SerialProtocol_GPS, 0),
         serial_manager.find_serial(ZV_SerialManager::SerialProtocol_GPS, 1));
}

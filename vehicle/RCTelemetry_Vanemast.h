#pragma once

#include "link/telemetry/ZV_GHST_Telem.h"
#include "vehicle/FrskyRCTelemetry.h"

// What the unit's receivers carry back: FrSky packets for FPort/FPort2 and GHST frames.
class RCTelemetry_Vanemast : public FrskyRCTelemetry {
public:
    // The unit's battery, GPS, heading and height as the GHST frames show them.
    static void fill_ghst_state(ZV_GHST_State &state);

    bool ghst_slot(uint8_t frame_type) override;
    bool ghst_frame(bool fresh, uint8_t &type, uint8_t *payload, uint8_t &len) override;
};

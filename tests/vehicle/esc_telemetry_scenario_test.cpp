// ESC serial telemetry on the whole firmware: an output switched to DShot by the ESC output
// type, the ESC on it spinning and answering telemetry requests on its own wire, and the
// values reaching the ESC telemetry store.
#include <gtest/gtest.h>

#include "platform/mcu/SerialPort.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sim/esc/DShotEsc.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

using zavik::esc::DShotEsc;

// The ESC's telemetry wire into serial 2; it takes nothing from the board.
class TelemetryWire : public mcu::sim::SerialDevice {
public:
    void on_receive(const uint8_t *, size_t) override {}
};

constexpr uint8_t ESC_OUTPUT = 4;

// ESC on output 4 (a timer group apart from pan and tilt), DShot150 (output type 4),
// telemetry on serial 2, output 4 at its maximum and the safety switch off from the start.
const char *const DEFAULTS = "SERVO_BLH_MASK 8\n"
                             "SERVO_BLH_OTYPE 4\n"
                             "SERIAL2_PROTOCOL 16\n"
                             "SERVO4_FUNCTION 136\n"
                             "BRD_SAFETY_DEFLT 0\n";

TEST(EscTelemetryScenario, DShotEscTelemetryReachesTheStore)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            static TelemetryWire wire;
            static DShotEsc esc(ESC_OUTPUT, 150000);
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, &wire);
            esc.answer_telemetry(&wire, {41, 1510, 320, 55});

            ASSERT_TRUE(w.wait_for([&] { return esc.frames() > 100 && esc.telemetry_requests() > 3; }, 30000))
                << esc.frames() << " frames, " << esc.telemetry_requests() << " requests";
            EXPECT_EQ(esc.bad_checksums(), 0u);

            // Output 4 is ESC 4 (index 3) of the store.
            ASSERT_TRUE(w.wait_for([&] { return ZV_ESC_Telem::get_singleton()->telemetry(3).count > 3; }, 2000));
            const ZV_ESC_Telem_Backend::TelemetryData t = ZV_ESC_Telem::get_singleton()->telemetry(3);
            EXPECT_EQ(t.temperature_cdeg, 4100);
            EXPECT_FLOAT_EQ(t.voltage, 15.10f);
            EXPECT_FLOAT_EQ(t.current, 3.20f);
            EXPECT_FLOAT_EQ(t.consumption_mah, 55.0f);
            EXPECT_EQ(ZV_ESC_Telem::get_singleton()->telemetry(2).count, 0u);
            // Full throttle: the motor's RPM from the eRPM field, to its 100 eRPM steps.
            float rpm = 0;
            EXPECT_TRUE(ZV_ESC_Telem::get_singleton()->get_raw_rpm(3, rpm));
            EXPECT_GT(esc.rpm(), 10000.0);
            EXPECT_NEAR(rpm, float(esc.rpm()), 15.0f);
        },
        DEFAULTS);
}

} // namespace

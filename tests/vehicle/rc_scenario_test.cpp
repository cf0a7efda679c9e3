// A receiver in the world on the unit's RC input: the board finds its protocol without being
// told, the sticks reach the vehicle's RC channels and, in MANUAL mode, the mount; failsafe
// and a pulled cable stop the input; replies of the protocols that answer reach the receiver.
#include <gtest/gtest.h>

#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "core/rc/RC_Channels.h"
#include "platform/board/hwdef.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/rcin/ZV_RCProtocol.h"
#include "sim/rc/RCReceiver.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

using Protocol = zavik::RCReceiver::Protocol;

// Goes into target_system of each MAVLink message the mount test sends, so it has to match the
// system id the unit runs with.
constexpr uint8_t UNIT = 2;
// SERIAL2 is USART3: the receiver's port.
constexpr const char *RC_PORT_DEFAULTS = "SERIAL2_PROTOCOL 23\n";
constexpr uint32_t DETECT_TIMEOUT_MS = 15000;

// Connects a receiver for the length of a scope. It holds only a reference, so declare the
// receiver first: locals are destroyed in reverse order, and the destructor still calls into it.
struct Wiring {
    zavik::RCReceiver &rx;
    bool on_pin;
    Wiring(zavik::RCReceiver &r, bool pin) : rx(r), on_pin(pin)
    {
        // The timer and channel come from the board definition, so the pin route follows the
        // board's own RC input pin.
        if (on_pin) {
            rx.wire_to_capture(ChibiOS::hwdef::RCIN_TIMER, ChibiOS::hwdef::RCIN_CHANNEL);
        } else {
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, &rx);
        }
        // Power comes last, once the route is in place, and the destructor goes the other way:
        // power off, then the serial port is given nullptr so that it does not keep a pointer to a
        // receiver that is gone.
        rx.power_on();
    }
    ~Wiring()
    {
        rx.power_off();
        if (!on_pin) {
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, nullptr);
        }
    }
};

// The vehicle's loop runs once set-up has put it in its first mode.
void wait_for_main_loop(VehicleWorld &w)
{
    ASSERT_TRUE(w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
}

// A null protocol name counts as not decoding and must be tested before strcmp. The whole name is
// compared, so "FPORT" does not match while "FPORT2" is being decoded.
bool decoding(const char *name)
{
    const char *p = hal.rcin->protocol();
    return p != nullptr && strcmp(p, name) == 0;
}

// Takes a channel index from 0 and reads through RC_Channels instead of hal.rcin, so a check on it
// covers the way from the decoder into the vehicle's channels as well.
uint16_t radio_in(uint8_t ch)
{
    return RC_Channels::get_singleton()->channel(ch)->get_radio_in();
}

struct ProtocolCase {
    Protocol protocol;
    bool on_pin;
    const char *decoded_as;
    uint8_t channels;  // carried by the protocol, at most the 16 RC channels
    // Largest accepted difference between the stick and the channel. With 0 the value has to
    // arrive exactly.
    uint16_t tolerance_us;
    bool answers;  // the unit replies on the receiver's wire
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProtocolCase; otherwise failures would show the raw bytes of the parameter.
void PrintTo(const ProtocolCase &c, std::ostream *os)
{
    *os << zavik::RCReceiver::name_of(c.protocol) << (c.on_pin ? " on the pin" : " on SERIAL2");
}

class ReceiverScenario : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(ReceiverScenario, SticksReachTheRcChannelsWithoutConfiguration)
{
    const ProtocolCase c = GetParam();
    run_vehicle_world_in_child(
        [c](VehicleWorld &w) {
            zavik::RCReceiver rx(c.protocol);
            for (uint8_t i = 0; i < 16; i++) {
                // Each channel gets its own value, from 1100 for index 0 to 1850 for index 15.
                // Neighbours are 50 us apart and the widest tolerance is 2 us, so a shifted or
                // swapped channel fails the check.
                rx.set_channel(i, uint16_t(1100 + 50 * i));
            }
            wait_for_main_loop(w);
            // Wired only after the main loop runs, so that the detection timeout measures the
            // search for the protocol and not the boot.
            Wiring wiring(rx, c.on_pin);
            ASSERT_TRUE(w.wait_for([&] { return decoding(c.decoded_as); }, DETECT_TIMEOUT_MS))
                << "decoding " << (hal.rcin->protocol() != nullptr ? hal.rcin->protocol() : "nothing");
            // The protocol's name can show before the channels have been passed on, so the values
            // get a moment to arrive.
            w.sleep_ms(300);
            // Only the channels the protocol carries are compared: for PPM that is indexes 0 to 7,
            // expecting 1100 to 1450, although all 16 sticks were set.
            for (uint8_t i = 0; i < c.channels; i++) {
                EXPECT_NEAR(radio_in(i), 1100 + 50 * i, c.tolerance_us) << "channel " << i + 1 << " rcin " << hal.rcin->read(i) << " of " << int(hal.rcin->num_channels());
            }
            // The sticks move and the channels follow.
            rx.set_channel(0, 1900);
            // Channel 1 moves by just 50 us, from 1150 to 1200, which is still far beyond any
            // tolerance in the table, so a stale value cannot pass.
            rx.set_channel(1, 1200);
            w.sleep_ms(300);
            EXPECT_NEAR(radio_in(0), 1900, c.tolerance_us);
            EXPECT_NEAR(radio_in(1), 1200, c.tolerance_us);
            if (c.answers) {
                EXPECT_GT(rx.replies(), 10u) << "replies that decode in the receiver";
            }
        },
        RC_PORT_DEFAULTS);
}

// Each row boots a world of its own. PPM is tried on the pin only; CRSF, GHST, FPORT, FPORT2 and
// SRXL2 on the serial port only; the others on both.
INSTANTIATE_TEST_SUITE_P(
    EveryProtocol, ReceiverScenario,
    ::testing::Values(ProtocolCase{Protocol::PPM, true, "PPM", 8, 2, false},
                      ProtocolCase{Protocol::SBUS, true, "SBUS", 16, 1, false},
                      ProtocolCase{Protocol::SBUS, false, "SBUS", 16, 1, false},
                      ProtocolCase{Protocol::CRSF, false, "CRSF", 16, 1, false},
                      ProtocolCase{Protocol::IBUS, false, "IBUS", 14, 0, false},
                      ProtocolCase{Protocol::IBUS, true, "IBUS", 14, 0, false},
                      ProtocolCase{Protocol::SUMD, true, "SUMD", 16, 0, false},
                      ProtocolCase{Protocol::SRXL, true, "SRXL", 16, 1, false},
                      ProtocolCase{Protocol::ST24, true, "ST24", 12, 1, false},
                      ProtocolCase{Protocol::DSM, true, "DSM", 12, 1, false},
                      ProtocolCase{Protocol::SUMD, false, "SUMD", 16, 0, false},
                      ProtocolCase{Protocol::SRXL, false, "SRXL", 16, 1, false},
                      ProtocolCase{Protocol::ST24, false, "ST24", 12, 1, false},
                      ProtocolCase{Protocol::DSM, false, "DSM", 12, 1, false},
                      ProtocolCase{Protocol::GHST, false, "GHST", 16, 1, false},
                      ProtocolCase{Protocol::FPORT, false, "FPORT", 16, 1, true},
                      ProtocolCase{Protocol::FPORT2, false, "FPORT2", 16, 1, true},
                      ProtocolCase{Protocol::SRXL2, false, "SRXL2", 16, 1, true}),
    [](const ::testing::TestParamInfo<ProtocolCase> &info) {
        // GoogleTest needs parameter names that are unique and free of spaces. The suffix keeps
        // the two rows of a protocol such as SBUS apart, and is why the text of PrintTo is not
        // used here.
        return std::string(zavik::RCReceiver::name_of(info.param.protocol)) + (info.param.on_pin ? "OnPin" : "OnPort");
    });

// Failsafe, where the protocol reports one, and a pulled cable both stop the RC input; the
// input comes back when the link does.
struct LinkCase {
    Protocol protocol;
    bool on_pin;
    const char *decoded_as;
    bool failsafe_flag;  // the protocol marks failsafe frames
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << zavik::RCReceiver::name_of(c.protocol) << (c.on_pin ? " on the pin" : " on SERIAL2");
}

class LinkLossScenario : public ::testing::TestWithParam<LinkCase> {};

// Runs one receiver through two interruptions, first failsafe and then the cable, and judges both
// by the age of the last input. Each has to recover before the next begins, or the second would
// prove nothing.
TEST_P(LinkLossScenario, FailsafeAndAPulledCableStopTheInput)
{
    const LinkCase c = GetParam();
    run_vehicle_world_in_child(
        [c](VehicleWorld &w) {
            zavik::RCReceiver rx(c.protocol);
            wait_for_main_loop(w);
            Wiring wiring(rx, c.on_pin);
            ASSERT_TRUE(w.wait_for([&] { return decoding(c.decoded_as); }, DETECT_TIMEOUT_MS));
            const RC_Channels &rc = *RC_Channels::get_singleton();
            // Reads both times anew on each call, so the same lambda serves the single checks and
            // the polling inside wait_for.
            auto input_age_ms = [&] { return ZV_HAL::millis() - rc.last_input_ms(); };
            w.sleep_ms(200);
            // Shows that input is flowing beforehand; without this the later checks for old input
            // could pass on a link that never worked.
            EXPECT_LT(input_age_ms(), 100u);

            rx.set_failsafe(true);
            w.sleep_ms(500);
            // For protocols without a failsafe mark (PPM and CRSF in the table) the flag is
            // expected to stay false, and only the ageing input below shows the loss.
            EXPECT_EQ(ZV::RC().failsafe_active(), c.failsafe_flag);
            // After a wait of 500 ms an age above 400 ms means the last input came within about
            // 100 ms of the switch to failsafe, which leaves room for a frame already on its way.
            EXPECT_GT(input_age_ms(), 400u) << "failsafe frames are not new input";
            rx.set_failsafe(false);
            // The age was above 400 ms a moment ago, so it can drop below 50 ms only through new
            // input.
            EXPECT_TRUE(w.wait_for([&] { return input_age_ms() < 50u; }, 2500));
            EXPECT_FALSE(ZV::RC().failsafe_active());

            rx.set_connected(false);
            w.sleep_ms(500);
            EXPECT_GT(input_age_ms(), 400u);
            rx.set_connected(true);
            EXPECT_TRUE(w.wait_for([&] { return input_age_ms() < 50u; }, 2500)) << "back with the cable";
            EXPECT_TRUE(decoding(c.decoded_as));
        },
        RC_PORT_DEFAULTS);
}

INSTANTIATE_TEST_SUITE_P(Protocols, LinkLossScenario,
                         ::testing::Values(LinkCase{Protocol::PPM, true, "PPM", false},
                                           LinkCase{Protocol::SBUS, true, "SBUS", true},
                                           LinkCase{Protocol::CRSF, false, "CRSF", false},
                                           LinkCase{Protocol::SUMD, false, "SUMD", true},
                                           LinkCase{Protocol::FPORT, false, "FPORT", true},
                                           LinkCase{Protocol::FPORT2, false, "FPORT2", true},
                                           LinkCase{Protocol::SRXL2, false, "SRXL2", true}),
                         [](const ::testing::TestParamInfo<LinkCase> &info) {
                             // The protocol's name alone is enough because each protocol has one
                             // row here. A second row for the same protocol, on the other wiring,
                             // would need a suffix as in the suite above.
                             return std::string(zavik::RCReceiver::name_of(info.param.protocol));
                         });

// A bind asked for through the hardware interface reaches an SRXL2 receiver.
TEST(ReceiverScenario, BindReachesAnSrxl2Receiver)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::RCReceiver rx(Protocol::SRXL2);
            wait_for_main_loop(w);
            Wiring wiring(rx, false);
            ASSERT_TRUE(w.wait_for([] { return decoding("SRXL2"); }, DETECT_TIMEOUT_MS));
            // Starting from zero ties the single request counted below to the rc_bind call.
            EXPECT_EQ(rx.bind_requests(), 0u);
            EXPECT_TRUE(hal.rcin->rc_bind(0));
            // The request has to travel over the wire to the receiver, so it is polled for instead
            // of being checked at once.
            EXPECT_TRUE(w.wait_for([&] { return rx.bind_requests() == 1; }, 500));
        },
        RC_PORT_DEFAULTS);
}

// Lost frames and damaged bytes on the line: the decoders drop what is broken and the
// channels stay where the sticks are.
TEST(ReceiverScenario, ANoisyLineStillGivesTheSticks)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::RCReceiver rx(Protocol::CRSF);
            // Loss and noise are set before the receiver is wired, so the protocol also has to be
            // detected on the bad line.
            rx.set_frame_loss(0.2f);
            rx.set_byte_noise(0.005f);
            for (uint8_t i = 0; i < 16; i++) {
                rx.set_channel(i, uint16_t(1900 - 40 * i));
            }
            wait_for_main_loop(w);
            Wiring wiring(rx, false);
            ASSERT_TRUE(w.wait_for([] { return decoding("CRSF"); }, DETECT_TIMEOUT_MS));
            // Takes 20 samples over one second, each covering all 16 channels. The sticks stand
            // still, so a damaged frame that got through would show as a jump; ASSERT stops at the
            // first one and names its channel and sample.
            for (int n = 0; n < 20; n++) {
                w.sleep_ms(50);
                for (uint8_t i = 0; i < 16; i++) {
                    ASSERT_NEAR(radio_in(i), 1900 - 40 * i, 1) << "channel " << i + 1 << " at sample " << n;
                }
            }
        },
        RC_PORT_DEFAULTS);
}

// In MANUAL mode the pan and tilt outputs follow sticks 1 and 2, and a ground station sees the
// sticks and the receiver's RSSI in RC_CHANNELS.
TEST(ReceiverScenario, ManualModeMovesTheMountFromTheSticks)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::RCReceiver rx(Protocol::CRSF);
            wait_for_main_loop(w);
            Wiring wiring(rx, false);
            ASSERT_TRUE(w.wait_for([] { return decoding("CRSF"); }, DETECT_TIMEOUT_MS));
            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
            mavlink_set_mode_t safety_off{};
            safety_off.target_system = UNIT;
            safety_off.base_mode = MAV_MODE_FLAG_SAFETY_ARMED;
            w.gcs.send(mavlink_msg_set_mode_encode_status, safety_off);
            w.sleep_ms(200);
            mavlink_set_mode_t to_manual{};
            to_manual.target_system = UNIT;
            // The custom mode flag makes this message select a mode; the earlier one carried only
            // the safety flag.
            to_manual.base_mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
            to_manual.custom_mode = 0;
            w.gcs.send(mavlink_msg_set_mode_encode_status, to_manual);
            ASSERT_TRUE(w.wait_for([&] { return w.vehicle().get_mode() == 0; }, 2000));
            // The sticks move in opposite directions, 1200 with 1800 and then 1700 with 1300, so
            // exchanged pan and tilt outputs would fail. The last pair stays set and is what the
            // RC_CHANNELS check below expects.
            for (uint16_t pan : {1200, 1700}) {
                rx.set_channel(0, pan);
                rx.set_channel(1, uint16_t(3000 - pan));
                EXPECT_TRUE(w.wait_for([&] { return abs(int(w.pan_us()) - int(pan)) <= 2; }, 2000))
                    << "pan " << w.pan_us() << " for stick " << pan;
                EXPECT_NEAR(w.tilt_us(), 3000 - pan, 2) << "armed " << hal.util->get_soft_armed();
            }

            mavlink_request_data_stream_t r{};
            r.target_system = UNIT;
            r.target_component = 1;
            r.req_stream_id = MAV_DATA_STREAM_RC_CHANNELS;
            r.req_message_rate = 5;
            r.start_stop = 1;
            w.gcs.send(mavlink_msg_request_data_stream_encode_status, r);
            w.sleep_ms(300);
            // Drops what has been received so far, so the message decoded below arrived after the
            // sticks had settled.
            w.gcs.clear();
            ASSERT_TRUE(w.wait_for([&] { return w.gcs.count(MAVLINK_MSG_ID_RC_CHANNELS) > 0; }, 2000));
            mavlink_rc_channels_t seen;
            // The newest message is taken; back() is valid because the wait above has established
            // that at least one is there.
            mavlink_msg_rc_channels_decode(&w.gcs.of(MAVLINK_MSG_ID_RC_CHANNELS).back()->msg, &seen);
            EXPECT_NEAR(seen.chan1_raw, 1700, 1);
            EXPECT_NEAR(seen.chan2_raw, 1300, 1);
            EXPECT_EQ(seen.chancount, 16);
            EXPECT_EQ(seen.rssi, 219) << "-60 dBm from the link statistics";
        },
        RC_PORT_DEFAULTS);
}

} // namespace

// The serial port manager: baud codes, finding the n-th port of a protocol, and start-up.
#include <gtest/gtest.h>

#include <vector>

#include "tests/gcs/support/world.h"

// Each pair holds a baud code as stored in a parameter and the bit rate it stands for. Codes are
// signed, so negative ones have to be mapped as well.
class SerialBaudCodes : public testing::TestWithParam<std::pair<int32_t, uint32_t>> {};

TEST_P(SerialBaudCodes, MapToBitRates)
{
    EXPECT_EQ(ZV_SerialManager::map_baudrate(GetParam().first), GetParam().second) << GetParam().first;
}

// Zero and negative codes give 57,600. Up to 2000 a code counts thousands, so 3 gives 3,000 and
// 1999 gives 1,999,000, except where the usual rate isn't a round thousand: 1, 57, 111 and 921.
// Above 2000 the number is the rate itself: 2001 stays 2,001. The rows at 1999, 2000 and 2001 pin
// down that border.
INSTANTIATE_TEST_SUITE_P(Table, SerialBaudCodes,
                         testing::Values(std::make_pair(-5, 57600u), std::make_pair(0, 57600u),
                                         std::make_pair(1, 1200u), std::make_pair(3, 3000u),
                                         std::make_pair(57, 57600u), std::make_pair(111, 111100u),
                                         std::make_pair(921, 921600u), std::make_pair(1999, 1999000u),
                                         std::make_pair(2000, 2000000u), std::make_pair(2001, 2001u),
                                         std::make_pair(57600, 57600u)));

TEST(SerialManager, FindsTheNthPortOfAProtocolFamily)
{
    WorldOptions options;
    options.before_setup = [] { ZV_Param::set_and_save_by_name("SERIAL0_PROTOCOL", 5); };
    run_scenario(
        [](World &w) {
            const ZV_SerialManager &sm = vehicle().serial_manager;
            using P = ZV_SerialManager;
            // Serial 0 only runs MAVLink: protocol 5 there is taken as 2.
            EXPECT_EQ(sm.state(0).get_protocol(), P::SerialProtocol_MAVLink2);
            // A lookup and the serial number it should find; -1 means that there is no such port.
            struct Row {
                P::SerialProtocol protocol;
                uint8_t instance;
                int port;
            };
            // Instances count from 0 in port order over the whole family: the MAVLink variants
            // share one count, so instance 2 is serial 2 whichever variant is asked for, and
            // instance 3 doesn't exist. GPS and GPS2 share one too: serial 3 is found as instance
            // 0 under either family member's number, and instance 1 is absent.
            const Row rows[] = {
                {P::SerialProtocol_MAVLink, 0, 0},   {P::SerialProtocol_MAVLink, 1, 1},
                {P::SerialProtocol_MAVLink2, 2, 2},  {P::SerialProtocol_MAVLinkHL, 3, -1},
                {P::SerialProtocol_GPS2, 0, 3},      {P::SerialProtocol_GPS, 1, -1},
                {P::SerialProtocol_RCIN, 0, -1},
            };
            for (const Row &r : rows) {
                // A missing port must come back as a null pointer, not as some default port.
                EXPECT_EQ(sm.find_serial(r.protocol, r.instance), r.port < 0 ? nullptr : hal.serial(uint8_t(r.port)))
                    << int(r.protocol) << " #" << int(r.instance);
            }
        },
        options);
}

TEST(SerialManager, StartUpOpensEachPortForItsProtocol)
{
    WorldOptions options;
    // All of these are saved before set-up, because start-up itself is tested: it reads them,
    // replaces some and opens the ports.
    options.before_setup = [] {
        ZV_Param::set_and_save_by_name("SERIAL1_PROTOCOL", 12);
        ZV_Param::set_and_save_by_name("SERIAL2_PROTOCOL", 3);
        ZV_Param::set_and_save_by_name("SERIAL2_BAUD", 115);
        ZV_Param::set_and_save_by_name("SERIAL3_BAUD", 3);
        ZV_Param::set_and_save_by_name("SERIAL_PASS2", 1);
    };
    run_scenario(
        [](World &w) {
            // Start-up is over and its saves have had time to reach storage before anything is
            // read back.
            w.run_for(200);
            TestVehicle &v = vehicle();
            // The retired protocol number is rewritten and saved.
            EXPECT_EQ(v.serial_manager.state(1).get_protocol(), ZV_SerialManager::SerialProtocol_Rangefinder);
            // A fixed-rate protocol shows its rate.
            EXPECT_EQ(v.serial_manager.state(2).baud.get(), 9);
            // The GPS port opens at code x 1000.
            EXPECT_EQ(hal.serial(3)->get_baud_rate(), 3000u);
            // Pass-through never survives a restart.
            ZV_HAL::UARTDriver *p1;
            ZV_HAL::UARTDriver *p2;
            uint8_t timeout;
            uint32_t b1;
            uint32_t b2;
            // The outputs are left uninitialised because the call has to return false; they may
            // not be read after that.
            EXPECT_FALSE(v.serial_manager.get_passthru(p1, p2, timeout, b1, b2));

            // What was saved comes back from storage.
            zv_var_type type;
            // The two parameters that start-up rewrote: 12 became 9, and 1 became -1.
            for (const char *name : {"SERIAL1_PROTOCOL", "SERIAL_PASS2"}) {
                ZV_Param *vp = ZV_Param::find(name, &type);
                ASSERT_NE(vp, nullptr);
                // Puts a wrong value into memory, so the 9 and the -1 expected below can only come
                // from load().
                vp->set_float(55, type);
                EXPECT_TRUE(vp->load());
            }
            EXPECT_EQ(v.serial_manager.state(1).protocol.get(), 9);
            float pass2 = 0;
            ASSERT_TRUE(ZV_Param::get("SERIAL_PASS2", pass2));
            EXPECT_EQ(pass2, -1.0f);
            // With only the console left as MAVLink there is one link.
            EXPECT_EQ(w.gcs().num_gcs(), 1u);
        },
        options);
}

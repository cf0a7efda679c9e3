// The FrSky front end on the board, with no FrSky port: only an FPort receiver can fetch from it.
#include <gtest/gtest.h>

#include "core/hal/Scheduler.h"
#include "core/hal/ZV_HAL.h"
#include "link/telemetry/ZV_Frsky_Parameters.h"
#include "link/telemetry/ZV_Frsky_Telem.h"
#include "tests/board/board_test_support.h"

using ZV_Frsky_Encoding::sport_packet_t;

TEST(FrskyTelem, WithoutPortOnlyExternalDataStartsAndCarriesTheTexts)
{
    int stop = board_test::run([] {
        ZV_Frsky_Parameters params;
        {
            // The inner scope destroys this first object before the second is made; the null check
            // after it shows that a failed init leaves no instance registered.
            ZV_Frsky_Telem telem(params);
            EXPECT_FALSE(telem.init(false)) << "no port with a FrSky protocol";
        }
        EXPECT_EQ(ZV::frsky_telem(), nullptr);

        ZV_Frsky_Telem telem(params);
        ASSERT_TRUE(telem.init(true));
        EXPECT_EQ(ZV::frsky_telem(), &telem);
        telem.queue_message(MAV_SEVERITY_WARNING, "Bad GPS Health");

        bool text = false;
        // Gives the text at most 50 rounds of 20 ms, one second in all, and ends early once it is
        // seen.
        for (uint8_t round = 0; round < 50 && !text; round++) {
            hal.scheduler->delay(20);
            sport_packet_t packets[16]{};
            uint8_t count = 0;
            EXPECT_TRUE(ZV_Frsky_Telem::get_telem_data(packets, count, 16));
            EXPECT_GT(count, 0);
            // The characters are packed with the first in the highest byte: 'B' 0x42, 'a' 0x61,
            // 'd' 0x64 and the space 0x20 make 0x42616420.
            for (uint8_t i = 0; i < count; i++) {
                // "Bad " in the first chunk
                text |= packets[i].appid == 0x5000 && packets[i].data == 0x42616420u;
            }
        }
        EXPECT_TRUE(text);
        EXPECT_TRUE(ZV_Frsky_Telem::set_telem_data(0x30, 0, 0));
    });
    EXPECT_EQ(stop, 0);
}

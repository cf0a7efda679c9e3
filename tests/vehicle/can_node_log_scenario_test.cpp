// A node on the unit's CAN bus while the unit logs to its card: every log, not only the first,
// carries the node's record (its id, unique id and name), written when the node answers the
// unit's next check of it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/can/DroneCANPeer.h"
#include "tests/logger/support/log_reader.h"
#include "tests/vehicle/support/card_files.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint8_t PEER_NODE = 50;

// ms of the ground station's heartbeats.
void keep_company(VehicleWorld &w, uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 1000) {
        w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
        w.gcs.clear();
        w.sleep_ms(1000);
    }
}

// The node ids of the CAND records of log n on a card image.
std::vector<int> node_records(const std::string &image, uint16_t n)
{
    char name[32];
    snprintf(name, sizeof(name), "/ZVK/LOGS/%08u.BIN", unsigned(n));
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(card_files::image_file(image, name, bytes, error)) << name << ": " << error;
    logger_test::LogReader reader;
    EXPECT_TRUE(reader.parse(bytes, error)) << name << ": " << error;
    std::vector<int> ids;
    for (const logger_test::LogRecord *r : reader.named("CAND")) {
        ids.push_back(int(r->num("NodeId")));
        EXPECT_EQ(r->text("Name"), "org.zavik.sim");
        EXPECT_EQ(r->u64("UID1"), uint64_t(PEER_NODE));
    }
    return ids;
}

} // namespace

TEST(CanNodeLog, EveryNewLogCarriesTheNodeRecordsAgain)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::can::DroneCANPeer peer(PEER_NODE);
            peer.attach(500000);
            // A disarm ends the log once the logger's 15 s after it are over; the next arming
            // starts a new one.
            for (int log = 1; log <= 2; log++) {
                set_mode(w, Mode::Number::AUTO);
                ASSERT_TRUE(w.wait_for([] { return hal.util->get_soft_armed(); }, 30000)) << "log " << log;
                keep_company(w, 8000);
                set_mode(w, Mode::Number::STOP);
                keep_company(w, 16000);
                ASSERT_FALSE(w.vehicle().logger.logging_started()) << "log " << log;
            }
            peer.detach();

            const std::string image = card_files::copy_card(w.card());
            for (uint16_t n = 1; n <= 2; n++) {
                EXPECT_EQ(node_records(image, n), std::vector<int>{PEER_NODE}) << "log " << n;
            }
            unlink(image.c_str());
        },
        "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nLOG_FILE_DSRMROT 1\n");
}

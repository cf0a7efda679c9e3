/*
 * Runs the filter twice and demands the same answer to the last bit: once live on simulated
 * sensors, once from nothing but the blocks logged during the live run. Both runs go through the
 * one data-access object returned by ZV::dal(), so the live run must be finished before that
 * object is switched to replay. In the live pass the filter pulls readings from TrajectorySensors
 * while ReplayLog collects what is written; in the second pass those records are pushed back in
 * their logged order, and the frame records decide when the filter is called. Outputs are captured
 * after each update and compared by index.
 */
#include <gtest/gtest.h>

#include <vector>

#include "estimation/ahrs/ZV_AHRS_Hooks.h"
#include "estimation/ahrs/ZV_AHRS_Sensors.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/imu_trajectory.h"

using namespace ekf_test;

namespace {

// A unit on a moving base sampled at 400 Hz, with a barometer at 10 Hz.
class TrajectorySensors : public ZV_AHRS_Sensors {
public:
    Trajectory traj;
    double t = 0.0;
    float dt = 0.0025f;
    ImuSample sample;

    void step()
    {
        // The sample covers the interval from t to t + dt, so it is taken before t advances; the
        // time reported afterwards is the end of that interval.
        sample = imu_sample(traj, t, dt, 8);
        t += dt;
    }
    uint64_t ins_last_update_usec() const override { return uint64_t(llround(t * 1e6)); }
    uint16_t ins_loop_rate_hz() const override { return 400; }
    float ins_delta_time() const override { return dt; }
    uint8_t ins_gyro_count() const override { return 1; }
    uint8_t ins_accel_count() const override { return 1; }
    bool ins_use_accel(uint8_t i) const override { return i == 0; }
    bool ins_gyro_healthy(uint8_t i) const override { return i == 0; }
    bool ins_delta_angle(uint8_t i, Vector3f &angle, float &d) const override
    {
        angle = sample.del_ang;
        d = dt;
        return i == 0;
    }
    bool ins_delta_velocity(uint8_t i, Vector3f &velocity, float &d) const override
    {
        velocity = sample.del_vel;
        d = dt;
        return i == 0;
    }
    bool baro_healthy() const override { return true; }
    float baro_altitude() const override { return 0.5f * float(sin(0.3 * baro_time())); }
    uint32_t baro_last_update_ms() const override { return uint32_t(baro_time() * 1000.0); }

private:
    // Rounds down to the last 0.1 s, so altitude and timestamp change together: at t = 0.26 both
    // belong to 0.2 s, giving 200 ms.
    double baro_time() const { return floor(t * 10.0) / 10.0; }
};

// What the logger would have been given.
class ReplayLog : public ZV_AHRS_Hooks {
public:
    struct Record {
        uint8_t id;
        std::vector<uint8_t> payload;
    };
    std::vector<Record> records;

    bool replay_logging_started() const override { return true; }
    bool write_replay_block(uint8_t msg_id, const void *payload, uint16_t size) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(payload);
        // The bytes are copied, so a record stays valid whatever the caller does with its buffer
        // after the call.
        records.push_back({msg_id, std::vector<uint8_t>(p, p + size)});
        return true;
    }
};

// Compared as raw bytes: equal NaN patterns match, while 0.0 and -0.0 differ. A member that
// introduced padding would bring bytes no getter sets into the comparison.
struct Outputs {
    Quaternion quat;
    Vector3f vel;
    Vector2f posNE;
    float posD;
    float P[24];
};

Outputs outputs_of(const VodUVA3 &ekf)
{
    Outputs o{};
    ekf.getQuaternion(o.quat);
    ekf.getVelNED(o.vel);
    ekf.getPosNE(o.posNE);
    ekf.getPosD(o.posD);
    for (uint8_t i = 0; i < 24; i++) {
        // Reads lane 0 directly, so this may be called only once the filter has started.
        o.P[i] = ekf.core(0)->covariance()[i][i];
    }
    return o;
}

// Applied to both filters, since differing source settings could make them diverge on identical
// records.
void configure(VodUVA3 &ekf)
{
    ekf.sources().posxy(0).set(0);
    ekf.sources().velxy(0).set(0);
    ekf.sources().velz(0).set(0);
}

// A live run records what the filter saw; a fresh filter fed those records alone reproduces
// its outputs bit for bit, frame by frame.
TEST(EkfReplay, ReplayOfTheRecordsGivesIdenticalOutputs)
{
    TrajectorySensors sensors;
    sensors.traj.attitude = [](double t) {
        Quaternion q;
        q.from_euler(float(0.1 * sin(t)), float(0.05 * cos(0.7 * t)), float(0.2 * t));
        return q;
    };
    sensors.traj.accel_ned = [](double t) { return Vector3f(float(0.3 * sin(0.5 * t)), 0.0f, 0.0f); };
    ReplayLog log;
    ZV_DAL &dal = ZV::dal();
    dal.set_sources(&sensors, &log);
    dal.set_replay(false);

    std::vector<Outputs> live;
    {
        VodUVA3 ekf;
        configure(ekf);
        bool started = false;
        // 2400 passes of 2.5 ms make 6 s of motion.
        for (int i = 0; i < 2400; i++) {
            sensors.step();
            if (!started) {
                started = ekf.InitialiseFilter();
            } else {
                ekf.UpdateFilter();
                live.push_back(outputs_of(ekf));
            }
        }
        // No further pass follows the last update, so its frame is closed here before the records
        // are read.
        dal.end_frame();
        ASSERT_TRUE(started);
    }
    ASSERT_GT(live.size(), 1000u);

    // With the sensors and the log detached, the second filter can draw on the records alone.
    dal.set_sources(nullptr, nullptr);
    dal.set_replay(true);
    VodUVA3 ekf;
    configure(ekf);
    std::vector<Outputs> replayed;
    bool started = false;
    for (const ReplayLog::Record &r : log.records) {
        if (r.id != ZV_DAL_Log::LOG_RFRF_MSG) {
            ASSERT_TRUE(dal.handle_message(r.id, r.payload.data(), uint16_t(r.payload.size()))) << int(r.id);
            continue;
        }
        dal.handle_message(r.id, r.payload.data(), uint16_t(r.payload.size()));
        // The first payload byte is a bit mask of the filter calls made in that frame.
        const uint8_t types = r.payload[0];
        if ((types & uint8_t(ZV_DAL::FrameType::InitialiseFilterEKF3)) != 0) {
            started = ekf.InitialiseFilter();
        }
        if ((types & uint8_t(ZV_DAL::FrameType::UpdateFilterEKF3)) != 0) {
            ekf.UpdateFilter();
            // Stored only after an update, as in the live loop, so equal indices mean the same
            // update.
            replayed.push_back(outputs_of(ekf));
        }
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(replayed.size(), live.size());
    for (size_t i = 0; i < live.size(); i++) {
        ASSERT_EQ(memcmp(&live[i], &replayed[i], sizeof(Outputs)), 0) << "frame " << i;
    }
    // The motion made the outputs move: the comparison was not of constants.
    EXPECT_GT((live.back().vel - live[10].vel).length(), 0.1f);
}

} // namespace

// From a position report to the antenna: kernel time from the last byte of a
// GLOBAL_POSITION_INT at the unit's serial port to the first change of the pan output's pulse
// that it causes. A scripted vehicle holds still and reports at 5 Hz, and every few seconds
// jumps a quarter turn round the unit; the pan output is watched every 100 us from then on.
// The path: the port's receive ring, the 50 Hz link receive task, the 50 Hz tracking task,
// the servo channels and the output's next PWM period (50 Hz).
#include <benchmark/benchmark.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "sim/world/MavlinkWire.h"
#include "tests/scenario/support/unit_scenario.h"

namespace {

using zavik::world::MavlinkWire;
using zavik::world::Scenario;
using zavik::world::World;

constexpr double KERNEL_SECONDS = 60;
constexpr double FIRST_JUMP_S = 30;
constexpr double JUMP_EVERY_S = 3;
constexpr int JUMPS = 8;
// Each jump a little later in the loop's 20 ms, so that the figures span its phases.
constexpr double PHASE_STEP_S = 0.0025;
constexpr double REPORT_EVERY_S = 0.2;
constexpr double POLL_S = 0.0001;
constexpr double GIVE_UP_S = 0.2;
// Smaller changes are the tracking's own jitter of a microsecond.
constexpr double MOVED_US = 5;

class StillVehicle : public mcu::sim::SerialDevice {
public:
    void on_receive(const uint8_t *, size_t) override {}

    void heartbeat()
    {
        mavlink_heartbeat_t hb{};
        hb.type = MAV_TYPE_FIXED_WING;
        hb.autopilot = MAV_AUTOPILOT_GENERIC;
        put(_wire.frame(mavlink_msg_heartbeat_encode_status, hb));
    }

    // 300 m away, 100 m up, north or east of the unit (home of the scenario's world).
    void report(bool east)
    {
        const double lat = -35.363261 + (east ? 0.0 : 300.0 / 111319.5);
        const double lon = 149.165230 + (east ? 300.0 / (111319.5 * cos(35.363261 * M_PI / 180.0)) : 0.0);
        mavlink_global_position_int_t p{};
        p.time_boot_ms = uint32_t(zk::now_us64() / 1000);
        p.lat = int32_t(lround(lat * 1e7));
        p.lon = int32_t(lround(lon * 1e7));
        p.alt = int32_t(lround((584.0 + 100.0) * 1000.0));
        p.relative_alt = 100000;
        put(_wire.frame(mavlink_msg_global_position_int_encode_status, p));
    }

private:
    void put(const std::vector<uint8_t> &bytes) { send(bytes.data(), bytes.size()); }

    MavlinkWire _wire{1, 1};
};

struct Jump {
    double last_byte_s = -1;
    double moved_s = -1;
    double pan_before_us = 0;
};

void BM_ReportToPanOutput(benchmark::State &state)
{
    for (auto _ : state) {
        zavik::world::ScenarioSettings settings = scenario::unit_settings("still:300,0,100", KERNEL_SECONDS);
        settings.world.vehicle = false;
        settings.defaults = "ALT_SOURCE 2\n";
        Scenario s(settings);
        StillVehicle vehicle;
        World &w = s.world();
        w.attach(settings.world.vehicle_serial, vehicle);

        bool east = false;
        for (double t = 0.5; t < KERNEL_SECONDS; t += 1.0) {
            w.at(t, [&vehicle] { vehicle.heartbeat(); });
        }
        // Steady reports between the jumps, clear of them on the line.
        for (double t = 0.1; t < KERNEL_SECONDS; t += REPORT_EVERY_S) {
            w.at(t, [&vehicle, &east] { vehicle.report(east); });
        }
        std::vector<Jump> jumps(JUMPS);
        // One look at the line and the output, then the next one 100 us on, until the pan moved.
        std::function<void(Jump &, double)> watch = [&](Jump &jump, double until_s) {
            const double now = double(zk::now_us64()) * 1e-6;
            if (jump.last_byte_s < 0 && vehicle.send_pending() == 0) {
                jump.last_byte_s = now;
            }
            if (jump.last_byte_s >= 0 && fabs(World::pulse_us(1) - jump.pan_before_us) >= MOVED_US) {
                jump.moved_s = now;
                return;
            }
            if (now + POLL_S < until_s) {
                w.at(now + POLL_S, [&watch, &jump, until_s] { watch(jump, until_s); });
            }
        };
        for (int j = 0; j < JUMPS; j++) {
            const double t0 = FIRST_JUMP_S + j * (JUMP_EVERY_S + PHASE_STEP_S);
            Jump &jump = jumps[size_t(j)];
            w.at(t0, [&vehicle, &east, &jump, &watch, t0] {
                jump.pan_before_us = World::pulse_us(1);
                east = !east;
                vehicle.report(east);
                watch(jump, t0 + GIVE_UP_S);
            });
        }
        if (scenario::run_unit(s) != 0) {
            state.SkipWithError("the run did not reach its end");
            return;
        }
        std::vector<double> ms;
        for (const Jump &j : jumps) {
            if (j.last_byte_s >= 0 && j.moved_s >= 0) {
                ms.push_back((j.moved_s - j.last_byte_s) * 1e3);
            }
        }
        if (ms.empty()) {
            state.SkipWithError("the pan output never followed a report");
            return;
        }
        double sum = 0;
        for (double v : ms) {
            sum += v;
        }
        state.counters["jumps_followed"] = double(ms.size());
        state.counters["latency_ms_mean"] = sum / double(ms.size());
        state.counters["latency_ms_min"] = *std::min_element(ms.begin(), ms.end());
        state.counters["latency_ms_max"] = *std::max_element(ms.begin(), ms.end());
    }
}

} // namespace

BENCHMARK(BM_ReportToPanOutput)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

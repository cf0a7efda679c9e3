// The binary log on the card, end to end: a tracking run logged while armed, read back from the
// card image by the host's FAT tools and parsed by the independent reader from its FMT records
// alone; the same log downloaded by a ground station; and a card that runs out of room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/math/scalar.h"
#include "core/param/ZV_Param.h"
#include "link/logger/ZV_Logger_File.h"
#include "tests/fs/support/host_tools.h"
#include "tests/logger/support/log_reader.h"
#include "tests/vehicle/support/card_files.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint8_t UNIT = UNIT_SYSID;
constexpr uint32_t REPORT_MS = 200;
constexpr uint8_t REASON_GCS_COMMAND = 2;
constexpr uint8_t REASON_INITIALISED = 26;
constexpr uint8_t LOG_DATA_BYTES = 90;

// The vehicle circles the unit (300 m out, 100 m up, once a minute) for ms, reporting every
// 200 ms; the ground station keeps its heartbeat going and what it received is let go.
void circle(VehicleWorld &w, uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += REPORT_MS) {
        const float a = float(w.now_us() % 60000000u) * 1e-6f * 2.0f * float(M_PI) / 60.0f;
        w.report_position(w.target, 300.0f * cosf(a), 300.0f * sinf(a), 100.0f);
        if (t % 1000 == 0) {
            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
            w.send_heartbeat(w.target, MAV_TYPE_FIXED_WING);
            w.gcs.clear();
        }
        w.sleep_ms(REPORT_MS);
    }
}

void start_tracking(VehicleWorld &w)
{
    ASSERT_TRUE(w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
    ASSERT_TRUE(hal.util->get_soft_armed()) << "AUTO arms the servos";
    w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
    mavlink_set_mode_t safety_off{};
    safety_off.target_system = UNIT;
    safety_off.base_mode = MAV_MODE_FLAG_SAFETY_ARMED;
    w.gcs.send(mavlink_msg_set_mode_encode_status, safety_off);
    circle(w, 2000);
}

// A ground station's side of log download.
class LogClient {
public:
    explicit LogClient(VehicleWorld &w) : _w(w) {}

    struct Entry {
        uint16_t id, num_logs, last_log_num;
        uint32_t size;
    };

    std::vector<Entry> list(uint16_t start = 0, uint16_t end = 0xffff)
    {
        mavlink_log_request_list_t req{};
        req.start = start;
        req.end = end;
        req.target_system = UNIT;
        req.target_component = 1;
        _w.gcs.clear();
        _w.gcs.send(mavlink_msg_log_request_list_encode_status, req);
        wait(1000);
        std::vector<Entry> out;
        for (size_t i = 0; i < _w.gcs.received.size(); i++) {
            const mavlink_message_t &m = _w.gcs.received[i].msg;
            if (m.msgid == MAVLINK_MSG_ID_LOG_ENTRY) {
                mavlink_log_entry_t e;
                mavlink_msg_log_entry_decode(&m, &e);
                out.push_back({e.id, e.num_logs, e.last_log_num, e.size});
            }
        }
        return out;
    }

    // Asks for count bytes from ofs and waits up to ms for the packets; the bytes put together
    // by their offsets, as long as no packet is missing.
    std::vector<uint8_t> request_data(uint16_t id, uint32_t ofs, uint32_t count, uint32_t ms, bool &ended)
    {
        mavlink_log_request_data_t req{};
        req.id = id;
        req.ofs = ofs;
        req.count = count;
        req.target_system = UNIT;
        req.target_component = 1;
        _w.gcs.clear();
        _w.gcs.send(mavlink_msg_log_request_data_encode_status, req);
        std::vector<uint8_t> out;
        ended = false;
        size_t seen = 0;
        for (uint32_t t = 0; t < ms && !ended; t += 100) {
            wait(100);
            for (; seen < _w.gcs.received.size() && !ended; seen++) {
                const mavlink_message_t &m = _w.gcs.received[seen].msg;
                if (m.msgid != MAVLINK_MSG_ID_LOG_DATA) {
                    continue;
                }
                mavlink_log_data_t d;
                mavlink_msg_log_data_decode(&m, &d);
                EXPECT_EQ(d.id, id);
                EXPECT_EQ(d.ofs, ofs + out.size()) << "a packet is missing or out of order";
                out.insert(out.end(), d.data, d.data + d.count);
                ended = d.count < LOG_DATA_BYTES || out.size() == count;
            }
        }
        return out;
    }

    std::vector<uint8_t> download(uint16_t id)
    {
        bool ended;
        const std::vector<uint8_t> out = request_data(id, 0, 0xffffffff, 60000, ended);
        EXPECT_TRUE(ended) << "log " << id << " not finished in time";
        return out;
    }

    void erase()
    {
        mavlink_log_erase_t m{};
        m.target_system = UNIT;
        m.target_component = 1;
        _w.gcs.send(mavlink_msg_log_erase_encode_status, m);
    }

    void end()
    {
        mavlink_log_request_end_t m{};
        m.target_system = UNIT;
        m.target_component = 1;
        _w.gcs.send(mavlink_msg_log_request_end_encode_status, m);
    }

    // Waits ms, keeping the station's heartbeat fresh.
    void wait(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 100) {
            if ((_w.now_us() / 1000u) % 1000u < 100u) {
                _w.send_heartbeat(_w.gcs, MAV_TYPE_GCS);
            }
            _w.sleep_ms(100);
        }
    }

    // Asks for the whole of log id and, 25 ms on, calls stop; the bytes that came before the
    // packets stopped.
    uint32_t interrupted_download(uint16_t id, void (LogClient::*stop)())
    {
        mavlink_log_request_data_t req{};
        req.id = id;
        req.count = 0xffffffff;
        req.target_system = UNIT;
        req.target_component = 1;
        _w.gcs.clear();
        _w.gcs.send(mavlink_msg_log_request_data_encode_status, req);
        _w.sleep_ms(25);
        (this->*stop)();
        wait(1500);
        const size_t packets = _w.gcs.count(MAVLINK_MSG_ID_LOG_DATA);
        uint32_t bytes = 0;
        for (const Received *r : _w.gcs.of(MAVLINK_MSG_ID_LOG_DATA)) {
            mavlink_log_data_t d;
            mavlink_msg_log_data_decode(&r->msg, &d);
            bytes += d.count;
        }
        wait(1000);
        EXPECT_EQ(_w.gcs.count(MAVLINK_MSG_ID_LOG_DATA), packets) << "the transfer goes on";
        return bytes;
    }

private:
    VehicleWorld &_w;
};

// The log file of number n on a card image.
std::vector<uint8_t> card_log(const std::string &image, uint16_t n)
{
    char name[32];
    snprintf(name, sizeof(name), "/ZVK/LOGS/%08u.BIN", unsigned(n));
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(card_files::image_file(image, name, bytes, error)) << name << ": " << error;
    return bytes;
}

std::vector<std::string> card_logs(const std::string &image)
{
    std::vector<std::string> logs;
    for (const std::string &n : card_files::image_dir(image, "/ZVK/LOGS")) {
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".BIN") == 0) {
            logs.push_back(n);
        }
    }
    return logs;
}

// The parameter list as the firmware walks it: name and value.
std::map<std::string, float> parameter_list()
{
    std::map<std::string, float> out;
    ZV_Param::ParamToken token{};
    zv_var_type type;
    for (ZV_Param *p = ZV_Param::first(&token, &type); p != nullptr; p = ZV_Param::next_scalar(&token, &type)) {
        char name[ZV_MAX_NAME_SIZE + 1];
        p->copy_name_token(token, name, sizeof(name), true);
        out[name] = p->cast_to_float(type);
    }
    return out;
}

bool same_float(float a, float b)
{
    return a == b || (isnan(a) && isnan(b));
}

// A card image made and formatted by the card model in a scratch folder of its own, to be
// filled on the host before the unit boots with it; the folder.
std::string make_card(const std::string &name, uint64_t bytes)
{
    const std::string dir = fs_test::scratch_path(name);
    mkdir(dir.c_str(), 0755);
    unlink((dir + "/" + zavik::chips::SDCard::IMAGE_NAME).c_str());
    zavik::chips::SDCard card;
    std::string error;
    EXPECT_TRUE(card.open(dir, bytes, error)) << error;
    card.close();
    return dir;
}

std::string card_image(const std::string &dir)
{
    return dir + "/" + zavik::chips::SDCard::IMAGE_NAME;
}

// Puts a file of size bytes (or of the given text) on an image.
void put_file(const std::string &image, const std::string &path, size_t size, const std::string &text = "")
{
    const std::string host = fs_test::scratch_path("put.bin");
    FILE *f = fopen(host.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!text.empty()) {
        fwrite(text.data(), 1, text.size(), f);
    } else {
        std::vector<uint8_t> block(65536, 0x5a);
        for (size_t done = 0; done < size; done += block.size()) {
            fwrite(block.data(), 1, size - done < block.size() ? size - done : block.size(), f);
        }
    }
    fclose(f);
    const fs_test::CommandResult r = fs_test::mtools("mcopy -o", image, host + " ::" + path);
    unlink(host.c_str());
    ASSERT_EQ(r.status, 0) << r.output;
}

void make_dir(const std::string &image, const std::string &path)
{
    const fs_test::CommandResult r = fs_test::mtools("mmd", image, "::" + path);
    ASSERT_EQ(r.status, 0) << r.output;
}

// Free bytes of an image as mdir counts them.
int64_t image_free(const std::string &image)
{
    const fs_test::CommandResult r = fs_test::mtools("mdir", image, "::");
    const size_t end = r.output.find(" bytes free");
    if (end == std::string::npos) {
        return -1;
    }
    size_t start = r.output.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string digits;
    for (size_t i = start; i < end; i++) {
        if (r.output[i] >= '0' && r.output[i] <= '9') {
            digits += r.output[i];
        }
    }
    return digits.empty() ? -1 : std::stoll(digits);
}

// The unit goes on pointing: the bearing follows the circling vehicle.
void expect_still_tracking(VehicleWorld &w)
{
    EXPECT_EQ(w.vehicle().current_mode().number(), Mode::Number::AUTO);
    const float before = w.vehicle().pointing_status.bearing_deg;
    circle(w, 5000);
    EXPECT_GT(fabsf(wrap_180(w.vehicle().pointing_status.bearing_deg - before)), 20.0f) << "the pointing froze";
}

} // namespace

// Five minutes of tracking in AUTO, with the ground station switching modes and changing a
// parameter on the way; then the unit is stopped (disarmed) and the log read three ways.
TEST(LogFileScenario, AFiveMinuteTrackingRunIsLoggedDownloadedAndErased)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            start_tracking(w);
            const Mode::Number plan[] = {Mode::Number::SCAN, Mode::Number::AUTO, Mode::Number::MANUAL,
                                         Mode::Number::GUIDED, Mode::Number::AUTO};
            for (Mode::Number m : plan) {
                circle(w, 50000);
                set_mode(w, m);
            }
            set_param(w, "ALT_SOURCE", 1);
            circle(w, 48000);
            ASSERT_EQ(w.vehicle().g.alt_source.get(), 1);
            // Stopping disarms; the log goes on through the logger's 15 s after a disarm.
            set_mode(w, Mode::Number::STOP);
            w.sleep_ms(16000);
            ASSERT_FALSE(hal.util->get_soft_armed());
            const std::map<std::string, float> params = parameter_list();

            LogClient client(w);
            const std::vector<LogClient::Entry> entries = client.list();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].id, 1);
            EXPECT_EQ(entries[0].num_logs, 1);
            EXPECT_EQ(entries[0].last_log_num, 1);
            const std::vector<uint8_t> downloaded = client.download(1);
            EXPECT_EQ(downloaded.size(), entries[0].size);
            printf("log 1: %zu bytes\n", downloaded.size());

            const std::string image = card_files::copy_card(w.card());
            const std::vector<uint8_t> on_card = card_log(image, 1);
            ASSERT_GT(on_card.size(), 100000u);
            EXPECT_TRUE(on_card == downloaded) << "download differs from the card's file (" << downloaded.size()
                                               << " / " << on_card.size() << " bytes)";

            logger_test::LogReader reader;
            std::string error;
            if (!reader.parse(on_card, error)) {
                std::vector<uint8_t> cut = on_card;
                cut.resize(std::stoul(error.substr(20)));
                std::string e2;
                reader.parse(cut, e2);
                for (size_t i = reader.records().size() - 30; i < reader.records().size(); i++) {
                    printf("%s %.3f\n", reader.records()[i].name.c_str(), reader.records()[i].num("TimeUS") * 1e-6);
                }
                printf("now %.3f\n", w.now_us() * 1e-6);
            }
            ASSERT_TRUE(reader.parse(on_card, error)) << error;
            EXPECT_EQ(reader.records()[0].name, "FMT");

            // The start-up's PARM records are the parameter list, in full; the last record of
            // each name holds its value at the end of the run. The target the unit picked
            // itself is not broadcast, so its record keeps the value the log started with.
            std::map<std::string, float> logged;
            for (const logger_test::LogRecord *r : reader.named("PARM")) {
                logged[r->text("Name")] = float(r->num("Value"));
            }
            EXPECT_EQ(logged.size(), params.size());
            for (const auto &p : params) {
                const auto it = logged.find(p.first);
                ASSERT_NE(it, logged.end()) << p.first << " not logged";
                const float want = p.first == "SYSID_TARGET" ? 0.0f : p.second;
                EXPECT_TRUE(same_float(it->second, want)) << p.first << " " << it->second << " != " << want;
            }
            EXPECT_EQ(logged["ALT_SOURCE"], 1.0f);
            EXPECT_EQ(params.at("SYSID_TARGET"), 1.0f);

            // The modes: AUTO as the log found it, then every change the station made.
            std::vector<std::pair<int, int>> modes;
            for (const logger_test::LogRecord *r : reader.named("MODE")) {
                EXPECT_EQ(r->num("Mode"), r->num("ModeNum"));
                modes.push_back({int(r->num("Mode")), int(r->num("Rsn"))});
            }
            std::vector<std::pair<int, int>> expected = {{int(Mode::Number::AUTO), REASON_INITIALISED}};
            for (Mode::Number m : plan) {
                expected.push_back({int(m), REASON_GCS_COMMAND});
            }
            expected.push_back({int(Mode::Number::STOP), REASON_GCS_COMMAND});
            EXPECT_EQ(modes, expected);

            // Five minutes of the vehicle's records at their rates.
            const double span_s = (reader.named("ATT").back()->num("TimeUS") - reader.named("ATT")[0]->num("TimeUS")) * 1e-6;
            EXPECT_GT(span_s, 295.0);
            EXPECT_GT(reader.named("ATT").size(), 2900u);
            EXPECT_GT(reader.named("VPOS").size(), 1400u);
            unlink(image.c_str());

            // Erased: the list is empty and so is the card's log folder.
            client.erase();
            client.wait(2000);
            const std::vector<LogClient::Entry> after = client.list();
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].id, 0);
            EXPECT_EQ(after[0].num_logs, 0);
            const std::string erased = card_files::copy_card(w.card());
            EXPECT_TRUE(card_logs(erased).empty());
            unlink(erased.c_str());
        },
        "", 420000000);
}

// Logging while disarmed, the station asks for the log that is still being written: it gets the
// whole log up to its last record, byte for byte as the card holds it, in any slice it asks
// for; a listing past the last log ends at once, and an end request or an erase stops a
// transfer under way.
TEST(LogFileScenario, TheLogBeingWrittenIsDownloadedWholeAndAnEndOrEraseStopsATransfer)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            start_tracking(w);
            circle(w, 30000);
            set_mode(w, Mode::Number::STOP);
            w.sleep_ms(300);
            LogClient client(w);
            const std::vector<LogClient::Entry> entries = client.list();
            ASSERT_EQ(entries.size(), 1u);
            ASSERT_TRUE(w.vehicle().logger.logging_started());
            const std::vector<uint8_t> downloaded = client.download(1);
            EXPECT_EQ(downloaded.size(), entries[0].size);
            EXPECT_FALSE(w.vehicle().logger.logging_started()) << "a download stops the log";

            const std::string image = card_files::copy_card(w.card());
            const std::vector<uint8_t> on_card = card_log(image, 1);
            unlink(image.c_str());
            EXPECT_TRUE(on_card == downloaded) << downloaded.size() << " / " << on_card.size() << " bytes";
            logger_test::LogReader reader;
            std::string error;
            EXPECT_TRUE(reader.parse(on_card, error)) << "the log's last record is cut: " << error;
            ASSERT_GT(on_card.size(), 2000u);

            // Slices: ten full packets and a short one, a window inside, the tail.
            const uint32_t size = uint32_t(on_card.size());
            const struct {
                uint32_t ofs, count, expect;
            } slices[] = {{0, 950, 950}, {500, 1000, 1000}, {size - 50, 1000, 50}, {size + 10, 100, 0}};
            for (const auto &s : slices) {
                bool ended;
                const std::vector<uint8_t> got = client.request_data(1, s.ofs, s.count, 1000, ended);
                ASSERT_EQ(got.size(), s.expect) << "from " << s.ofs;
                EXPECT_TRUE(ended);
                EXPECT_TRUE(std::equal(got.begin(), got.end(), on_card.begin() + long(s.ofs))) << "from " << s.ofs;
            }

            // A listing that starts past the last log answers once and stops.
            const std::vector<LogClient::Entry> past = client.list(10, 20);
            EXPECT_LE(past.size(), 1u);
            const std::vector<LogClient::Entry> one = client.list(1, 1);
            ASSERT_EQ(one.size(), 1u);
            EXPECT_EQ(one[0].id, 1);
            EXPECT_EQ(one[0].size, size);

            // An end request, or an erase, while the log is on its way: the packets stop short
            // of its end.
            for (void (LogClient::*stop)() : {&LogClient::end, &LogClient::erase}) {
                const uint32_t bytes = client.interrupted_download(1, stop);
                EXPECT_GT(bytes, 0u);
                EXPECT_LT(bytes, size) << "the transfer ran to its end";
            }
            // Logging while disarmed, the unit starts its log 1 anew.
            const std::vector<LogClient::Entry> after = client.list();
            ASSERT_FALSE(after.empty());
            EXPECT_LE(after[0].num_logs, 1);
            EXPECT_LT(after.back().size, size / 2);
        },
        "LOG_DISARMED 1\n");
}

// A card nearly full of old logs: at boot the oldest go until LOG_FILE_MB_FREE is free, and
// the new log follows the newest.
TEST(LogFileScenario, OldLogsMakeRoomAtBoot)
{
    constexpr size_t OLD_LOG_BYTES = 6500000;
    const std::string dir = make_card("old_logs", 48ull * 1024 * 1024);
    const std::string image = card_image(dir);
    make_dir(image, "/ZVK");
    make_dir(image, "/ZVK/LOGS");
    for (unsigned n = 1; n <= 5; n++) {
        char name[32];
        snprintf(name, sizeof(name), "/ZVK/LOGS/%08u.BIN", n);
        put_file(image, name, OLD_LOG_BYTES);
    }
    put_file(image, "/ZVK/LOGS/LASTLOG.TXT", 0, "5\r\n");
    const int64_t free_before = image_free(image);
    ASSERT_LT(free_before, 20000000);
    ASSERT_GT(free_before, 12000000);
    use_card_folder(dir);
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            start_tracking(w);
            circle(w, 10000);
            expect_still_tracking(w);
            // Stopped, past the logger's 15 s after a disarm and the writes it holds back.
            set_mode(w, Mode::Number::STOP);
            w.sleep_ms(20000);
            const std::string copy = card_files::copy_card(w.card());
            std::vector<std::string> logs = card_logs(copy);
            std::sort(logs.begin(), logs.end());
            // Logs 1 and 2 gave 13 MB: past the 28 MB asked for.
            EXPECT_EQ(logs, (std::vector<std::string>{"00000003.BIN", "00000004.BIN", "00000005.BIN",
                                                      "00000006.BIN"}));
            EXPECT_GE(image_free(copy), 28000000 - 1000000);
            logger_test::LogReader reader;
            std::string error;
            EXPECT_TRUE(reader.parse(card_log(copy, 6), error)) << error;
            EXPECT_FALSE(reader.named("MODE").empty());
            std::vector<uint8_t> lastlog;
            EXPECT_TRUE(card_files::image_file(copy, "/ZVK/LOGS/LASTLOG.TXT", lastlog, error)) << error;
            EXPECT_EQ(std::string(lastlog.begin(), lastlog.begin() + 3), "6\r\n");
            EXPECT_EQ(fs_test::fsck_check(copy).status, 0);
            unlink(copy.c_str());
        },
        "LOG_FILE_MB_FREE 28\n");
    use_card_folder("");
    unlink(image.c_str());
    rmdir(dir.c_str());
}

// A card with little more than the 8 MiB logging needs: the log stops when it is reached, stays
// whole on the card, and the unit goes on tracking and trying now and then.
TEST(LogFileScenario, ACardRunningFullStopsTheLogAndTheUnitGoesOn)
{
    const std::string dir = make_card("full", 48ull * 1024 * 1024);
    const std::string image = card_image(dir);
    constexpr int64_t MARGIN = 300 * 1024;
    const int64_t fresh = image_free(image);
    ASSERT_GT(fresh, ZV_Logger_File::MIN_FREE_WHILE_LOGGING + MARGIN);
    put_file(image, "/FILLER.BIN", size_t(fresh - ZV_Logger_File::MIN_FREE_WHILE_LOGGING - MARGIN));
    use_card_folder(dir);
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            start_tracking(w);
            ASSERT_TRUE(w.wait_for([&] { return w.vehicle().logger.logging_started(); }, 5000));
            ASSERT_TRUE(w.wait_for([&] { return !w.vehicle().logger.logging_started(); }, 120000))
                << "logging went on past the card's reserve";
            expect_still_tracking(w);
            circle(w, 12000);
            EXPECT_FALSE(w.vehicle().logger.logging_started()) << "a log started on the full card";
            expect_still_tracking(w);

            const std::string copy = card_files::copy_card(w.card());
            EXPECT_EQ(card_logs(copy), std::vector<std::string>{"00000001.BIN"});
            const std::vector<uint8_t> log = card_log(copy, 1);
            EXPECT_GT(log.size(), MARGIN / 2);
            logger_test::LogReader reader;
            std::string error;
            EXPECT_TRUE(reader.parse(log, error)) << error;
            const int64_t left = image_free(copy);
            EXPECT_LT(left, ZV_Logger_File::MIN_FREE_WHILE_LOGGING);
            EXPECT_GT(left, ZV_Logger_File::MIN_FREE_WHILE_LOGGING - MARGIN);
            EXPECT_EQ(fs_test::fsck_check(copy).status, 0);
            unlink(copy.c_str());
        },
        "INS_LOG_BAT_MASK 1\n", 300000000);
    use_card_folder("");
    unlink(image.c_str());
    rmdir(dir.c_str());
}

// LOG_MAX_FILES lowered to 5 after log 7 was written, which was marked to be discarded if the
// unit never armed: log 7 goes at boot, and the numbers start again at 1 rather than at 8.
TEST(LogFileScenario, ADiscardMarkedLogGoesAndNumbersAboveTheMaximumWrapToOne)
{
    const std::string dir = make_card("wrap", 48ull * 1024 * 1024);
    const std::string image = card_image(dir);
    make_dir(image, "/ZVK");
    make_dir(image, "/ZVK/LOGS");
    for (const char *name : {"/ZVK/LOGS/00000004.BIN", "/ZVK/LOGS/00000005.BIN", "/ZVK/LOGS/00000007.BIN"}) {
        put_file(image, name, 4096);
    }
    put_file(image, "/ZVK/LOGS/LASTLOG.TXT", 0, "7D\r\n");
    use_card_folder(dir);
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            start_tracking(w);
            circle(w, 5000);
            const std::string copy = card_files::copy_card(w.card());
            std::vector<std::string> logs = card_logs(copy);
            std::sort(logs.begin(), logs.end());
            EXPECT_EQ(logs, (std::vector<std::string>{"00000001.BIN", "00000004.BIN", "00000005.BIN"}));
            std::vector<uint8_t> lastlog;
            std::string error;
            EXPECT_TRUE(card_files::image_file(copy, "/ZVK/LOGS/LASTLOG.TXT", lastlog, error)) << error;
            EXPECT_EQ(std::string(lastlog.begin(), lastlog.begin() + 3), "1\r\n");
            unlink(copy.c_str());
            // The oldest first: 4, 5, then the new 1.
            EXPECT_EQ(w.vehicle().logger.get_num_logs(), 3);
        },
        "LOG_MAX_FILES 5\nLOG_FILE_MB_FREE 1\n");
    use_card_folder("");
    unlink(image.c_str());
    rmdir(dir.c_str());
}

// The log's copy of the storage image, made at every arming, carries the signing secret as
// zeros: the key set up before an arming is nowhere in the log on the card.
TEST(LogFileScenario, TheSigningSecretStaysOutOfTheLogsStorageCopy)
{
    run_vehicle_world_in_child([](VehicleWorld &w) {
        static const uint8_t key[32] = {0xC3, 0x5A, 0x91, 0x0F, 0x77, 0xE2, 0x18, 0x6B, 0xD4, 0x29, 0x8E,
                                        0x43, 0xB0, 0x65, 0xFA, 0x1C, 0x37, 0x9D, 0x52, 0xA8, 0x0B, 0xE6,
                                        0x74, 0x2F, 0xC1, 0x88, 0x3E, 0x95, 0x5D, 0x06, 0xBB, 0x4A};
        constexpr uint64_t start_timestamp = 500000000000ULL;
        start_tracking(w);
        set_mode(w, Mode::Number::STOP);
        w.sleep_ms(200);
        ASSERT_FALSE(hal.util->get_soft_armed());
        mavlink_setup_signing_t setup{};
        setup.target_system = UNIT;
        setup.target_component = 1;
        setup.initial_timestamp = start_timestamp;
        memcpy(setup.secret_key, key, sizeof(key));
        w.gcs.send(mavlink_msg_setup_signing_encode_status, setup);
        w.sleep_ms(200);
        ASSERT_TRUE(gcs().chan(0)->signing_enabled());
        w.gcs.sign_with(key, start_timestamp + 100000, 0);
        set_mode(w, Mode::Number::AUTO);
        circle(w, 10000);
        ASSERT_TRUE(hal.util->get_soft_armed());

        // The secret is in the unit's storage.
        void *ptr = nullptr;
        size_t storage_bytes = 0;
        ASSERT_TRUE(hal.storage->get_storage_ptr(ptr, storage_bytes));
        const uint8_t *storage = static_cast<const uint8_t *>(ptr);
        ASSERT_NE(std::search(storage, storage + storage_bytes, key, key + sizeof(key)), storage + storage_bytes);

        set_mode(w, Mode::Number::STOP);
        w.sleep_ms(20000);
        const std::string copy = card_files::copy_card(w.card());
        const std::vector<uint8_t> log = card_log(copy, 1);
        unlink(copy.c_str());
        logger_test::LogReader reader;
        std::string error;
        ASSERT_TRUE(reader.parse(log, error)) << error;
        size_t copied = 0;
        for (const logger_test::LogRecord *r : reader.named("FILE")) {
            copied += r->text("FileName") == "@SYS/storage.bin" ? size_t(r->num("Length")) : 0;
        }
        // The copy of the first arming is cut short by the second one.
        EXPECT_GE(copied, storage_bytes);
        EXPECT_EQ(std::search(log.begin(), log.end(), key, key + sizeof(key)), log.end()) << "the secret is in the log";
    });
}

// Custom rotations 101 and 102 on the board, in lock-step kernel time: their angles against
// the fixed rotations, creation on first use from several threads, and carrying older
// settings over.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/ZV_CustomRotations.h"
#include "core/param/ZV_Param.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/kernel/host/host_kernel.h"
#include "tests/board/support/main_thread.h"

namespace {

// The image in RAM only.
class RamStorage : public ZV_HAL::Storage {
public:
    // Nothing to load: the image is zeroed when the object is made, so storage starts blank.
    void init() override {}
    // Offsets are not checked here, so the caller has to keep src + n within HAL_STORAGE_SIZE; the
    // same goes for writes.
    void read_block(void *dst, uint16_t src, size_t n) override { memcpy(dst, &_image[src], n); }
    void write_block(uint16_t dst, const void *src, size_t n) override { memcpy(&_image[dst], src, n); }
    // Writes reach the image directly, which leaves no work for the tick.
    void _timer_tick(void) override {}
    bool healthy(void) override { return true; }
    // Refuses direct access and leaves both arguments untouched, so callers have to go through the
    // block calls.
    bool get_storage_ptr(void *&ptr, size_t &size) override { return false; }

private:
    uint8_t _image[HAL_STORAGE_SIZE] = {};
};

ZV_Int16 format_version;
// The two fillers exist only to give the save queue something to hold.
ZV_Int8 filler_a;
ZV_Int8 filler_b;
// The parameter table reaches the rotations through this pointer because each run makes a new
// object; it is null between runs.
ZV_CustomRotations *rotations_ptr;

const ZV_Param::Info root[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_SCALAR("FILLER_A", 1, filler_a, 0),
    ZV_ROOT_SCALAR("FILLER_B", 2, filler_b, 0),
    ZV_ROOT_GROUP_PTR("CUST_ROT", 3, rotations_ptr, ZV_CustomRotations),
    ZV_ROOT_END,
};

zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio)
{
    return board_main::spawn(name, fn, prio, 16 * 1024);
}

// Runs body as the main thread with a parameter tree of its own over a blank RAM image.
void run(const std::function<void()> &body)
{
    // Lives on this function's stack, so the board's own storage has to be put back before
    // returning or hal.storage would point at a dead object.
    RamStorage storage;
    ZV_HAL::Storage *board_storage = hal.storage;
    ZV_HAL::get_HAL_mutable().storage = &storage;
    board_main::run(
        [&] {
            std::unique_ptr<ZV_Param> loader(new ZV_Param(root));
            std::unique_ptr<ZV_CustomRotations> rotations(new ZV_CustomRotations);
            // Has to be set before setup and load_all, which work on the table that reads this
            // pointer.
            rotations_ptr = rotations.get();
            ZV_Param::setup();
            ZV_Param::load_all();
            body();
            // Cleared before the object goes, so the table never points at freed memory; the
            // loader that serves the table goes last.
            rotations_ptr = nullptr;
            rotations.reset();
            loader.reset();
        },
        64 * 1024);
    ZV_HAL::get_HAL_mutable().storage = board_storage;
}

// Changes the value in memory only. A test that needs it in storage must also save it and let the
// queue run.
void set_param(const char *name, float value)
{
    zv_var_type type;
    ZV_Param *vp = ZV_Param::find(name, &type);
    // Leaves only this helper when the name is unknown; the calling test goes on.
    ASSERT_NE(vp, nullptr) << name;
    vp->set_float(value, type);
}

// The result is not checked, and callers use it directly, so the name must be one from the table.
ZV_Param *param(const char *name)
{
    zv_var_type type;
    return ZV_Param::find(name, &type);
}

// Writes what the save queue holds, as the IO thread does.
void run_saves()
{
    // run_io belongs to the board's scheduler and not to the general interface, hence the cast.
    // Saves stay in the queue until this is called.
    static_cast<ChibiOS::Scheduler *>(hal.scheduler)->run_io();
}

// The tolerance covers single-precision trigonometry; the label tells which case failed.
void expect_vector(const Vector3f &v, const Vector3f &expected, const char *what)
{
    EXPECT_NEAR(v.x, expected.x, 1e-5f) << what;
    EXPECT_NEAR(v.y, expected.y, 1e-5f) << what;
    EXPECT_NEAR(v.z, expected.z, 1e-5f) << what;
}

} // namespace

// The first thread to rotate by 101 waits inside the creation for room in a full save queue;
// a second thread rotating meanwhile gets the same, complete rotation.
TEST(CustomRotations, TwoThreadsRotatingAtOnceCreateItOnce)
{
    // The filler blocks the queue, a starts creating the rotation and gets stuck on saving, b
    // rotates 1 ms later, and the writer frees the queue at 5 ms. The sleeps fix this order, so
    // changing one can remove the overlap that is being tested.
    run([] {
        set_param("CUST_ROT1_YAW", 90);
        // Fills the queue, then waits for room itself.
        std::function<void()> filler = [] {
            filler_a.save();
            // With the save of filler_a this makes save_queue_length + 6 requests, more than the
            // queue can hold.
            for (int i = 0; i < ZV_Param::save_queue_length + 5; i++) {
                filler_b.save();
            }
        };
        spawn("filler", filler, 80);
        // Gives the filler time to fill the queue before a and b exist.
        zk::sleep_us(1000);
        Vector3f va(1, 0, 0), vb(1, 0, 0);
        ZV_CustomRotation *pa = nullptr, *pb = nullptr;
        uint64_t a_done = 0, b_done = 0;
        std::function<void()> a = [&] {
            va.rotate(ROTATION_CUSTOM_1);
            pa = ZV::custom_rotations()->get_rotation(ROTATION_CUSTOM_1);
            a_done = zk::now_us64();
        };
        std::function<void()> b = [&] {
            zk::sleep_us(1000);
            vb.rotate(ROTATION_CUSTOM_1);
            pb = ZV::custom_rotations()->get_rotation(ROTATION_CUSTOM_1);
            b_done = zk::now_us64();
        };
        std::function<void()> writer = [&] {
            zk::sleep_us(5000);
            run_saves();
        };
        spawn("a", a, 100);
        spawn("b", b, 120);
        spawn("writer", writer, 90);
        zk::sleep_us(50000);

        // b_done starts at 0, so without this check the next comparison would also pass if b had
        // never finished.
        EXPECT_NE(b_done, 0u);
        EXPECT_GT(a_done, b_done) << "the second thread did not rotate during the creation";
        ASSERT_NE(pa, nullptr);
        // The same pointer from both threads shows that only one object was made.
        EXPECT_EQ(pa, pb);
        EXPECT_EQ(ZV::custom_rotations()->get_rotation(ROTATION_CUSTOM_1), pa);
        // A yaw of 90 degrees turns the x axis into the y axis. The second thread must see this as
        // well, not a matrix still being filled in.
        expect_vector(va, Vector3f(0, 1, 0), "first thread");
        expect_vector(vb, Vector3f(0, 1, 0), "second thread");
        // The enable parameter's save may still be queued; it counts as stored only once the queue
        // has been written.
        run_saves();
        EXPECT_TRUE(param("CUST_ROT_ENABLE")->configured_in_storage());
    });
}

// Each fixed rotation's angles, given to a custom rotation, give the same mapping for vectors
// and quaternions.
TEST(CustomRotations, AnglesGiveTheMatrixOfTheFixedRotation)
{
    struct Case {
        Rotation fixed;
        float roll, pitch, yaw;
    } cases[] = {
        {ROTATION_NONE, 0, 0, 0},
        {ROTATION_YAW_90, 0, 0, 90},
        {ROTATION_YAW_225, 0, 0, 225},
        {ROTATION_ROLL_180, 180, 0, 0},
        {ROTATION_ROLL_180_YAW_45, 180, 0, 45},
        {ROTATION_ROLL_90_YAW_90, 90, 0, 90},
        {ROTATION_PITCH_90, 0, 90, 0},
        {ROTATION_PITCH_90_YAW_270, 0, 90, 270},
        {ROTATION_ROLL_270_YAW_180, 270, 0, 180},
        {ROTATION_PITCH_315, 0, 315, 0},
        {ROTATION_ROLL_90_PITCH_315, 90, 315, 0},
        {ROTATION_PITCH_7, 0, 7, 0},
        {ROTATION_ROLL_315, 315, 0, 0},
    };
    for (const Case &c : cases) {
        for (Rotation custom : {ROTATION_CUSTOM_1, ROTATION_CUSTOM_2}) {
            // Every combination gets a run of its own, because a rotation is built from its angles
            // once and would not follow the next case's values.
            run([&] {
                const char *prefix = custom == ROTATION_CUSTOM_1 ? "CUST_ROT1_" : "CUST_ROT2_";
                const std::string p(prefix);
                set_param((p + "ROLL").c_str(), c.roll);
                set_param((p + "PITCH").c_str(), c.pitch);
                set_param((p + "YAW").c_str(), c.yaw);
                // Three different non-zero components, so that swapped axes or a wrong sign change
                // the result.
                Vector3f v(1, 2, 3), expected(1, 2, 3);
                v.rotate(custom);
                expected.rotate(c.fixed);
                const std::string what = "rotation " + std::to_string(int(c.fixed)) + " as " + prefix;
                expect_vector(v, expected, what.c_str());

                Quaternion q, qf;
                q.from_rotation(custom);
                qf.from_rotation(c.fixed);
                Matrix3f m, mf;
                // Compared as matrices because a quaternion and its negative describe the same
                // rotation, and comparing components could fail on equal ones.
                q.rotation_matrix(m);
                qf.rotation_matrix(mf);
                for (uint8_t row = 0; row < 3; row++) {
                    expect_vector(m[row], mf[row], what.c_str());
                }
            });
        }
    }
}

// Enabling happens in two steps: the parameter reads 1 as soon as the first rotation is made, but
// it is in storage only after the queued save has run.
TEST(CustomRotations, FirstUseEnablesAndStoresTheEnableParameter)
{
    run([] {
        ZV_Param *enable = param("CUST_ROT_ENABLE");
        EXPECT_EQ(enable->cast_to_float(ZV_PARAM_INT8), 0.0f);
        Vector3f v(0, 0, 1);
        v.rotate(ROTATION_CUSTOM_2);
        expect_vector(v, Vector3f(0, 0, 1), "all angles zero");
        EXPECT_EQ(enable->cast_to_float(ZV_PARAM_INT8), 1.0f);
        run_saves();
        EXPECT_TRUE(enable->configured_in_storage());

        // Only 101 and 102 are custom.
        const uint32_t errors = ZV::internalerror().count();
        // Asking for a fixed rotation gives null and records one bad_rotation error, so callers
        // must be ready for a null result.
        EXPECT_EQ(ZV::custom_rotations()->get_rotation(ROTATION_YAW_90), nullptr);
        EXPECT_EQ(ZV::internalerror().count(), errors + 1);
        EXPECT_NE(ZV::internalerror().errors() & uint32_t(ZV_InternalError::error_t::bad_rotation), 0u);
    });
}

// Enabled at start-up, both rotations are made from the angles as they were then.
TEST(CustomRotations, AnglesChangedLaterWaitForTheNextStart)
{
    run([] {
        set_param("CUST_ROT_ENABLE", 1);
        set_param("CUST_ROT1_YAW", 90);
        // Builds the rotations at once, so the enable flag and the angles have to be set before
        // it.
        ZV::custom_rotations()->init();
        set_param("CUST_ROT1_YAW", 180);
        Vector3f v(1, 0, 0);
        v.rotate(ROTATION_CUSTOM_1);
        // Yaw 90 gives (0, 1, 0); had the later 180 been picked up, the result would be (-1, 0,
        // 0).
        expect_vector(v, Vector3f(0, 1, 0), "angles of the start");
    });
}

// One stored angle is enough to block the whole conversion, not just that angle. A roll turns
// about x and leaves (1, 0, 0) alone, so a yaw that was taken over by mistake would show at once.
TEST(CustomRotations, ConvertCarriesOverOnlyUntouchedAngles)
{
    struct Case {
        const char *user_set; // an angle the user stored before, or null
        Vector3f expected;    // (1, 0, 0) rotated afterwards
    } cases[] = {
        {nullptr, Vector3f(0, 1, 0)},            // takes yaw 90
        {"CUST_ROT1_ROLL", Vector3f(1, 0, 0)},   // keeps the user's roll 30, yaw stays 0
    };
    for (const Case &c : cases) {
        run([&] {
            if (c.user_set != nullptr) {
                set_param(c.user_set, 30);
                // Only a stored angle counts as the user's, so the save has to be written out
                // before convert looks.
                param(c.user_set)->save(true);
                run_saves();
            }
            ZV::custom_rotations()->convert(ROTATION_CUSTOM_1, 0, 0, 90);
            Vector3f v(1, 0, 0);
            v.rotate(ROTATION_CUSTOM_1);
            expect_vector(v, c.expected, c.user_set ? c.user_set : "nothing set");
            run_saves();
            // Conversion also saves the angles it takes over; when it is blocked, yaw must not
            // appear in storage.
            EXPECT_EQ(param("CUST_ROT1_YAW")->configured_in_storage(), c.user_set == nullptr);
        });
    }
}

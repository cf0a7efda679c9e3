// Power cuts on the simulated chip while settings are being saved: after each cut the unit
// starts again from its flash file, and every setting must hold a value it was given since
// it was last known to be in flash.
#include <stdio.h>
#include <string.h>

#include <random>
#include <set>
#include <vector>

#include "tests/storage_board/storage_board_support.h"

using storage_test::Board;
using storage_test::power_up;
using storage_test::PowerUp;
using storage_test::StateDir;

namespace {

// Settings of 1 to 16 bytes at fixed places, some across line boundaries, none overlapping.
struct Slot {
    uint16_t offset;
    uint8_t size;
};

std::vector<Slot> make_slots(std::mt19937 &rng)
{
    static const uint8_t sizes[] = {1, 2, 4, 4, 8, 12, 16};
    std::vector<Slot> slots;
    uint16_t ofs = 0;
    while (true) {
        const uint8_t size = sizes[rng() % sizeof(sizes)];
        ofs = uint16_t(ofs + rng() % 90);
        if (ofs + size > HAL_STORAGE_SIZE) {
            break;
        }
        slots.push_back(Slot{ofs, size});
        ofs = uint16_t(ofs + size);
    }
    return slots;
}

typedef std::vector<uint8_t> Value;

Value read_slot(ChibiOS::Storage &storage, const Slot &s)
{
    Value v(s.size);
    storage.read_block(v.data(), s.offset, s.size);
    return v;
}

/*
 * Runs of one seeded loop: each power-up checks every setting against the values it may hold,
 * then saves new values until the power is cut at a random flash operation.
 */
class CutLoop {
public:
    explicit CutLoop(uint32_t seed) : _rng(seed), _slots(make_slots(_rng)), _allowed(_slots.size())
    {
        for (size_t j = 0; j < _slots.size(); j++) {
            _allowed[j].insert(Value(_slots[j].size, 0));
        }
    }

    // In power_on_percent of the runs the cut is counted from power-on, so it may land while
    // the image is being rebuilt (and again in the next start-up); in the others from the end
    // of the opening check.
    void run(unsigned rounds, unsigned power_on_percent)
    {
        for (unsigned round = 0; round < rounds; round++) {
            // Mostly within the first lines; every tenth run long enough for the pages to
            // fill, so that cuts also land in page switches, rewrites and erases.
            const uint32_t after = round % 10 == 0 ? 200 + _rng() % 6000 : _rng() % 150;
            const bool completes = _rng() % 2 == 0;
            const bool from_power_on = _rng() % 100 < power_on_percent;
            bool opened = false;
            const PowerUp p = power_up(
                _dir.path,
                [&](Board &b) {
                    check(b);
                    opened = true;
                    if (!from_power_on) {
                        mcu::sim::set_flash_power_cut(after, completes);
                    }
                    save_until_cut(b);
                },
                from_power_on ? int64_t(after) : -1, completes, 600000000);
            runs++;
            nor_faults += p.nor_faults;
            const bool cut = p.stop_code == mcu::sim::STOP_POWER_CUT;
            cuts += cut ? 1 : 0;
            start_up_cuts += cut && !opened ? 1 : 0;
        }
        // The last cut, checked by one more start-up, which must still carry a change to flash.
        const Value last(_slots[0].size, 0x5A);
        power_up(_dir.path, [&](Board &b) {
            check(b);
            b.storage.write_block(_slots[0].offset, last.data(), last.size());
            stuck = !storage_test::drain(b.storage);
        });
        _allowed[0] = {last};
        power_up(_dir.path, [&](Board &b) { check(b); });
        printf("storage: %u power cuts tried in %u runs (%u in start-up), %u settings lost, %u flash faults, "
               "%zu settings\n",
               cuts, runs, start_up_cuts, lost, nor_faults, _slots.size());
    }

    unsigned cuts = 0;
    unsigned start_up_cuts = 0;
    bool stuck = false;
    unsigned runs = 0;
    unsigned lost = 0;
    unsigned nor_faults = 0;

private:
    StateDir _dir;
    std::mt19937 _rng;
    const std::vector<Slot> _slots;
    std::vector<std::set<Value>> _allowed;

    void check(Board &b)
    {
        for (size_t j = 0; j < _slots.size(); j++) {
            const Value v = read_slot(b.storage, _slots[j]);
            if (_allowed[j].count(v) == 0) {
                if (lost < 5) {
                    ADD_FAILURE() << "setting " << j << " at " << _slots[j].offset << " lost at cut " << cuts;
                }
                lost++;
            }
            _allowed[j] = {v};
        }
    }

    [[noreturn]] void save_until_cut(Board &b)
    {
        for (;;) {
            const size_t j = _rng() % _slots.size();
            Value v(_slots[j].size);
            for (uint8_t &x : v) {
                x = uint8_t(_rng());
            }
            _allowed[j].insert(v);
            b.storage.write_block(_slots[j].offset, v.data(), v.size());
            zk::sleep_us(500 + _rng() % 3000);
            if (!b.storage.pending()) {
                // All of it is in flash: nothing older may come back.
                for (size_t k = 0; k < _slots.size(); k++) {
                    _allowed[k] = {read_slot(b.storage, _slots[k])};
                }
            }
        }
    }
};

} // namespace

TEST(StoragePowerCut, EverySettingHoldsAValueItWasGiven)
{
    CutLoop loop(20240611);
    loop.run(1100, 50);
    EXPECT_GE(loop.cuts, 1000u);
    EXPECT_GT(loop.start_up_cuts, 10u);
    EXPECT_EQ(loop.lost, 0u);
    EXPECT_EQ(loop.nor_faults, 0u);
    EXPECT_FALSE(loop.stuck);
}

// Every cut counted from power-on, so that a start-up that folds a full page into its
// partner is cut again and again: a fold that was cut must resume at the next start-up, never
// erase the partner, which holds the only copy of the lines newer than the full page.
TEST(StoragePowerCut, CutsDuringStartUpLoseNothing)
{
    CutLoop loop(20240611);
    loop.run(1100, 100);
    EXPECT_GT(loop.start_up_cuts, 50u);
    EXPECT_EQ(loop.lost, 0u);
    EXPECT_EQ(loop.nor_faults, 0u);
    EXPECT_FALSE(loop.stuck);
}

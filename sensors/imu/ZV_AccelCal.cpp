/*
 * Leads the operator through six vehicle positions and keeps the calibrators of all registered
 * clients in step. After start, update has to be called repeatedly: it merges the calibrators'
 * states into one, requests the next position, starts sampling once the operator has confirmed and
 * finally has the clients save. Confirmation arrives through handle_command_ack or
 * gcs_vehicle_position, which only set _start_collect_sample for the next update to act on.
 * Success, failure and cancellation all finish in end, which informs the clients and resets the
 * calibrators.
 */
#include "sensors/imu/ZV_AccelCal.h"

#include <stdarg.h>

#include "core/hal/ZV_HAL.h"

ZV_AccelCal_Client *ZV_AccelCal::_clients[ZV_AccelCal::MAX_CLIENTS];
uint8_t ZV_AccelCal::_num_clients;
bool ZV_AccelCal::_start_collect_sample;

void ZV_AccelCal::register_client(ZV_AccelCal_Client *client)
{
    // A null pointer, a client beyond MAX_CLIENTS and, below, a duplicate are dropped without any
    // sign to the caller.
    if (client == nullptr || _num_clients >= MAX_CLIENTS) {
        return;
    }
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (_clients[i] == client) {
            return;
        }
    }
    _clients[_num_clients++] = client;
}

void ZV_AccelCal::unregister_client(ZV_AccelCal_Client *client)
{
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (_clients[i] == client) {
            // Closes the gap without reordering, since the flat index of get_calibrator follows
            // the order of the clients.
            for (uint8_t j = i + 1; j < _num_clients; j++) {
                _clients[j - 1] = _clients[j];
            }
            _num_clients--;
            return;
        }
    }
}

void ZV_AccelCal::unregister_all_clients()
{
    _num_clients = 0;
}

void ZV_AccelCal::start(ZV_AccelCal_Link *link)
{
    if (link == nullptr || _started) {
        return;
    }
    _start_collect_sample = false;
    _num_active_calibrators = 0;

    AccelCalibrator *cal;
    for (uint8_t i = 0; (cal = get_calibrator(i)) != nullptr; i++) {
        cal->clear();
        // Six samples match the six entries of position_text. Each takes a little over half a
        // second.
        cal->start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, 6, 0.5f);
        _num_active_calibrators++;
    }

    _link = link;
    _use_gcs_snoop = true;
    _last_position_request_ms = 0;
    // Differs from the first computed step, which is 1, so the first update sends a prompt.
    _step = 0;
    _saving = false;
    _started = true;
    _last_result = ACCEL_CAL_NOT_STARTED;
    update_status();
}

void ZV_AccelCal::update()
{
    if (get_calibrator(0) == nullptr) {
        return;
    }
    if (!_started) {
        // A cancelled run leaves ACCEL_CAL_NOT_STARTED here, so nothing is repeated for it.
        if (_last_result != ACCEL_CAL_NOT_STARTED && _link != nullptr) {
            // Repeated until the next start so that a ground station that missed it learns it.
            const uint32_t now = ZV_HAL::millis();
            if (now - _last_position_request_ms > 1000U) {
                _last_position_request_ms = now;
                _link->send_vehicle_position(_last_result == ACCEL_CAL_SUCCESS ? POSITION_SUCCESS
                                                                               : POSITION_FAILED);
            }
        }
        return;
    }

    update_status();
    // A calibrator that appeared or vanished during the run would have no matching set of samples,
    // so the whole run is given up.
    if (_num_active_calibrators != get_num_active_calibrators()) {
        fail();
        return;
    }
    // The request stays set while a client isn't ready, so it is tried again on each update until
    // sampling starts.
    if (_start_collect_sample) {
        collect_sample();
    }

    switch (_status) {
    case ACCEL_CAL_NOT_STARTED:
        fail();
        return;
    case ACCEL_CAL_WAITING_FOR_ORIENTATION: {
        uint8_t step = 0;
        AccelCalibrator *cal;
        for (uint8_t i = 0; (cal = get_calibrator(i)) != nullptr; i++) {
            if (i == 0) {
                // Positions count from 1: with two samples collected the step is 3, and
                // position_text(2) gives the right side. All calibrators must agree on it, because
                // the vehicle can only be in one position.
                step = cal->get_num_samples_collected() + 1;
            } else if (step != cal->get_num_samples_collected() + 1) {
                fail();
                return;
            }
        }
        // The text goes out once per position, while the numeric request further down is repeated
        // about every second.
        if (step != _step) {
            _step = step;
            if (_use_gcs_snoop) {
                const char *text = position_text(step - 1);
                if (text == nullptr) {
                    fail();
                    return;
                }
                send_text("Place vehicle %s and press any key.", text);
                _waiting_for_mavlink_ack = true;
            }
        }
        const uint32_t now = ZV_HAL::millis();
        if (now - _last_position_request_ms > 1000U) {
            _last_position_request_ms = now;
            _link->send_vehicle_position(step);
        }
        break;
    }
    case ACCEL_CAL_COLLECTING_SAMPLE:
        if (check_for_timeout()) {
            fail();
            return;
        }
        break;
    case ACCEL_CAL_SUCCESS:
        // Saving takes at least two updates: the first asks the clients to save, and later ones
        // come through here until none of them is still busy.
        if (_saving) {
            for (uint8_t i = 0; i < _num_clients; i++) {
                if (client_active(i) && _clients[i]->_acal_get_saving()) {
                    return;
                }
            }
            success();
            return;
        }
        // All clients are asked before any of them saves, so a refusal by one doesn't leave the
        // others with new values.
        for (uint8_t i = 0; i < _num_clients; i++) {
            if (client_active(i) && _clients[i]->_acal_get_fail()) {
                fail();
                return;
            }
        }
        for (uint8_t i = 0; i < _num_clients; i++) {
            if (client_active(i)) {
                _clients[i]->_acal_save_calibrations();
            }
        }
        _saving = true;
        break;
    default:
        fail();
        return;
    }
}

bool ZV_AccelCal::check_for_timeout()
{
    AccelCalibrator *cal;
    for (uint8_t i = 0; (cal = get_calibrator(i)) != nullptr; i++) {
        cal->check_for_timeout();
    }
    // The timeouts may just have changed the calibrators, so the merged state has to be refreshed
    // before it is tested.
    update_status();
    return _status == ACCEL_CAL_FAILED;
}

const char *ZV_AccelCal::position_text(uint8_t step)
{
    static const char *const texts[] = {
        "level", "on its LEFT side", "on its RIGHT side", "nose DOWN", "nose UP", "on its BACK",
    };
    return step < 6 ? texts[step] : nullptr;
}

void ZV_AccelCal::collect_sample()
{
    if (_status != ACCEL_CAL_WAITING_FOR_ORIENTATION) {
        return;
    }
    // Checks every active client before the first calibrator starts, so that either all of them
    // sample this position or none does.
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (client_active(i) && !_clients[i]->_acal_get_ready_to_sample()) {
            send_text("Not ready to sample");
            return;
        }
    }
    AccelCalibrator *cal;
    for (uint8_t i = 0; (cal = get_calibrator(i)) != nullptr; i++) {
        cal->collect_sample();
    }
    _start_collect_sample = false;
    update_status();
}

void ZV_AccelCal::end(const char *text, void (ZV_AccelCal_Client::*event)(), accel_cal_status_t result)
{
    send_text("%s", text);
    // The events come before clear, while the calibrators still hold their samples and state. They
    // go to each registered client, including those without a calibrator.
    for (uint8_t i = 0; i < _num_clients; i++) {
        (_clients[i]->*event)();
    }
    _last_result = result;
    clear();
}

void ZV_AccelCal::success()
{
    end("Calibration successful", &ZV_AccelCal_Client::_acal_event_success, ACCEL_CAL_SUCCESS);
}

void ZV_AccelCal::cancel()
{
    // Storing ACCEL_CAL_NOT_STARTED also ends the repeated result message when an earlier run has
    // already finished.
    end("Calibration cancelled", &ZV_AccelCal_Client::_acal_event_cancellation, ACCEL_CAL_NOT_STARTED);
}

void ZV_AccelCal::fail()
{
    end("Calibration FAILED", &ZV_AccelCal_Client::_acal_event_failure, ACCEL_CAL_FAILED);
}

void ZV_AccelCal::clear()
{
    if (!_started) {
        return;
    }
    AccelCalibrator *cal;
    for (uint8_t i = 0; (cal = get_calibrator(i)) != nullptr; i++) {
        cal->clear();
    }
    _step = 0;
    _started = false;
    _saving = false;
    update_status();
}

bool ZV_AccelCal::running() const
{
    // False while the clients are saving, since the merged state is then ACCEL_CAL_SUCCESS.
    return _status == ACCEL_CAL_WAITING_FOR_ORIENTATION || _status == ACCEL_CAL_COLLECTING_SAMPLE;
}

void ZV_AccelCal::update_status()
{
    AccelCalibrator *cal;
    if (get_calibrator(0) == nullptr) {
        _status = ACCEL_CAL_NOT_STARTED;
        return;
    }
    bool any[5] = {};
    for (uint8_t i = 0; (cal = get_calibrator(i)) != nullptr; i++) {
        any[cal->get_status()] = true;
    }
    // The order sets the priority: one failure outweighs everything, and success is left only when
    // every calibrator has it. One finished and one collecting calibrator together count as
    // collecting.
    if (any[ACCEL_CAL_FAILED]) {
        _status = ACCEL_CAL_FAILED;
    } else if (any[ACCEL_CAL_COLLECTING_SAMPLE]) {
        _status = ACCEL_CAL_COLLECTING_SAMPLE;
    } else if (any[ACCEL_CAL_WAITING_FOR_ORIENTATION]) {
        _status = ACCEL_CAL_WAITING_FOR_ORIENTATION;
    } else if (any[ACCEL_CAL_NOT_STARTED]) {
        _status = ACCEL_CAL_NOT_STARTED;
    } else {
        _status = ACCEL_CAL_SUCCESS;
    }
}

uint8_t ZV_AccelCal::get_num_active_calibrators() const
{
    uint8_t n = 0;
    while (get_calibrator(n) != nullptr) {
        n++;
    }
    return n;
}

// Numbers the calibrators of all clients in one sequence. If the first client has two, index 2 is
// counted down to 0 over them and yields the second client's first. A client must return null past
// its last calibrator, or the inner loop doesn't end.
AccelCalibrator *ZV_AccelCal::get_calibrator(uint8_t index) const
{
    for (uint8_t i = 0; i < _num_clients; i++) {
        for (uint8_t j = 0;; j++) {
            AccelCalibrator *cal = _clients[i]->_acal_get_calibrator(j);
            if (cal == nullptr) {
                break;
            }
            if (index == 0) {
                return cal;
            }
            index--;
        }
    }
    return nullptr;
}

bool ZV_AccelCal::client_active(uint8_t client_num) const
{
    return client_num < _num_clients && _clients[client_num]->_acal_get_calibrator(0) != nullptr;
}

void ZV_AccelCal::handle_command_ack(uint16_t command, uint8_t result, const ZV_AccelCal_Link *from)
{
    if (!_waiting_for_mavlink_ack || from != _link) {
        return;
    }
    if (command <= 6 && result == 1) {
        // One acknowledgement confirms one position; further ones are ignored until the next
        // prompt sets the flag again.
        _waiting_for_mavlink_ack = false;
        _start_collect_sample = true;
    }
}

bool ZV_AccelCal::gcs_vehicle_position(float position, const ZV_AccelCal_Link *from)
{
    if (from != _link) {
        return false;
    }
    // A ground station that reports positions itself needs no text prompts, so they stop from here
    // on, even if this report is refused.
    _use_gcs_snoop = false;
    // Only the position now being requested counts, so a late answer to the previous one doesn't
    // start a sample.
    if (_status == ACCEL_CAL_WAITING_FOR_ORIENTATION && is_equal(position, float(_step))) {
        _start_collect_sample = true;
        return true;
    }
    return false;
}

void ZV_AccelCal::send_text(const char *fmt, ...) const
{
    if (_link == nullptr) {
        return;
    }
    // The longest prompt, the one for the right side, takes 50 characters and a terminator, so a
    // longer text needs a larger buffer.
    char buf[60];
    va_list ap;
    va_start(ap, fmt);
    ZV_HAL::Util::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    _link->send_text(MAV_SEVERITY_CRITICAL, buf);
}

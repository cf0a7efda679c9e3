#pragma once

#include <stdint.h>

#include <core/hal/Semaphores.h>
#include <lib/mavlink/generated/mavlink_enums.h>

// Text queue and weighted fair queue shared by the radio-telemetry producers.
class ZV_RCTelemetry {
public:
    static constexpr uint8_t MAX_SLOTS = 20;
    static constexpr uint8_t TEXT_ENTRIES = 6;
    static constexpr uint8_t TEXT_MAX_CHARS = 50;

    struct Text {
        uint8_t severity;
        char text[TEXT_MAX_CHARS + 1];
    };

    explicit ZV_RCTelemetry(uint8_t slot_count) : _slot_count(slot_count > MAX_SLOTS ? MAX_SLOTS : slot_count) {}
    virtual ~ZV_RCTelemetry() = default;
    ZV_RCTelemetry(const ZV_RCTelemetry &) = delete;
    ZV_RCTelemetry &operator=(const ZV_RCTelemetry &) = delete;

    virtual void queue_message(MAV_SEVERITY severity, const char *text);
    virtual bool init();

    // One packet per call; returns the slot sent, or -1 when none was ready.
    int8_t run_wfq_scheduler(bool with_min_period, uint32_t now_ms);
    void process_scheduler_entry(uint8_t slot);

    void disable_scheduler_entry(uint8_t slot) { _disabled |= (uint32_t(1) << slot); }
    void enable_scheduler_entry(uint8_t slot) { _disabled &= ~(uint32_t(1) << slot); }
    void set_scheduler_entry(uint8_t slot, uint16_t weight, uint16_t min_period_ms);
    void set_scheduler_entry_weight(uint8_t slot, uint16_t weight) { _slots[slot].weight = weight; }

    float avg_packet_rate() const { return _avg_rate; }
    float max_packet_rate() const { return _max_rate; }

    bool text_queue_empty();
    uint8_t text_queue_count();
    // Takes the oldest text; false when none waits.
    bool peek_text(Text &text);
    void pop_text();

protected:
    virtual void setup_wfq_scheduler() = 0;
    virtual bool is_packet_ready(uint8_t slot, bool queue_empty);
    virtual void process_packet(uint8_t slot) = 0;
    virtual void adjust_packet_weight(bool queue_empty) { (void)queue_empty; }
    // Where the health and variance texts look; the ground-station front end's sensor flags
    // and the attitude estimator's variances. False when there is nothing to look at.
    virtual bool get_sensor_status(uint32_t &present, uint32_t &enabled, uint32_t &health);
    virtual bool get_variances(float &velocity, float &pos_horiz, float &pos_vert, float &compass, float &terrain);

    // Adds the next slot in order.
    void add_scheduler_entry(uint16_t weight, uint16_t min_period_ms);
    uint8_t slot_count() const { return _slot_count; }

private:
    struct Slot {
        uint32_t last_sent_ms;
        uint16_t weight;
        uint16_t min_period_ms;
    };

    void update_rate(uint32_t now_ms);
    void check_sensor_health(uint32_t now_ms);
    void check_variances(uint32_t now_ms);

    uint8_t _slot_count;
    uint8_t _slots_added = 0;
    Slot _slots[MAX_SLOTS]{};
    uint32_t _disabled = 0;

    float _avg_rate = 0;
    float _max_rate = 0;
    uint16_t _packet_count = 0;
    uint32_t _rate_update_ms = 0;
    bool _rate_averaged = false;
    uint32_t _health_text_ms = 0;
    uint32_t _variance_text_ms = 0;

    Text _texts[TEXT_ENTRIES]{};
    uint8_t _text_head = 0;
    uint8_t _text_count = 0;
    HAL_Semaphore _text_sem;
};

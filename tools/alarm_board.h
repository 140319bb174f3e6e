// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/events.h"

namespace tool {

/** One alarm point of a unit: what the device evaluated last, and what the
 *  outputs were last told of it. The two differ while a batch of rounds is
 *  held back from the outputs. */
struct AlarmPoint {
    std::int32_t data_id = 0;
    std::string key, alarm_id;
    unsigned index = 0;
    bool active = false;     // as the device evaluated it last
    bool shown = false;      // active in the last event handed to the outputs
    std::string shown_text;  // that event's text
};

/** The site's alarm points, the one place their state is kept: the services
 *  find a point as the device evaluates it, and mark it shown as its event
 *  goes to the outputs; the text output reads which points are active.
 *
 *  A unit reports its points in the same order each round, each under its
 *  index: a slot per (unit, index) finds a point without hashing its
 *  strings, once its key and alarm id are seen to be the slot's. */
class AlarmBoard {
public:
    /** The unit a point belongs to, for its slots: any address that stays
     *  the unit's for the run. */
    using Unit = const void*;

    /** The point the unit evaluates; fresh is set when it is new. */
    AlarmPoint& find(Unit unit, std::int32_t data_id, const std::string& key,
                     const std::string& alarm_id, unsigned short index, bool& fresh)
    {
        if (unit != last_unit_) {
            last_slots_ = &slots_[unit];
            last_unit_ = unit;
        }
        if (index < last_slots_->size()) {
            const Slot& s = (*last_slots_)[index];
            if (s.point != nullptr && same_text(s.point->key, key) &&
                same_text(s.point->alarm_id, alarm_id) && s.point->data_id == data_id)
                return *s.point;
        }
        return find_slow(data_id, key, alarm_id, index, fresh);
    }

    /** A unit that goes (a site reload removed it): its slots. Its points
     *  stay, under their data id, as the outputs showed them. */
    void forget(Unit unit)
    {
        slots_.erase(unit);
        last_unit_ = nullptr;
        last_slots_ = &slots_[nullptr];
    }

    /** The event e goes to the outputs: its point as they show it. */
    void shown(const AlarmPointEvent& e);

    /** The points of data_id the outputs show active, by key, alarm id and
     *  index. */
    std::vector<const AlarmPoint*> shown_active(std::int32_t data_id) const;

private:
    struct Slot {
        AlarmPoint* point = nullptr;
    };
    static constexpr unsigned short kSlots = 256;
    struct Key {
        std::int32_t data_id;
        std::string key, alarm_id;
        unsigned index;
        bool operator==(const Key& o) const
        {
            return data_id == o.data_id && index == o.index && key == o.key &&
                   alarm_id == o.alarm_id;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };

    // Equal texts; keys and ids are short, compared a word at a time.
    static bool same_text(const std::string& a, const std::string& b);
    // The look-up by the strings, which takes the last unit's slot over.
    [[gnu::noinline]] AlarmPoint& find_slow(std::int32_t data_id, const std::string& key,
                                            const std::string& alarm_id, unsigned short index,
                                            bool& fresh);

    // Elements of an unordered_map stay where they are when it grows.
    std::unordered_map<Key, AlarmPoint, KeyHash> points_;
    std::unordered_map<std::int32_t, std::vector<const AlarmPoint*>> of_data_id_;
    std::unordered_map<Unit, std::vector<Slot>> slots_;
    Unit last_unit_ = nullptr;
    std::vector<Slot>* last_slots_ = &slots_[nullptr];
};

}  // namespace tool

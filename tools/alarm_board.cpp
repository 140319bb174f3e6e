// SPDX-License-Identifier: MIT
#include "tools/alarm_board.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace tool {

// Mixes in all four fields that Key's equality compares, so equal keys hash alike. The factor 31
// keeps a key and an alarm id of the same text from cancelling out in the XOR.
std::size_t AlarmBoard::KeyHash::operator()(const Key& k) const
{
    const std::hash<std::string> h;
    return h(k.key) ^ (h(k.alarm_id) * 31) ^ (std::size_t(k.index) << 7) ^
           std::hash<std::int32_t>()(k.data_id);
}

bool AlarmBoard::same_text(const std::string& a, const std::string& b)
{
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    // Those of 4 to 16 characters as two words each, overlapping where
    // they are shorter.
    if (n >= 8 && n <= 16) {
        // For 10 characters the two words cover bytes 0-7 and 2-9, so each byte is compared and
        // none past the end is read.
        std::uint64_t x[4];
        std::memcpy(&x[0], p, 8);
        std::memcpy(&x[1], p + n - 8, 8);
        std::memcpy(&x[2], q, 8);
        std::memcpy(&x[3], q + n - 8, 8);
        return ((x[0] ^ x[2]) | (x[1] ^ x[3])) == 0;
    }
    if (n >= 4 && n < 8) {
        std::uint32_t x[4];
        std::memcpy(&x[0], p, 4);
        std::memcpy(&x[1], p + n - 4, 4);
        std::memcpy(&x[2], q, 4);
        std::memcpy(&x[3], q + n - 4, 4);
        return ((x[0] ^ x[2]) | (x[1] ^ x[3])) == 0;
    }
    // Left for lengths below 4 and above 16.
    return std::memcmp(p, q, n) == 0;
}

AlarmPoint& AlarmBoard::find_slow(std::int32_t data_id, const std::string& key,
                                  const std::string& alarm_id, unsigned short index, bool& fresh)
{
    const auto [it, inserted] = points_.try_emplace(Key{data_id, key, alarm_id, index});
    // Written only on this path: a slot hit in find() leaves fresh as the caller set it.
    fresh = inserted;
    AlarmPoint& p = it->second;
    if (inserted) {
        p.data_id = data_id;
        p.key = key;
        p.alarm_id = alarm_id;
        p.index = index;
        // Done only on insertion, so shown_active() meets each point once.
        of_data_id_[data_id].push_back(&p);
    }
    // find() made the unit's slots the last ones.
    std::vector<Slot>& slots = *last_slots_;
    // An index of 256 or more gets no slot and comes through this look-up every time.
    if (index < kSlots) {
        // Index 5 on an empty vector makes six slots; the null ones in between send find() back
        // here.
        if (slots.size() <= index) slots.resize(index + 1u);
        slots[index].point = &p;
    }
    return p;
}

void AlarmBoard::shown(const AlarmPointEvent& e)
{
    AlarmPoint* p = e.point;
    if (p == nullptr) {
        const auto it = points_.find(Key{e.data_id, e.key, e.alarm_id, e.index});
        // An event for an unknown point is dropped, not made into a new point.
        if (it == points_.end()) return;
        p = &it->second;
    }
    p->shown = e.active;
    // A clearing event leaves the text of the last active one in place.
    if (e.active) p->shown_text = e.text;
}

std::vector<const AlarmPoint*> AlarmBoard::shown_active(std::int32_t data_id) const
{
    std::vector<const AlarmPoint*> out;
    const auto it = of_data_id_.find(data_id);
    if (it == of_data_id_.end()) return out;
    for (const AlarmPoint* p : it->second)
        if (p->shown) out.push_back(p);
    std::sort(out.begin(), out.end(), [](const AlarmPoint* a, const AlarmPoint* b) {
        return std::tie(a->key, a->alarm_id, a->index) < std::tie(b->key, b->alarm_id, b->index);
    });
    return out;
}

}  // namespace tool

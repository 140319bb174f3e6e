// SPDX-License-Identifier: MIT
#include "tools/site_services.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tools/json_events.h"
#include "tools/text_output.h"

namespace tool {

namespace {

// Returns false and leaves out unchanged when the value is no flag. Null is one such case, which
// lets set_ao_alarm_rule() keep the old setting for a missing member. Texts must match exactly:
// "TRUE" is not accepted.
bool read_flag(const Json::Value& v, bool& out)
{
    if (v.isBool()) {
        out = v.asBool();
    } else if (v.isNumeric()) {
        out = v.asDouble() != 0;
    } else if (v.isString()) {
        const std::string t = v.asString();
        if (t == "true" || t == "1")
            out = true;
        else if (t == "false" || t == "0")
            out = false;
        else
            return false;
    } else {
        return false;
    }
    return true;
}

// Accepts a number, or a text that is a number throughout: "0.5" is read, "0.5%" is not. out
// changes only on success.
bool read_number(const Json::Value& v, float& out)
{
    if (v.isNumeric()) {
        out = v.asFloat();
        return true;
    }
    if (!v.isString()) return false;
    const std::string t = v.asString();
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // Comparing with the full length also rejects a text with a zero byte inside, where strtod
    // would stop early. The empty text would otherwise pass as 0.
    if (t.empty() || end != t.c_str() + t.size()) return false;
    out = static_cast<float>(d);
    return true;
}

}  // namespace

// The explicit unique_ptr<EventSink> gives both branches a common type. sinks_ holds plain
// pointers, and the first one belongs to out_.
SiteServices::SiteServices(EventOutput& out, bool all_points)
    : out_(out.is_text() ? std::unique_ptr<EventSink>(std::make_unique<TextSink>(out, board_))
                         : std::make_unique<JsonSink>(out)),
      all_points_(all_points)
{
    sinks_.push_back(out_.get());
}

SiteServices::~SiteServices() = default;

void SiteServices::add_sink(EventSink& sink)
{
    sinks_.push_back(&sink);
    // In the order the devices came, not the order of their addresses in memory.
    std::vector<std::pair<const SMDVDevice*, const DeviceInfo*>> named;
    for (const auto& [dev, d] : devices_)
        if (!d.values.empty()) named.emplace_back(dev, &d);
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.second->added < b.second->added; });
    for (const auto& [dev, d] : named) sink.on_value_names(dev->data_id, d->values);
}

void SiteServices::emit(const ControlEvent& event)
{
    // Brings out the held events first, so that the sinks see everything in the order it happened.
    commit();
    for (EventSink* s : sinks_) s->on_control(event);
    batch_end();
}

void SiteServices::emit(const SummaryEvent& event)
{
    commit();
    for (EventSink* s : sinks_) s->on_summary(event);
    batch_end();
}

void SiteServices::emit(const UnitHealthEvent& event)
{
    // While a batch is open the event queues behind it, so it cannot overtake the record or alarm
    // that came before.
    if (held_n_ > 0) {
        hold(Held::Kind::kUnitHealth).health = event;
        return;
    }
    for (EventSink* s : sinks_) s->on_unit_health(event);
}

void SiteServices::emit(const LineStateEvent& event)
{
    commit();
    for (EventSink* s : sinks_) s->on_line_state(event);
    batch_end();
}

// Hands out the next slot. Slots are reused: held_n_ counts those in use, and held_ never shrinks.
// A reused slot still has its old contents, so the caller must set every field it relies on.
SiteServices::Held& SiteServices::hold(Held::Kind kind)
{
    if (held_n_ == held_.size()) held_.emplace_back();
    Held& h = held_[held_n_++];
    h.kind = kind;
    return h;
}

void SiteServices::dispatch(const Held& h)
{
    switch (h.kind) {
        case Held::Kind::kRecord:
            for (EventSink* s : sinks_) s->on_record(h.record);
            break;
        // A row matters only to the history, which commit() has already served.
        case Held::Kind::kRow: break;
        case Held::Kind::kPoint:
            board_.shown(h.point);
            for (EventSink* s : sinks_) s->on_alarm_point(h.point);
            break;
        case Held::Kind::kAoReport:
            for (EventSink* s : sinks_) s->on_ao_report(h.ao);
            break;
        case Held::Kind::kUnitHealth:
            for (EventSink* s : sinks_) s->on_unit_health(h.health);
            break;
    }
}

void SiteServices::batch_end()
{
    for (EventSink* s : sinks_) s->batch_end();
}

// A negative limit means none. below_limit_ counts the devices with rounds still to go and is
// recounted here: with limit 3 and devices at 1, 3 and 5 rounds it becomes 1.
void SiteServices::set_round_limit(long long limit)
{
    round_limit_ = limit;
    below_limit_ = 0;
    for (const auto& [dev, d] : devices_)
        if (limit >= 0 && d.rounds < static_cast<std::uint64_t>(limit)) ++below_limit_;
}

void SiteServices::add_device(SMDVDevice& dev, const std::string& line, Sender send)
{
    DeviceInfo& d = entry(dev);
    // info() also remembers a failed lookup, so without this reset a device just added could still
    // count as unknown.
    last_dev_ = nullptr;
    d.line = line;
    d.send = std::move(send);
}

void SiteServices::remove_device(SMDVDevice& dev)
{
    commit();  // the events held point at the device's line and values
    const auto it = devices_.find(&dev);
    if (it != devices_.end()) {
        // Only a device still short of the limit was counted; one that had reached it was already
        // taken off in send_sp().
        if (round_limit_ > 0 && it->second.rounds < static_cast<std::uint64_t>(round_limit_))
            --below_limit_;
        devices_.erase(it);
    }
    // The remembered pointer would lead to the erased entry, and a new device could later get the
    // same address.
    last_dev_ = nullptr;
    board_.forget(&dev);
}

void SiteServices::set_values(SMDVDevice& dev, ValueNames names)
{
    DeviceInfo& d = entry(dev);
    last_dev_ = nullptr;
    d.values = std::move(names);
    for (EventSink* s : sinks_) s->on_value_names(dev.data_id, d.values);
}

SiteServices::DeviceInfo& SiteServices::entry(const SMDVDevice& dev)
{
    const auto [it, added] = devices_.try_emplace(&dev);
    if (added) it->second.added = devices_added_++;
    if (added && round_limit_ > 0) ++below_limit_;
    return it->second;
}

// Keeps the last lookup, as a device's calls tend to come in a row. Code that adds or removes an
// entry must reset last_dev_.
SiteServices::DeviceInfo* SiteServices::info(const SMDVDevice& dev)
{
    if (&dev == last_dev_) return last_info_;
    const auto it = devices_.find(&dev);
    last_dev_ = &dev;
    last_info_ = it == devices_.end() ? nullptr : &it->second;
    return last_info_;
}

std::uint64_t SiteServices::rounds_of(const SMDVDevice& dev) const
{
    const auto it = devices_.find(&dev);
    return it == devices_.end() ? 0 : it->second.rounds;
}

void SiteServices::commit()
{
    last_commit_ = now_();
    committed_ = true;
    batch_rows_ = 0;
    record_slot_ = SIZE_MAX;
    if (held_n_ == 0) return;
    // Cleared first: a sink that throws leaves no batch to show twice.
    const std::size_t n = held_n_;
    held_n_ = 0;
    // A record's values are scaled once, with the names as they are now,
    // for the history and every sink.
    for (std::size_t i = 0; i < n; ++i)
        if (held_[i].kind == Held::Kind::kRecord || held_[i].kind == Held::Kind::kRow)
            held_[i].record.scale();
    if (history_ != nullptr) {
        for (std::size_t i = 0; i < n; ++i)
            if (held_[i].kind == Held::Kind::kRecord || held_[i].kind == Held::Kind::kRow)
                history_->on_record(held_[i].record);
        history_->batch_end();
    }
    for (std::size_t i = 0; i < n; ++i) dispatch(held_[i]);
    batch_end();
}

// Opens a device's round and must come before its other calls: beyond_limit_, set here, makes the
// history, alarm and report calls that follow return early. With a limit of 2, the first two
// rounds pass and the third is dropped.
void SiteServices::send_sp(SMDVDevice& dev, int data_type, const unsigned char* data,
                           unsigned int len, bool)
{
    DeviceInfo* d = info(dev);
    beyond_limit_ =
        round_limit_ >= 0 && d != nullptr && d->rounds >= static_cast<std::uint64_t>(round_limit_);
    if (beyond_limit_) return;
    ++rounds_;
    // Without a limit, the cast of the negative value gives a number so large that the count does
    // not reach it. Equality makes each device leave below_limit_ once.
    if (d != nullptr && ++d->rounds == static_cast<std::uint64_t>(round_limit_)) --below_limit_;
    last_data_type_ = data_type;
    RecordEvent& r = hold(Held::Kind::kRecord).record;
    record_slot_ = held_n_ - 1;
    r.data_type = data_type;
    r.data_id = dev.data_id;
    // Points into the device's entry, as values does below; remove_device() commits before erasing
    // it for this reason.
    r.line = d != nullptr ? &d->line : nullptr;
    r.bytes.assign(data, data + len);
    r.time = boost::posix_time::ptime();
    r.values = d != nullptr ? &d->values : nullptr;
    r.stored = false;
}

void SiteServices::save_history(SMDVDevice& dev, const unsigned char* data, unsigned int len)
{
    if (beyond_limit_) return;
    // A device whose last_update is not a real time gets the current local time, in whole seconds.
    const auto when = dev.last_update.is_special() ? boost::posix_time::second_clock::local_time()
                                                   : dev.last_update;
    RecordEvent* r = record_slot_ < held_n_ ? &held_[record_slot_].record : nullptr;
    // The row is the record the device handed over in its round; bytes it
    // did not hand over are a row of their own.
    if (r == nullptr || r->data_id != dev.data_id || r->bytes.size() != len ||
        std::memcmp(r->bytes.data(), data, len) != 0) {
        const DeviceInfo* d = info(dev);
        r = &hold(Held::Kind::kRow).record;
        r->data_type = last_data_type_;
        r->data_id = dev.data_id;
        r->line = d != nullptr ? &d->line : nullptr;
        r->bytes.assign(data, data + len);
        r->values = nullptr;
    }
    r->time = when;
    r->stored = true;
    ++batch_rows_;
    // Commits when the group is full, when nothing has been committed yet, or when the last commit
    // is max_wait old. Afterwards nothing is held, so alarm points that follow in the same round
    // go straight to the sinks.
    if (batch_rows_ >= group_.max_rows || !committed_ || now_() - last_commit_ >= group_.max_wait)
        commit();
}

void SiteServices::check_threshold_bool(SMDVDevice& dev, int level, const std::string& key,
                                        const std::string& alarm_id, const std::string& text,
                                        const std::string& detail, bool active,
                                        unsigned short index)
{
    if (beyond_limit_) return;
    DeviceInfo* d = info(dev);
    bool fresh = false;
    AlarmPoint& point = board_.find(&dev, dev.data_id, key, alarm_id, index, fresh);
    const bool changed = point.active != active;
    point.active = active;
    // A point seen for the first time is announced at once, even while a batch is held and whether
    // or not it is active.
    if (fresh) {
        fill_point(point_, point, d, level, text, detail, AlarmPointEvent::Change::kNone);
        for (EventSink* s : sinks_) s->on_first_point(point_);
    }
    // Normally only a change of state is passed on; all_points_ also lets through the checks that
    // changed nothing.
    if (!changed && !all_points_) return;
    point_event(point, d, level, text, detail, changed);
}

void SiteServices::fill_point(AlarmPointEvent& p, AlarmPoint& point, const DeviceInfo* d, int level,
                              const std::string& text, const std::string& detail,
                              AlarmPointEvent::Change change)
{
    p.data_id = point.data_id;
    p.line = d != nullptr ? &d->line : nullptr;
    p.level = level;
    p.key = point.key;
    p.alarm_id = point.alarm_id;
    p.text = text;
    p.detail = detail;
    p.active = point.active;
    p.index = point.index;
    p.change = change;
    p.point = &point;
}

void SiteServices::point_event(AlarmPoint& point, const DeviceInfo* d, int level,
                               const std::string& text, const std::string& detail, bool changed)
{
    // Read before hold(), which raises held_n_ and would make the test true in every case.
    const bool held = held_n_ > 0;
    AlarmPointEvent& p = held ? hold(Held::Kind::kPoint).point : point_;
    using Change = AlarmPointEvent::Change;
    // The change is settled now, not at commit, because the board's point may flip again while the
    // event is held.
    fill_point(p, point, d, level, text, detail,
               !changed       ? Change::kNone
               : point.active ? Change::kRaise
                              : Change::kClear);
    if (held) return;
    board_.shown(p);
    for (EventSink* s : sinks_) s->on_alarm_point(p);
    batch_end();
}

bool SiteServices::do_batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&)
{
    return false;
}

void SiteServices::check_ao_report(SMDVDevice& dev, const std::string& signal_id, float value)
{
    if (beyond_limit_) return;
    // Held behind an open batch like an alarm point; otherwise sent at once through the reusable
    // ao_.
    const bool held = held_n_ > 0;
    AoReportEvent& a = held ? hold(Held::Kind::kAoReport).ao : ao_;
    a.data_id = dev.data_id;
    const DeviceInfo* d = info(dev);
    a.line = d != nullptr ? &d->line : nullptr;
    a.signal_id = signal_id;
    a.value = value;
    if (held) return;
    for (EventSink* s : sinks_) s->on_ao_report(a);
    batch_end();
}

void SiteServices::set_ao_alarm_rule(SMDVDevice& dev, const std::string& signal_id,
                                     const Json::Value& rule)
{
    // Leaves before ao_settings is indexed, which would create an entry for the signal.
    if (!rule.isObject()) return;
    SMDVDevice::BAOSetting& s = dev.ao_settings[signal_id];
    // The results are ignored on purpose: a member that is missing or unreadable keeps its present
    // value, so a rule may change just one setting.
    read_flag(rule["step_on"], s.step_on);
    read_number(rule["step"], s.step);
    read_flag(rule["percent_on"], s.percent_on);
    read_number(rule["percent"], s.percent);
    read_flag(rule["period_on"], s.period_on);
    read_number(rule["period_minutes"], s.period_minutes);
}

void SiteServices::send_data(SMDSPDevice& dev, const unsigned char* data, unsigned int len)
{
    DeviceInfo* d = info(dev);
    // Data for an unknown device, or for one added without a sender, is dropped without an error.
    if (d != nullptr && d->send) d->send(dev, data, len);
}

}  // namespace tool

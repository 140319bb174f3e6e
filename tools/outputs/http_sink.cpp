// SPDX-License-Identifier: MIT
#include "tools/outputs/http_sink.h"

#include <time.h>

#include <cmath>
#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "tools/errors.h"
#include "tools/record_view.h"
#include "tools/value_names.h"

namespace tool {

namespace {

using SysClock = HttpSnapshot::SysClock;

// Whole seconds in UTC, such as 2024-05-01T12:00:00Z. gmtime_r fills the caller's own tm, so
// threads that render at the same time do not share a buffer as they would with gmtime.
std::string utc_text(SysClock::time_point t)
{
    const std::time_t s = SysClock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string utc_text(const boost::posix_time::ptime& t)
{
    // A special time, such as not_a_date_time, has no calendar text and becomes the empty string.
    // render_state leaves out a line's "since" when it is empty.
    if (t.is_special()) return {};
    // The first 19 characters end at the seconds, so 2024-05-01T12:00:00.250000 loses its fraction
    // before the Z is added.
    return boost::posix_time::to_iso_extended_string(t).substr(0, 19) + "Z";
}

// Two lower-case digits per byte, the high half first: 0x5a gives "5a", and 7 bytes give 14
// digits.
std::string hex_of(RecordBytes b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string number(double v)
{
    // printf would write nan and inf. These are the spellings of the Prometheus text format.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    // Ten significant digits hide the noise of binary fractions: 0.30000000000000004 is written as
    // 0.3.
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// The unit's named value k: as the record's event gave it, else (names
// given after the record) from its raw value.
double value_of(const HttpSnapshot::Unit& u, std::size_t k)
{
    const ValueName& n = u.names[k];
    return u.values.size() == u.names.size() ? u.values[k] : scaled_value(n, u.analog[n.index]);
}

double age_of(const HttpSnapshot::Unit& u, SysClock::time_point now)
{
    // Both times are wall-clock times, so the age jumps with a clock that is set and can come out
    // negative after a step back.
    return std::chrono::duration<double>(now - u.record_at).count();
}

// Builds the exposition text in one string. family() opens a metric and sample() adds to the
// metric opened last, so the order of calls decides which name a sample gets.
class Exposition {
public:
    void family(const char* name, const char* type, const char* help)
    {
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
        // Only the pointer is kept, so the name must outlive the samples that follow. The callers
        // here pass string literals.
        name_ = name;
    }
    // labels: name, value pairs.
    void sample(std::initializer_list<std::pair<const char*, std::string>> labels,
                const std::string& value)
    {
        out_.append(name_);
        // Without labels the braces are left out as well, giving a line such as "name 3".
        if (labels.size() > 0) {
            out_ += '{';
            bool first = true;
            for (const auto& l : labels) {
                if (!first) out_ += ',';
                first = false;
                out_.append(l.first).append("=\"").append(escape_label(l.second)).append("\"");
            }
            out_ += '}';
        }
        out_.append(" ").append(value).append("\n");
    }
    // Moves the text out, so this is the last call made on the object.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    const char* name_ = "";
};

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The value goes in with its length, so a zero byte inside it does not cut it short. The key is a
// plain C string.
void str(Writer& w, const char* key, const std::string& v)
{
    w.Key(key);
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}

void u64(Writer& w, const char* key, std::uint64_t v)
{
    w.Key(key);
    w.Uint64(v);
}

}  // namespace

std::string escape_label(const std::string& v)
{
    std::string out;
    out.reserve(v.size());
    // One pass over the input, so a backslash added for a quote is not escaped again: a"b becomes
    // a\"b.
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string render_metrics(const HttpSnapshot& s, SysClock::time_point now)
{
    Exposition x;
    x.family("veldrano_line_up", "gauge", "1 while the line's port is open, 0 while it is down.");
    for (const auto& l : s.lines)
        x.sample({{"line", l->name}, {"port", l->port}}, l->up ? "1" : "0");
    x.family("veldrano_line_reopenings", "gauge",
             "Reopenings of the port tried since it went down.");
    for (const auto& l : s.lines) x.sample({{"line", l->name}}, std::to_string(l->retries));
    x.family("veldrano_line_frames_total", "counter", "Well-formed frames heard on the line.");
    for (const auto& l : s.lines) x.sample({{"line", l->name}}, std::to_string(l->stats.frames));
    x.family("veldrano_line_bad_frames_total", "counter", "Damaged frames heard on the line.");
    for (const auto& l : s.lines)
        x.sample({{"line", l->name}}, std::to_string(l->stats.bad_frames));
    x.family("veldrano_line_rounds_total", "counter", "Records taken from the line's units.");
    for (const auto& l : s.lines) x.sample({{"line", l->name}}, std::to_string(l->rounds));

    x.family("veldrano_value", "gauge",
             "A unit's analog value as last recorded, the raw value times the site's scale.");
    for (const auto& p : s.units) {
        const HttpSnapshot::Unit& u = *p;
        if (!u.has_record) continue;
        const std::string id = std::to_string(u.data_id);
        const auto value = [&](unsigned index, const std::string& name, const std::string& unit,
                               double v) {
            x.sample({{"data_id", id},
                      {"line", u.line},
                      {"index", std::to_string(index)},
                      {"name", name},
                      {"unit", unit}},
                     number(v));
        };
        // The site's names with the values the record came with, else
        // every analog value by index.
        if (!u.names.empty()) {
            for (std::size_t k = 0; k < u.names.size(); ++k) {
                const ValueName& n = u.names[k];
                if (n.index < u.analog.size()) value(n.index, n.name, n.unit, value_of(u, k));
            }
        } else {
            for (unsigned k = 0; k < u.analog.size(); ++k)
                value(k, default_value_name(k), "", u.analog[k]);
        }
    }
    x.family("veldrano_record_age_seconds", "gauge", "Seconds since the unit's last record came.");
    for (const auto& u : s.units)
        if (u->has_record)
            x.sample({{"data_id", std::to_string(u->data_id)}, {"line", u->line}},
                     number(std::round(age_of(*u, now) * 1000) / 1000));
    x.family("veldrano_unit_answering", "gauge",
             "1 while the unit answers, 0 once it fell silent.");
    for (const auto& u : s.units)
        x.sample({{"data_id", std::to_string(u->data_id)}, {"line", u->line}},
                 u->answering ? "1" : "0");
    x.family("veldrano_unit_late", "gauge",
             "1 while the unit's answers come late (after the master asked again), else 0.");
    for (const auto& u : s.units)
        x.sample({{"data_id", std::to_string(u->data_id)}, {"line", u->line}}, u->late ? "1" : "0");
    x.family("veldrano_unit_rounds_total", "counter", "Records taken from the unit.");
    for (const auto& u : s.units)
        x.sample({{"data_id", std::to_string(u->data_id)}, {"line", u->line}},
                 std::to_string(u->rounds));
    x.family("veldrano_unit_timeouts_total", "counter",
             "Requests to a polled unit that got no answer in time.");
    for (const auto& u : s.units)
        x.sample({{"data_id", std::to_string(u->data_id)}, {"line", u->line}},
                 std::to_string(u->timeouts));
    x.family("veldrano_unit_bad_frames_total", "counter",
             "Damaged frames whose address characters name the unit.");
    for (const auto& u : s.units)
        x.sample({{"data_id", std::to_string(u->data_id)}, {"line", u->line}},
                 std::to_string(u->bad_frames));

    x.family("veldrano_alarm_active", "gauge", "1 while the alarm point is raised, else 0.");
    for (const auto& run : s.alarms)
        for (const auto& a : *run)
            x.sample({{"data_id", std::to_string(a->data_id)},
                      {"line", a->line},
                      {"key", a->key},
                      {"alarm_id", a->alarm_id},
                      {"index", std::to_string(a->index)},
                      {"text", a->text},
                      {"level", std::to_string(a->level)}},
                     a->active ? "1" : "0");
    if (s.has_link) {
        x.family("veldrano_mqtt_outbox_messages", "gauge",
                 "Messages published and not yet acknowledged by the broker.");
        x.sample({}, std::to_string(s.link.waiting));
        x.family("veldrano_mqtt_published_total", "counter", "Messages handed to the broker.");
        x.sample({}, std::to_string(s.link.published));
        x.family("veldrano_mqtt_lost_total", "counter", "Messages dropped unacknowledged.");
        x.sample({}, std::to_string(s.link.lost));
    }
    if (s.has_history) {
        x.family("veldrano_history_bytes", "gauge", "The history database's pages in use and WAL.");
        x.sample({}, std::to_string(s.history_bytes));
    }
    return x.take();
}

std::string render_state(const HttpSnapshot& s, SysClock::time_point now)
{
    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.StartObject();
    str(w, "time", utc_text(now));
    u64(w, "version", s.version);
    w.Key("lines");
    w.StartArray();
    for (const auto& p : s.lines) {
        const HttpSnapshot::Line& l = *p;
        w.StartObject();
        str(w, "name", l.name);
        str(w, "port", l.port);
        w.Key("up");
        w.Bool(l.up);
        if (!l.since.empty()) str(w, "since", l.since);
        u64(w, "retries", l.retries);
        if (!l.reason.empty()) str(w, "reason", l.reason);
        u64(w, "frames", l.stats.frames);
        u64(w, "bad_frames", l.stats.bad_frames);
        u64(w, "other_adr_frames", l.stats.other_adr_frames);
        u64(w, "skipped_bytes", l.stats.skipped_bytes);
        u64(w, "rounds", l.rounds);
        w.EndObject();
    }
    w.EndArray();
    w.Key("units");
    w.StartArray();
    for (const auto& p : s.units) {
        const HttpSnapshot::Unit& u = *p;
        w.StartObject();
        w.Key("data_id");
        w.Int(u.data_id);
        str(w, "line", u.line);
        w.Key("adr");
        w.Uint(u.adr);
        if (u.has_record) {
            // As the MQTT state topic: analog, stamp, time, values.
            w.Key("analog");
            w.StartArray();
            for (std::int16_t a : u.analog) w.Int(a);
            w.EndArray();
            str(w, "stamp", u.stamp);
            str(w, "time", u.record_time);
            if (!u.names.empty()) {
                w.Key("values");
                w.StartObject();
                for (std::size_t k = 0; k < u.names.size(); ++k) {
                    const ValueName& n = u.names[k];
                    if (n.index >= u.analog.size()) continue;
                    w.Key(n.name.data(), static_cast<rapidjson::SizeType>(n.name.size()));
                    const std::string v = number(value_of(u, k));
                    w.RawValue(v.data(), v.size(), rapidjson::kNumberType);
                }
                w.EndObject();
            }
            w.Key("age_s");
            w.Double(std::round(age_of(u, now) * 10) / 10);
        }
        w.Key("names");
        w.StartArray();
        for (const ValueName& n : u.names) {
            w.StartObject();
            w.Key("index");
            w.Uint(n.index);
            str(w, "name", n.name);
            str(w, "unit", n.unit);
            w.Key("scale");
            w.Double(n.scale);
            w.EndObject();
        }
        w.EndArray();
        w.Key("answering");
        w.Bool(u.answering);
        if (!u.answering) {
            str(w, "silent_since", u.silent_since);
            str(w, "silent_reason", u.silent_reason);
        }
        w.Key("late");
        w.Bool(u.late);
        if (u.late) str(w, "late_reason", u.late_reason);
        u64(w, "rounds", u.rounds);
        u64(w, "timeouts", u.timeouts);
        u64(w, "bad_frames", u.bad_frames);
        if (!u.reason.empty()) str(w, "reason", u.reason);
        w.EndObject();
    }
    w.EndArray();
    w.Key("alarms");  // the active points only
    w.StartArray();
    for (const auto& run : s.alarms)
        for (const auto& p : *run) {
            const HttpSnapshot::Alarm& a = *p;
            if (!a.active) continue;
            w.StartObject();
            w.Key("data_id");
            w.Int(a.data_id);
            str(w, "line", a.line);
            str(w, "key", a.key);
            str(w, "alarm_id", a.alarm_id);
            w.Key("index");
            w.Uint(a.index);
            str(w, "text", a.text);
            str(w, "detail", a.detail);
            w.Key("level");
            w.Int(a.level);
            str(w, "time", a.time);
            w.EndObject();
        }
    w.EndArray();
    if (s.has_link) {
        w.Key("link");
        w.StartObject();
        u64(w, "published", s.link.published);
        u64(w, "acked", s.link.acked);
        u64(w, "waiting", s.link.waiting);
        u64(w, "lost", s.link.lost);
        w.EndObject();
    }
    if (s.has_history) {
        w.Key("history");
        w.StartObject();
        u64(w, "bytes", s.history_bytes);
        w.EndObject();
    }
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

// Readers that ask at the same moment wait in call_once until the first has finished, and then
// share its text. The reference points into the snapshot, so the caller must hold its shared_ptr
// for as long as it uses the text.
const std::string& HttpSnapshot::state_text() const
{
    std::call_once(rendered_.once,
                   [this] { rendered_.text = render_state(*this, SysClock::now()); });
    return rendered_.text;
}

std::pair<std::string, int> parse_http_listen(const std::string& text)
{
    // The last colon splits address from port, so [::1]:8080 gives the host [::1] and the port
    // 8080. Text without a colon is a port alone.
    const std::size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    // The brackets only keep an IPv6 address apart from the port and are dropped: [::1] becomes
    // ::1. An empty pair [] is left as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::size_t used = 0;
    long n = -1;
    // stol throws for text without digits and for a number too large for long. Both end up as used
    // == 0 and so in the one BadInput below.
    try {
        n = std::stol(port, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    // Comparing used with the length refuses trailing text: for 80x only 2 of 3 characters were
    // read. An empty host, as in :8080, is refused too.
    if (used == 0 || used != port.size() || n < 0 || n > 65535 || host.empty())
        throw BadInput("--http: not [ADDR:]PORT (a port from 0 to 65535): " + text);
    return {host, static_cast<int>(n)};
}

// Starts with an empty snapshot of version 0, so snapshot() has something to return before the
// first publish and publish() has a version to count on from.
HttpSink::HttpSink(std::chrono::milliseconds min_interval)
    : min_interval_(min_interval), published_(std::make_shared<HttpSnapshot>())
{
}

// Finds or creates the unit of a data id. The map holds positions, not pointers, because units_
// moves its elements as it grows. For the same reason the returned reference is good only until
// the next unit is added.
HttpSink::Piece<HttpSnapshot::Unit>& HttpSink::unit(std::int32_t data_id, const std::string* line)
{
    auto it = unit_at_.find(data_id);
    if (it == unit_at_.end()) {
        // The size before the append is the new element's position, so this must come before
        // emplace_back.
        it = unit_at_.emplace(data_id, units_.size()).first;
        units_.emplace_back().now.data_id = data_id;
    }
    Piece<HttpSnapshot::Unit>& u = units_[it->second];
    // The first line named for a unit stays. A unit first made by on_value_names has none until a
    // later event or tick brings it.
    if (line != nullptr && u.now.line.empty()) u.edit().line = *line;
    return u;
}

// A plain search by name; a new name is appended, so lines keep the order first seen. The
// reference is good until another line is added.
HttpSink::Piece<HttpSnapshot::Line>& HttpSink::line(const std::string& name)
{
    for (auto& x : lines_)
        if (x.now.name == name) return x;
    lines_.emplace_back().now.name = name;
    return lines_.back();
}

void HttpSink::on_record(const RecordEvent& e)
{
    if (!RecordView::is_record(e.bytes.size())) return;
    HttpSnapshot::Unit& u = unit(e.data_id, e.line).edit();
    const RecordView r(e.bytes.data());
    for (std::size_t k = 0; k < u.analog.size(); ++k) u.analog[k] = r.analog(k);
    u.stamp = hex_of(r.stamp());
    u.record_at = SysClock::now();
    u.record_time = utc_text(u.record_at);
    if (e.values != nullptr && !e.values->empty()) u.names = *e.values;
    u.values.clear();
    for (const NamedValue& v : e.named()) u.values.push_back(v.value);
    u.has_record = true;
    dirty_ = true;
}

void HttpSink::point(const AlarmPointEvent& e)
{
    // The line break keeps key and index apart: key a1 with index 2 and key a with index 12 would
    // otherwise both read a12.
    const auto key = std::make_pair(e.data_id, e.key + '\n' + std::to_string(e.index));
    auto it = alarm_at_.find(key);
    if (it == alarm_at_.end()) {
        // A run holds the points of one data id first seen one after another.
        if (runs_.empty() || runs_.back().points.front().now.data_id != e.data_id)
            runs_.emplace_back();
        Run& run = runs_.back();
        // Stores the run and the place the point is about to take, so it must come before the
        // append. Points are never removed, so these positions stay right.
        it = alarm_at_.emplace(key, std::make_pair(runs_.size() - 1, run.points.size())).first;
        run.points.emplace_back().now.data_id = e.data_id;
    }
    Run& run = runs_[it->second.first];
    // The run needs its own flag beside the point's: publish() looks at the run first and reuses
    // its whole vector while this is false.
    run.changed = true;
    HttpSnapshot::Alarm& a = run.points[it->second.second].edit();
    // The time moves only when the point is raised or cleared, or is new. A changed text or level
    // alone keeps it. The comparison must come before a.active is overwritten below.
    if (a.time.empty() || a.active != e.active) a.time = utc_text(SysClock::now());
    a.data_id = e.data_id;
    if (e.line != nullptr) a.line = *e.line;
    a.key = e.key;
    a.alarm_id = e.alarm_id;
    a.text = e.text;
    a.detail = e.detail;
    a.level = e.level;
    a.index = e.index;
    a.active = e.active;
    dirty_ = true;
}

void HttpSink::on_alarm_point(const AlarmPointEvent& e)
{
    point(e);
}

void HttpSink::on_first_point(const AlarmPointEvent& e)
{
    point(e);
}

void HttpSink::on_line_state(const LineStateEvent& e)
{
    if (e.line == nullptr) return;
    HttpSnapshot::Line& l = line(*e.line).edit();
    // An event without a port does not wipe out the one already known.
    if (!e.port.empty()) l.port = e.port;
    l.up = e.up;
    l.since = utc_text(e.since);
    l.retries = e.retries;
    // A line that is up again drops the reason of its last outage.
    l.reason = e.up ? std::string() : e.reason;
    dirty_ = true;
}

void HttpSink::on_unit_health(const UnitHealthEvent& e)
{
    HttpSnapshot::Unit& u = unit(e.data_id, e.line).edit();
    u.adr = e.adr;
    if (e.change == UnitHealthEvent::Change::kAnswering) {
        u.answering = e.answering;
        u.silent_since = e.answering ? std::string() : utc_text(e.since);
        u.silent_reason = e.answering ? std::string() : e.reason;
    }
    u.late = e.late;
    u.late_reason = e.late ? e.late_reason : std::string();
    dirty_ = true;
}

void HttpSink::on_value_names(std::int32_t data_id, const ValueNames& names)
{
    HttpSnapshot::Unit& u = unit(data_id, nullptr).edit();
    u.names = names;
    u.values.clear();  // the last record's are no longer theirs
    dirty_ = true;
}

// Nothing to do at the end of a batch: the events only mark the state as dirty, and tick() decides
// when it is published.
void HttpSink::batch_end() {}

// Takes over the counts and then publishes if something changed and the interval has passed.
// Pieces are edited only where a value differs, because edit() alone makes the next publish copy
// them.
void HttpSink::tick(const HttpTick& t, Clock::time_point now)
{
    for (const HttpTick::Line& r : t.lines) {
        // A line's rounds are the sum over its units: 40 and 38 give 78.
        std::uint64_t rounds = 0;
        for (const HttpTick::Unit& a : r.units) rounds += a.rounds;
        Piece<HttpSnapshot::Line>& l = line(r.name);
        // A reference to the kept counts, not a copy, so both comparisons have to come before
        // e.stats is overwritten.
        const yd::LineStats& was = l.now.stats;
        // Counts that moved are news for the page, as an event is.
        if (was.frames != r.stats.frames || was.bad_frames != r.stats.bad_frames ||
            l.now.rounds != rounds)
            dirty_ = true;
        // Wider than the test above: a change in other_adr_frames or skipped_bytes alone is
        // stored, but waits for a publish that something else brings about.
        if (was.frames != r.stats.frames || was.bad_frames != r.stats.bad_frames ||
            was.other_adr_frames != r.stats.other_adr_frames ||
            was.skipped_bytes != r.stats.skipped_bytes || l.now.rounds != rounds) {
            HttpSnapshot::Line& e = l.edit();
            e.stats = r.stats;
            e.rounds = rounds;
        }
        if (l.now.port.empty() && !r.port.empty()) l.edit().port = r.port;
        for (const HttpTick::Unit& a : r.units) {
            Piece<HttpSnapshot::Unit>& p = unit(a.data_id, &r.name);
            const HttpSnapshot::Unit& u = p.now;
            // Without this test every tick would mark every unit as changed, and publishing would
            // copy them all.
            if (u.adr == a.adr && u.rounds == a.rounds && u.timeouts == a.timeouts &&
                u.bad_frames == a.bad_frames && u.reason == a.reason)
                continue;
            HttpSnapshot::Unit& e = p.edit();
            e.adr = a.adr;
            e.rounds = a.rounds;
            e.timeouts = a.timeouts;
            e.bad_frames = a.bad_frames;
            e.reason = a.reason;
        }
    }
    has_link_ = t.has_link;
    link_ = t.link;
    has_history_ = t.has_history;
    history_bytes_ = t.history_bytes;
    // When it is too early dirty_ stays set, so a later tick publishes. With 250 ms, a change 100
    // ms after the last publish waits for the first tick at 250 ms or later.
    if (dirty_ && now - last_publish_ >= min_interval_) {
        last_publish_ = now;
        publish();
    }
}

// Builds the whole snapshot before taking the lock, so readers wait only for the swap of a
// pointer. It touches the line thread's own state without a lock and so belongs on that thread.
void HttpSink::publish()
{
    // Only what changed since the last publish is copied; the rest is a
    // pointer to the piece the last snapshot holds.
    auto s = std::make_shared<HttpSnapshot>();
    s->lines.reserve(lines_.size());
    for (auto& l : lines_) s->lines.push_back(l.shared());
    s->units.reserve(units_.size());
    for (auto& u : units_) s->units.push_back(u.shared());
    s->alarms.reserve(runs_.size());
    for (Run& run : runs_) {
        // An unchanged run hands over the same vector as last time, so a quiet run costs one
        // pointer however many points it has.
        if (run.changed) {
            auto points = std::make_shared<HttpSnapshot::AlarmRun>();
            points->reserve(run.points.size());
            for (auto& a : run.points) points->push_back(a.shared());
            run.published = std::move(points);
            run.changed = false;
        }
        s->alarms.push_back(run.published);
    }
    s->has_link = has_link_;
    s->link = link_;
    s->has_history = has_history_;
    s->history_bytes = history_bytes_;
    std::shared_ptr<const HttpSnapshot> last;  // let go of outside the lock
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Read from the old snapshot before it is moved away below. wait_newer relies on this
        // number growing with each publish.
        s->version = published_->version + 1;
        last = std::move(published_);
        published_ = std::move(s);
    }
    dirty_ = false;
    cv_.notify_all();
}

std::shared_ptr<const HttpSnapshot> HttpSink::snapshot() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return published_;
}

std::shared_ptr<const HttpSnapshot> HttpSink::wait_newer(std::uint64_t version,
                                                         std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lk(mu_);
    // The condition is checked again on every wake-up, so a spurious one does not end the wait.
    // After a timeout the latest snapshot may be no newer than asked for, and the caller has to
    // compare versions.
    cv_.wait_for(lk, timeout, [&] { return stopped_ || published_->version > version; });
    return published_;
}

void HttpSink::wake_all()
{
    {
        // Set under the mutex so that a waiter that has just checked its condition, but does not
        // sleep yet, cannot miss it. The flag is not reset, so later calls of wait_newer return at
        // once.
        std::lock_guard<std::mutex> lk(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

}  // namespace tool

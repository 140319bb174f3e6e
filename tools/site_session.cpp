// SPDX-License-Identifier: MIT
#include "tools/site_session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "config/json_read.h"
#include "device/veldrano.h"
#include "host/standin/device_state.h"
#include "tools/device_control.h"
#include "tools/errors.h"
#include "tools/interrupt.h"
#include "tools/json_events.h"
#include "tools/line_report.h"
#include "tools/outputs/mqtt_session.h"
#include "tools/settings_check.h"
#include "tools/text.h"
#include "tools/text_output.h"

namespace tool {

struct SiteSession::Unit {
    std::unique_ptr<SMDSPDevice> dev;
    PMBusProtocol* proto = nullptr;
    std::uint8_t adr = 0;
    bool has_df = false;  // as the device reads its settings
    // Its health: the address's counts at its last intact answer, the
    // master's misses then (polled), and whether it is silent since.
    bool silent = false;
    boost::posix_time::ptime silent_since;  // silent: its event's since and reason
    std::string silent_reason;
    std::uint64_t intact = 0;
    standin::AddressCounts since;
    std::uint64_t misses_since = 0;
    // Its lateness: whether its answers come late, the late answers counted
    // when that began, the count and the address's commands at the last one.
    bool late = false;
    std::uint64_t late_from = 0;
    std::uint64_t late_seen = 0;
    std::uint64_t commands_at_late = 0;
    UnitSpec spec;       // its entry in the site, which a reload compares
    bool found = false;  // found on the line, in no entry
};

struct SiteSession::LineRun {
    LineSpec spec;
    std::unique_ptr<Transport> transport;  // null while the line is down
    standin::Line line;
    std::unique_ptr<standin::LineMaster> master;
    std::vector<std::unique_ptr<Unit>> units;
    bool ended = false;
    std::string port_error;          // the first request the port could not take
    std::string* failure = nullptr;  // the session's
    Clock::time_point due;           // when the master is next due
    // A port that failed: the write it refused (taken down after the
    // pass), and while it is down since when, why, the reopenings tried
    // and when the next is due.
    std::string fault;
    bool down = false;
    std::string down_reason;
    boost::posix_time::ptime down_utc;
    Clock::time_point down_at;
    Clock::time_point reopen_at;
    Clock::duration wait{};
    std::uint64_t retries = 0;
    std::uint64_t outages = 0;
    Clock::duration down_total{};  // the outages before this one

    /** Opens the line's port; false, with what the port said, when it
     *  cannot be. The frame layer starts clean: a frame broken off by a
     *  fault is dropped. The devices and the master stay as they are. */
    bool open(const OpenLine& open_line, std::string& why)
    {
        try {
            transport = open_line(spec);
        } catch (const std::exception& e) {
            why = e.what();
            return false;
        }
        line.discard_partial();
        fault.clear();
        return true;
    }
    /** Closes the port. */
    void close()
    {
        transport.reset();
        line.discard_partial();
    }

    // The master's bytes for the port. One the port refuses is kept as the
    // line's fault, never thrown through the master; while the line is down
    // nothing goes out, and the exchange open times out once it is back.
    void write(const unsigned char* p, std::size_t n)
    {
        if (transport == nullptr || !fault.empty()) return;
        try {
            transport->write_all(p, n);
        } catch (const std::exception& e) {
            fault = e.what();
        }
    }

    // A device's request, queued to the line's master; a failure is kept,
    // never thrown through the device, and ends the run.
    void send(SMDSPDevice& dev, const unsigned char* p, std::size_t n)
    {
        if (!port_error.empty()) return;
        try {
            master->queue(dynamic_cast<PMBusProtocol&>(dev), p, n);
        } catch (const std::exception& e) {
            port_error = e.what();
            if (failure->empty()) *failure = port_error;
        }
    }
};

namespace {

// What the port said, without the port's name in front of it.
std::string without_port(const std::string& why, const std::string& port)
{
    const std::string prefix = port + ": ";
    return why.compare(0, prefix.size(), prefix) == 0 ? why.substr(prefix.size()) : why;
}

// "1 s", "60 s", "0.05 s".
std::string seconds_text(std::chrono::steady_clock::duration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(ms) / 1000);
    return text;
}

}  // namespace

SiteSession::SiteSession(const SiteSpec& site, const CommonOptions& opt, EventOutput& out,
                         const OpenLine& open_line)
    : opt_(opt),
      services_(out, opt.points == "all"),
      text_out_(out.is_text()),
      out_on_terminal_(out.is_terminal())
{
    services_.set_round_limit(opt.rounds);
    discover_settings_ = load_settings(opt.settings);
    const bool listens = std::any_of(site.lines.begin(), site.lines.end(),
                                     [](const LineSpec& l) { return l.role == LineRole::kListen; });
    const bool polls = std::any_of(site.lines.begin(), site.lines.end(),
                                   [](const LineSpec& l) { return l.role == LineRole::kPoll; });
    if (opt.mqtt.control && !polls)
        throw BadInput(
            "--mqtt-control: a listener cannot send requests; control needs a polled line "
            "(poll, simulate --driver)");
    if (listens)
        plugin_ = std::make_unique<Plugin>(opt.plugin.empty() ? default_plugin_path() : opt.plugin);
    for (const LineSpec& spec : site.lines) make_line(spec);
    {
        const InFolder in(opt.workdir);
        history_ = open_history(opt);
        retention_ = start_retention(opt, history_.get());
    }
    if (history_ != nullptr) {
        history_sink_ = std::make_unique<HistorySink>(*history_);
        services_.set_history(history_sink_.get());
    }
    mqtt_ = open_mqtt(opt, services_);
    if (!opt.http.empty()) {
        http_ =
            std::make_unique<HttpService>(opt.http, history_ != nullptr ? opt.db : std::string());
        services_.add_sink(http_->sink());
    }
    // The lines open last: a port held from the start is held for the run.
    // A site's line whose port cannot be opened is reopened later, and the
    // others are served meanwhile; a single line's fails the run.
    open_line_ = open_line;
    first_wait_ = std::chrono::milliseconds(opt.reopen_first_ms);
    max_wait_ = 60 * first_wait_;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < lines_.size(); ++i) first_open(i, now);
    rebuild_pumped();
    for (std::size_t i = 0; i < lines_.size(); ++i) schedule(i, now);
    // Live lines only: a capture or a line in memory is read as fast as it goes.
    // A line down at the start is a port.
    const bool live = std::all_of(lines_.begin(), lines_.end(), [](const auto& l) {
        return l->transport == nullptr || l->transport->fd() >= 0;
    });
    if (live && !lines_.empty()) {
        coalesce_ = kListenedCoalesce;
        for (const auto& l : lines_) {
            // A polled line's master times its exchanges; a listened line
            // has only its records to show, a round every second or more.
            const auto at_9600 = l->master != nullptr ? kPolledCoalesce : kListenedCoalesce;
            const int baud = l->spec.baud > 0 ? l->spec.baud : 9600;
            const std::chrono::microseconds scaled(at_9600.count() * 1000LL * 9600 / baud);
            coalesce_ = std::min<Clock::duration>({coalesce_, at_9600, scaled});
        }
    }
    notify_.ready(notify_state(), Clock::now());
}

PMBusProtocol* SiteSession::discover_unit(LineRun& l, std::uint8_t adr)
{
    UnitSpec u;
    u.adr = adr;
    u.data_id = adr;
    u.settings = discover_settings_;
    u.settings["protocol"]["adr"] = adr;
    u.settings_file = opt_.settings;
    u.workdir = opt_.workdir;
    // The address as data id, else the next one no unit of the site has.
    std::string taken;
    for (bool moved = true; moved;) {
        moved = false;
        for (const auto& line : lines_)
            for (const auto& unit : line->units)
                if (unit->dev->data_id == u.data_id) {
                    if (taken.empty())
                        taken = " is taken by " + line->spec.name + ", address " +
                                std::to_string(unit->adr);
                    ++u.data_id;
                    moved = true;
                }
    }
    tell(l.spec.name + ": a unit at address " + std::to_string(adr) + ", data id " +
         std::to_string(adr) +
         (taken.empty() ? "" : taken + ": data id " + std::to_string(u.data_id)));
    if (l.units.empty()) --lines_finding_;
    Unit& unit = add_unit(l, u);
    unit.found = true;
    return unit.proto;
}

SiteSession::~SiteSession()
{
    // The devices go first, their code may be the plug-in's, then the lines.
    for (auto& l : lines_) l->units.clear();
}

SiteSession::Unit& SiteSession::add_unit(LineRun& l, const UnitSpec& spec)
{
    auto unit = std::make_unique<Unit>();
    if (l.spec.role == LineRole::kListen) {
        unit->dev = plugin_->create();
    } else {
        // The plug-in's provider makes only listeners; the polling driver's
        // classes are built into the tool.
        unit->dev = std::make_unique<VELDRANO>();
    }
    unit->proto = dynamic_cast<PMBusProtocol*>(unit->dev.get());
    if (unit->proto == nullptr)
        throw BadInput("the plug-in's device does not speak the frame protocol");
    unit->adr = spec.adr;
    unit->spec = spec;
    SMDSPDevice& dev = *unit->dev;
    dev.data_id = spec.data_id;
    attach(dev, services_);
    standin::LineMaster* master = l.master.get();
    services_.add_device(
        dev, l.spec.name,
        master == nullptr
            ? SiteServices::Sender()
            : [&l](SMDSPDevice& d, const unsigned char* p, std::size_t n) { l.send(d, p, n); });
    services_.set_values(dev, spec.values);
    {
        const InFolder in(spec.workdir);
        check_setting_types(spec.settings, spec.settings_file);
        // Warned before InitSetting, which may refuse what is warned about.
        const SettingsCheck checked =
            check_settings(spec.settings, spec.settings_file, spec.data_id);
        for (const std::string& w : checked.warnings)
            if (warned_.insert(w).second) tell("warning: " + w, LogLevel::kWarning);
        unit->has_df = checked.has_df;
        init_device(dev, spec.settings, spec.settings_file);
    }
    // The master sends through the line, so the adapter's echo of a
    // request must not be taken for its answer.
    if (master != nullptr && !spec.settings["protocol"]["drop_echo"].isBool())
        standin::state_of(dev).drop_echo = true;
    l.line.add(*unit->proto);
    if (master != nullptr) master->poll(*unit->proto);
    l.units.push_back(std::move(unit));
    return *l.units.back();
}

bool SiteSession::done() const
{
    if (interrupted() || !failure_.empty()) return true;
    if (lines_ended_ == lines_.size()) return true;
    // A line that finds its units has none to count before the first.
    return services_.all_at_round_limit() && lines_finding_ == 0;
}

void SiteSession::schedule(std::size_t line, Clock::time_point at)
{
    LineRun& l = *lines_[line];
    if (l.master == nullptr || l.ended || l.down) return;
    l.due = at;
    timers_.push({at, line});
}

namespace {
// A live listened line holding an answer, to be handed over in time.
template <class LineRun>
bool timed_hold(const LineRun& l)
{
    return !l.master && l.line.holding() && l.transport != nullptr && l.transport->live();
}

// Listened, the answers withheld as late; polled, those that came with no
// exchange open, after the time-out.
template <class LineRun>
std::uint64_t late_answers(const LineRun& l, const standin::AddressCounts& c)
{
    return l.master != nullptr ? c.dropped : c.withheld;
}
}  // namespace

bool SiteSession::step(int wait_ms)
{
    if (done()) return false;
    // A SIGHUP's reload, between two passes.
    if (!site_file_.empty() && take_reload()) reload_file(site_file_);
    auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(wait_ms);
    if (lines_down_ > 0) {
        // The lines whose reopening is due; the others wait on.
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i]->down && lines_[i]->reopen_at <= now) reopen(i, now);
        const auto deadline = std::chrono::seconds(opt_.down_deadline_s);
        if (opt_.down_deadline_s > 0 && lines_down_ == lines_.size()) {
            if (now - all_down_since_ >= deadline) {
                std::string names;
                for (const auto& l : lines_) names += (names.empty() ? "" : ", ") + l->spec.name;
                failure_ =
                    "every line has been down for " + seconds_text(deadline) + " (" + names + ")";
                return false;
            }
            next = std::min(next, all_down_since_ + deadline);
        }
        for (const auto& l : lines_)
            if (l->down) next = std::min(next, l->reopen_at);
    }
    // The masters whose time has come; an entry whose line was scheduled
    // anew since is stale. A master due at once again (a control job ran)
    // is served again, a bounded number of times in one pass.
    for (std::size_t n = 0;
         n < 4 * lines_.size() + 16 && !timers_.empty() && timers_.top().at <= now; ++n) {
        const Timer t = timers_.top();
        timers_.pop();
        LineRun& l = *lines_[t.line];
        if (l.ended || l.down || t.at != l.due) continue;
        schedule(t.line, l.master->tick(now));
    }
    if (!timers_.empty()) next = std::min(next, timers_.top().at);
    // Listened lines: an answer held as the possible first of a late pair
    // is due to be handed over once its address was quiet for the answer
    // time-out (after the pass has read what is waiting). A capture's is
    // handed over at its next frame or its end.
    for (const auto& l : lines_)
        if (timed_hold(*l)) next = std::min(next, l->line.held_since() + l->spec.answer_timeout());
    // Bytes of live lines that come soon after a wake-up wait for each
    // other: one wake-up takes what every line has, never a byte at a time.
    if (coalesce_.count() > 0 && read_last_pass_) {
        const auto until = std::min(last_wake_ + coalesce_, next);
        if (until > now) {
            std::this_thread::sleep_until(until);
            now = Clock::now();
        }
    }
    const int wait = static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
    woke_.clear();
    const std::size_t got = pump(
        transports_, wait,
        [&](std::size_t k, const unsigned char* data, std::size_t n) {
            const std::size_t i = pumped_[k];
            LineRun& l = *lines_[i];
            if (l.master) {
                const auto at = Clock::now();
                l.master->receive(data, n, at);
                // An answer may free the line for the next request.
                schedule(i, l.master->tick(at));
            } else {
                // A port's frames carry the time they came at; a capture's
                // are not timed.
                if (l.transport->live()) l.line.set_time(Clock::now());
                // Frame by frame, so that a unit's health changes in the
                // order the line's frames tell, a capture read at once too.
                while (n > 0) {
                    const void* eoi = std::memchr(data, yd::kEoi, n);
                    const std::size_t piece =
                        eoi == nullptr ? n
                                       : static_cast<std::size_t>(
                                             static_cast<const unsigned char*>(eoi) - data) +
                                             1;
                    l.line.receive(data, piece);
                    if (eoi != nullptr) watch_health(l);
                    data += piece;
                    n -= piece;
                }
            }
        },
        &woke_);
    read_last_pass_ = got > 0;
    if (got > 0) last_wake_ = Clock::now();
    // A line that falls silent: the records taken so far are committed and shown.
    if (got == 0 && services_.held_records() > 0) services_.commit();
    // The lines that hung up, and those whose port refused a write: a
    // site's are reopened, a single line's end the run.
    std::vector<std::pair<std::size_t, std::string>> faults;
    for (const std::size_t k : woke_) {
        const std::size_t i = pumped_[k];
        LineRun& l = *lines_[i];
        if (l.ended || !l.transport->ended()) continue;
        if (opt_.reopen && l.transport->end_is_failure()) {
            faults.emplace_back(i, l.transport->end_reason());
            continue;
        }
        l.ended = true;
        ++lines_ended_;
        l.line.end_of_input();
        if (l.transport->end_is_failure() && failure_.empty())
            failure_ = l.transport->name() + ": the line hung up or the device is gone";
    }
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        LineRun& l = *lines_[i];
        if (l.fault.empty() || l.down) continue;
        if (!opt_.reopen) {
            if (failure_.empty()) failure_ = l.fault;
        } else if (std::none_of(faults.begin(), faults.end(),
                                [i](const auto& f) { return f.first == i; })) {
            faults.emplace_back(i, l.fault);
        }
    }
    for (const auto& [i, why] : faults) line_down(i, why, Clock::now());
    for (const auto& l : lines_)
        if (timed_hold(*l)) l->line.release_held_before(Clock::now() - l->spec.answer_timeout());
    for (auto& l : lines_) watch_health(*l);
    if (mqtt_) {
        // The counts of every line, summed, often enough for the link's
        // statistics period of a second or more.
        if (now >= next_link_tick_) {
            tick_mqtt(mqtt_.get(), line_stats(), services_.rounds());
            next_link_tick_ = now + std::chrono::milliseconds(250);
        }
        if (opt_.mqtt.control) serve_control();
    }
    if (http_ && now >= next_http_tick_) {
        tick_http(now);
        next_http_tick_ = now + std::chrono::milliseconds(250);
    }
    notify_.pass(notify_state(), now);
    return !done();
}

void SiteSession::watch_lateness(LineRun& l, Unit& u)
{
    const standin::AddressCounts& c = l.line.counts(u.adr);
    const bool polled = l.master != nullptr;
    const std::uint64_t late = late_answers(l, c);
    const std::uint64_t commands = commands_heard(c);
    if (late > u.late_seen) {
        u.late_seen = late;
        u.commands_at_late = commands;
        if (u.late) return;
        u.late = true;
    } else if (!u.late || commands - u.commands_at_late < HealthLimits::kOnTimeCommands) {
        return;
    } else {
        u.late = false;
    }
    UnitHealthEvent e;
    e.change = UnitHealthEvent::Change::kLate;
    e.data_id = u.dev->data_id;
    e.line = &l.spec.name;
    e.adr = u.adr;
    e.answering = !u.silent;
    e.since = boost::posix_time::microsec_clock::universal_time();
    e.late = u.late;
    if (u.late) {
        e.late_answers = late - u.late_from;
        e.lateness_ms = polled ? -1 : c.withheld_late_ms;
        e.late_reason = late_reason(e.late_answers, e.lateness_ms, polled,
                                    polled ? l.master->timing().answer_timeout.count() : 0);
    } else {
        e.late_answers = late - u.late_from;
        u.late_from = late;
    }
    tell(l.spec.name + ": address " + std::to_string(u.adr) + " (data id " +
         std::to_string(e.data_id) + "): " + unit_health_text(e));
    services_.emit(e);
}

void SiteSession::watch_health(LineRun& l)
{
    for (const auto& u : l.units) {
        const standin::AddressCounts& c = l.line.counts(u->adr);
        // Every frame of the line comes here: a unit on time costs a compare.
        if (u->late || late_answers(l, c) != u->late_seen) watch_lateness(l, *u);
        const std::uint64_t intact = intact_answers(c);
        std::uint64_t misses = 0;
        if (l.master != nullptr) {
            const standin::LineMaster::Counts& m = l.master->counts(u->adr);
            misses = m.timeouts + m.damaged + refused_answers(c);
        }
        if (intact > u->intact) {
            u->intact = intact;
            u->since = c;
            u->misses_since = misses;
            if (!u->silent) continue;
            u->silent = false;
        } else if (u->silent) {
            continue;
        } else {
            const bool silent = l.master != nullptr
                                    ? misses - u->misses_since >= HealthLimits::kPolledMisses
                                    // Listening, the good frames since are its commands and
                                    // refused answers.
                                    : c.frames - u->since.frames >= HealthLimits::kListenedCommands;
            if (!silent) continue;
            u->silent = true;
        }
        UnitHealthEvent e;
        e.data_id = u->dev->data_id;
        e.line = &l.spec.name;
        e.adr = u->adr;
        e.answering = !u->silent;
        e.since = boost::posix_time::microsec_clock::universal_time();
        if (u->silent) {
            e.reason = silence_reason(u->adr, c, u->since);
            u->silent_since = e.since;
            u->silent_reason = e.reason;
        }
        e.late = u->late;
        tell(l.spec.name + ": address " + std::to_string(u->adr) + " (data id " +
             std::to_string(e.data_id) + "): " + unit_health_text(e));
        services_.emit(e);
    }
}

void SiteSession::rebuild_pumped()
{
    transports_.clear();
    pumped_.clear();
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i]->transport != nullptr) {
            transports_.push_back(lines_[i]->transport.get());
            pumped_.push_back(i);
        }
}

void SiteSession::line_down(std::size_t i, const std::string& why, Clock::time_point now)
{
    LineRun& l = *lines_[i];
    const std::string reason = without_port(why, l.spec.port);
    bool changed = reason != l.down_reason;
    if (!l.down) {
        changed = true;
        l.down = true;
        l.down_at = now;
        l.down_utc = boost::posix_time::second_clock::universal_time();
        l.retries = 0;
        ++l.outages;
        l.wait = first_wait_;
        if (++lines_down_ == lines_.size()) all_down_since_ = now;
        l.close();
        rebuild_pumped();
    }
    l.down_reason = reason;
    l.reopen_at = now + l.wait;
    if (!changed) return;
    tell(l.spec.name + " (" + l.spec.port + "): down: " + reason + "; reopening in " +
         seconds_text(l.wait));
    emit_state(l);
}

void SiteSession::reopen(std::size_t i, Clock::time_point now)
{
    LineRun& l = *lines_[i];
    ++l.retries;
    std::string why;
    if (!l.open(open_line_, why)) {
        l.wait = std::min(2 * l.wait, max_wait_);
        line_down(i, why, now);
        return;
    }
    l.down = false;
    l.down_reason.clear();
    l.down_total += now - l.down_at;
    --lines_down_;
    rebuild_pumped();
    // A polled line's master goes on with its cycle: the exchange the
    // fault broke off times out, the next request follows.
    schedule(i, now);
    tell(l.spec.name + " (" + l.spec.port + "): up again after " + seconds_text(now - l.down_at) +
         " down, " + std::to_string(l.retries) + (l.retries == 1 ? " reopening" : " reopenings"));
    emit_state(l);
}

void SiteSession::emit_state(const LineRun& l)
{
    LineStateEvent e;
    e.line = &l.spec.name;
    e.port = l.spec.port;
    e.up = !l.down;
    e.since = l.down ? l.down_utc : boost::posix_time::second_clock::universal_time();
    e.retries = l.retries;
    e.reason = l.down_reason;
    services_.emit(e);
}

void SiteSession::carry_out(VELDRANO& dev, const ControlRequest& r,
                            std::function<void(const ControlEvent&, const ControlEvent&)> done)
{
    standin::LineMaster* master = master_of(dev);
    const auto control = [&dev](int code, const std::string& input) {
        std::int32_t value = 0;
        int written = 0;
        ControlEvent e;
        e.result = dev.DeviceIoControl(code, input.data(), static_cast<int>(input.size()), &value,
                                       sizeof value, written);
        e.code = code;
        e.has_out = written >= 4;
        e.out = e.has_out ? value : 0;
        e.data_id = dev.data_id;
        return e;
    };
    auto c = std::make_shared<Control>();
    c->dev = &dev;
    c->done = std::move(done);
    controls_.push_back(c);
    // The request, and once its exchange is over, the read-back with the
    // unit's answer. A unit a reload removes meanwhile is not touched: its
    // control was ended then (stop_unit).
    between_exchanges(dev, [this, &dev, master, r, control, c] {
        if (c->over) return;
        c->answered = master != nullptr ? master->answered(dev) : 0;
        c->request = control(r.code, r.input);
        services_.emit(c->request);
    });
    between_exchanges(dev, [this, &dev, master, r, control, c] {
        if (c->over) return;
        ControlEvent e = control(r.result_code, {});
        e.read_back = true;
        if (master != nullptr && master->answered(dev) > c->answered) {
            e.answered = true;
            e.rtn = master->last_rtn(dev);
        }
        services_.emit(e);
        end_control(*c, e);
    });
}

void SiteSession::end_control(Control& c, const ControlEvent& read_back)
{
    const auto it = std::find_if(controls_.begin(), controls_.end(),
                                 [&c](const auto& p) { return p.get() == &c; });
    const std::shared_ptr<Control> kept = *it;  // its jobs may hold it no more
    controls_.erase(it);
    c.over = true;
    const auto done = std::move(c.done);
    if (done) done(c.request, read_back);
}

void SiteSession::serve_control()
{
    // Taken per pass, so that a flood never holds the line up: what is
    // left waits in the link, which answers busy past its own bound.
    constexpr std::size_t kPerPass = 8;
    // Requests waiting in a line master for one unit.
    constexpr std::size_t kPerUnit = 1;
    // Ids of requests carried out, per data id: one seen again within
    // these is a request delivered again.
    constexpr std::size_t kIdsKept = 256;
    constexpr auto kIdsFor = std::chrono::minutes(10);
    // Refusals said on standard error per second; the rest are counted.
    constexpr int kSaidPerSecond = 32;
    const auto now = Clock::now();
    const auto say = [&](const std::string& line) {
        if (now - said_since_ >= std::chrono::seconds(1)) {
            if (unsaid_ > 0)
                tell("mqtt: " + std::to_string(unsaid_) +
                         " more control requests refused, not shown (counted in "
                         "<prefix>/status/stats)",
                     LogLevel::kWarning);
            said_since_ = now;
            said_ = 0;
            unsaid_ = 0;
        }
        if (said_ < kSaidPerSecond) {
            ++said_;
            tell("mqtt: " + line, LogLevel::kWarning);
        } else {
            ++unsaid_;
        }
    };
    for (const MqttLink::ControlIn& in : mqtt_->take_control(kPerPass)) {
        ControlResult result;
        result.data_id = in.data_id;
        std::string& reason = result.reason;
        try {
            reason = "too_long";
            if (in.too_long) throw BadInput("more than 512 bytes");
            reason = "not_json";
            ControlMessage m;
            try {
                m = parse_control_message(in.payload);
            } catch (const BadInput& e) {
                if (std::string(e.what()).rfind("not JSON", 0) != 0) reason = "bad_request";
                throw;
            }
            result.request = m.request;
            result.id = m.id;
            // A retained request would be carried out at every start and
            // every reconnect.
            reason = "retained";
            if (in.retained)
                throw BadInput(
                    "retained: a request is never taken from a retained message "
                    "(publish it with retain off)");
            reason = "no_unit";
            PMBusProtocol* proto = nullptr;
            for (PMBusProtocol* d : devices())
                if (std::to_string(d->data_id) == in.data_id) proto = d;
            if (proto == nullptr) throw BadInput("no unit with data id " + in.data_id);
            auto* dev = dynamic_cast<VELDRANO*>(proto);
            if (master_of(*proto) == nullptr || dev == nullptr)
                throw BadInput("data id " + in.data_id +
                               " is on a listened line: a listener cannot send requests");
            reason = "duplicate";
            auto& ids = ids_seen_[in.data_id];
            while (!ids.empty() && (ids.size() > kIdsKept || now - ids.front().second > kIdsFor))
                ids.pop_front();
            const std::string id = m.id.asString();
            if (std::any_of(ids.begin(), ids.end(), [&](const auto& x) { return x.first == id; }))
                throw BadInput("duplicate: id " + id +
                               " was carried out within the last 10 minutes (a request "
                               "delivered again, or an id used twice)");
            reason = "busy";
            std::size_t& pending = pending_of_[in.data_id];
            if (pending >= kPerUnit)
                throw BadInput("busy: " + std::to_string(kPerUnit) +
                               (kPerUnit == 1 ? " request waits" : " requests wait") +
                               " for data id " + in.data_id);
            reason.clear();
            ids.emplace_back(id, now);
            ++pending;
            const ControlRequest request = request_of(m, dev->b_mode_);
            const char* what = request.what;
            carry_out(*dev, request,
                      [this, what, result](const ControlEvent& req, const ControlEvent& rb) {
                          --pending_of_[result.data_id];
                          ControlResult res = result;
                          res.carried_out = true;
                          res.request_event = req;
                          res.read_back = rb;
                          if (req.result != 0) {
                              res.error = "the driver did not take the request (result " +
                                          std::to_string(req.result) + ")";
                              res.reason = "driver_refused";
                          } else if (!rb.answered) {
                              res.error = "no answer from the unit";
                              res.reason = "no_answer";
                          } else if (rb.rtn != 0) {
                              res.error = "the unit refused the request: RTN " +
                                          std::to_string(rb.rtn) + " (" + rtn_meaning(rb.rtn) + ")";
                              res.reason = "unit_refused";
                          }
                          if (!res.error.empty())
                              tell("mqtt: data id " + res.data_id + ": " + what + ": " + res.error,
                                   LogLevel::kError);
                          if (mqtt_) mqtt_->control_result(res);
                      });
        } catch (const BadInput& e) {
            result.error = e.what();
            if (result.request.isNull() && !in.too_long) result.request = in.payload;
            say("control request for data id " + in.data_id + " refused: " + e.what());
            mqtt_->control_result(result);
        }
    }
}

void SiteSession::tick_http(Clock::time_point now)
{
    // What report_line has of the units that the page shows, taken from the
    // units themselves: no scan of the line's 256 addresses, no notes.
    HttpTick& t = http_tick_;
    t.lines.resize(lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const LineRun& l = *lines_[i];
        HttpTick::Line& r = t.lines[i];
        r.name = l.spec.name;
        r.port = l.spec.port;
        r.stats = l.line.stats();
        r.units.resize(l.units.size());
        for (std::size_t k = 0; k < l.units.size(); ++k) {
            const Unit& u = *l.units[k];
            HttpTick::Unit& h = r.units[k];
            h.data_id = u.proto->data_id;
            h.adr = u.adr;
            h.rounds = services_.rounds_of(*u.proto);
            h.timeouts = l.master != nullptr ? l.master->counts(u.adr).timeouts : 0;
            h.bad_frames = l.line.counts(u.adr).bad_frames;
            if (h.rounds == 0)
                h.reason =
                    no_round_reason(l.line, l.spec.name,
                                    unit_view(l.spec, l.master.get(), u.adr, u.has_df, h.timeouts));
            else
                h.reason.clear();
        }
        const auto by_adr = [](const HttpTick::Unit& a, const HttpTick::Unit& b) {
            return a.adr < b.adr;
        };
        if (!std::is_sorted(r.units.begin(), r.units.end(), by_adr))
            std::sort(r.units.begin(), r.units.end(), by_adr);
    }
    if (mqtt_) {
        t.has_link = true;
        t.link = mqtt_->counts();
    }
    if (history_ != nullptr) {
        // The size asks SQLite: every few seconds is enough for a gauge.
        if (now >= next_http_history_) {
            try {
                http_history_bytes_ = history_->bytes();
            } catch (const HistoryError&) {
            }
            next_http_history_ = now + std::chrono::seconds(5);
        }
        t.has_history = true;
        t.history_bytes = http_history_bytes_;
    }
    http_->sink().tick(t, now);
}

void SiteSession::run(const char* what, const std::function<void()>& also)
{
    // A progress line on the terminal the events go to would run into them.
    const bool progress = show_progress() && !out_on_terminal_;
    std::uint64_t shown = 0;
    auto last = Clock::now();
    while (step(also ? 0 : 200)) {
        if (also) also();
        if (progress && services_.rounds() != shown &&
            Clock::now() - last > std::chrono::milliseconds(100)) {
            shown = services_.rounds();
            last = Clock::now();
            std::cerr << "\r" << what << ": " << shown << " records" << std::flush;
        }
    }
    if (progress && shown > 0)
        std::cerr << "\r" << what << ": " << services_.rounds() << " records" << std::endl;
}

void SiteSession::between_exchanges(PMBusProtocol& dev, std::function<void()> fn)
{
    for (std::size_t i = 0; i < lines_.size(); ++i)
        for (const auto& u : lines_[i]->units)
            if (u->proto == &dev && lines_[i]->master != nullptr) {
                lines_[i]->master->between_exchanges(std::move(fn));
                schedule(i, Clock::now());
                return;
            }
    fn();
}

std::vector<PMBusProtocol*> SiteSession::devices() const
{
    std::vector<PMBusProtocol*> out;
    for (const auto& l : lines_)
        for (const auto& u : l->units) out.push_back(u->proto);
    return out;
}

standin::LineMaster* SiteSession::master_of(const PMBusProtocol& dev) const
{
    for (const auto& l : lines_)
        for (const auto& u : l->units)
            if (u->proto == &dev) return l->master.get();
    return nullptr;
}

standin::Line& SiteSession::first_line()
{
    return lines_.front()->line;
}

yd::LineStats SiteSession::line_stats() const
{
    yd::LineStats total;
    for (const auto& l : lines_) add_stats(total, l->line.stats());
    return total;
}

int SiteSession::finish()
{
    notify_.stopping();
    std::vector<LineReport> lines;
    for (const auto& l : lines_) {
        std::vector<UnitOnLine> units;
        for (const auto& u : l->units)
            units.push_back({u->proto, u->has_df, services_.rounds_of(*u->proto), u->silent,
                             u->silent_since, u->silent_reason});
        lines.push_back(report_line(l->spec, l->line, l->master.get(), units, explain_));
        LineReport& r = lines.back();
        r.outages = l->outages;
        const auto down = l->down_total + (l->down ? Clock::now() - l->down_at : Clock::duration{});
        r.down_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(down).count());
    }
    SummaryEvent summary = summarize(std::move(lines), services_.rounds(), explain_);
    // On a terminal the report holds the reasons and notes; the text
    // output shows it in its place.
    if (!show_progress())
        for (const std::string& t : findings(summary)) tell(t, LogLevel::kWarning);
    else if (!text_out_)
        std::cerr << text_report(summary);
    finish_mqtt(mqtt_.get(), services_, summary);
    // After the link's last acknowledgements: the last pruning pass keeps
    // what they publish.
    if (history_ != nullptr) {
        services_.commit();  // the rows held, counted
        summary.has_history = true;
        summary.history = history_counts(*history_, retention_.get());
        summary.history.not_stored = history_sink_->not_stored();
    }
    services_.emit(summary);
    if (!failure_.empty()) {
        tell(failure_, LogLevel::kError);
        return kExitFailure;
    }
    return history_sink_ != nullptr && history_sink_->failed() ? kExitFailure : kExitOk;
}

ServiceNotify::State SiteSession::notify_state() const
{
    return {lines_.size() - lines_ended_ - lines_down_, lines_.size(), services_.rounds()};
}

namespace {

bool same_line(const LineSpec& a, const LineSpec& b)
{
    return a.name == b.name && a.port == b.port && a.baud == b.baud && a.role == b.role &&
           a.discover == b.discover && a.pause_ms == b.pause_ms &&
           a.answer_timeout_ms == b.answer_timeout_ms && a.period_ms == b.period_ms;
}

bool same_unit(const UnitSpec& a, const UnitSpec& b)
{
    const auto same_names = [](const ValueNames& x, const ValueNames& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](const ValueName& m, const ValueName& n) {
                              return m.index == n.index && m.name == n.name && m.unit == n.unit &&
                                     m.scale == n.scale;
                          });
    };
    return a.adr == b.adr && a.data_id == b.data_id && a.settings == b.settings &&
           a.settings_file == b.settings_file && a.workdir == b.workdir &&
           same_names(a.values, b.values);
}

std::string unit_name(const LineSpec& line, const UnitSpec& u)
{
    return line.name + " address " + std::to_string(u.adr) + " (data id " +
           std::to_string(u.data_id) + ")";
}

std::string joined(const std::vector<std::string>& what)
{
    std::string out;
    for (const std::string& w : what) out += (out.empty() ? "" : ", ") + w;
    return out;
}

}  // namespace

void SiteSession::stop_unit(LineRun& l, std::size_t k)
{
    Unit& u = *l.units[k];
    // Its control requests under way end unanswered; their jobs, still in
    // the master, then leave the device alone.
    for (std::size_t n = controls_.size(); n-- > 0;)
        if (controls_[n]->dev == u.proto) {
            ControlEvent e;
            e.read_back = true;
            e.data_id = u.proto->data_id;
            end_control(*controls_[n], e);
        }
    if (l.master != nullptr) l.master->forget(*u.proto);
    l.line.remove(*u.proto);
    services_.remove_device(*u.dev);
    // Deleted as the host deletes the plug-in's devices: through the
    // virtual destructor, no call into it under way.
    u.dev.reset();
    l.units.erase(l.units.begin() + static_cast<std::ptrdiff_t>(k));
}

void SiteSession::stop_line(std::size_t i)
{
    LineRun& l = *lines_[i];
    if (l.down) --lines_down_;
    while (!l.units.empty()) stop_unit(l, l.units.size() - 1);
    // The devices are gone, then the master, the frame layer and the port.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
}

SiteSession::LineRun& SiteSession::make_line(const LineSpec& spec)
{
    if (spec.role == LineRole::kListen && plugin_ == nullptr)
        plugin_ =
            std::make_unique<Plugin>(opt_.plugin.empty() ? default_plugin_path() : opt_.plugin);
    auto run = std::make_unique<LineRun>();
    run->spec = spec;
    run->failure = &failure_;
    LineRun& l = *run;
    lines_.push_back(std::move(run));
    try {
        if (spec.role == LineRole::kPoll) {
            standin::LineMaster::Timing t = standin::LineMaster::Timing::for_baud(spec.baud);
            if (spec.pause_ms >= 0)
                t.pause = t.quiet_gap = std::chrono::milliseconds(spec.pause_ms);
            t.answer_timeout = spec.answer_timeout();
            t.cycle_period = std::chrono::milliseconds(spec.period_ms);
            l.master = std::make_unique<standin::LineMaster>(
                l.line, [&l](const unsigned char* p, std::size_t n) { l.write(p, n); }, t);
        }
        for (const UnitSpec& u : spec.units) add_unit(l, u);
        if (spec.discover && l.units.empty()) ++lines_finding_;
        if (spec.discover)
            l.line.set_discover(
                [this, &l](std::uint8_t adr) -> PMBusProtocol* { return discover_unit(l, adr); });
    } catch (...) {
        stop_line(lines_.size() - 1);
        throw;
    }
    return l;
}

void SiteSession::first_open(std::size_t i, Clock::time_point now)
{
    LineRun& l = *lines_[i];
    l.due = now;
    if (!opt_.reopen) {
        l.transport = open_line_(l.spec);
        return;
    }
    std::string why;
    if (l.open(open_line_, why))
        emit_state(l);
    else
        line_down(i, why, now);
}

void SiteSession::start_line(const LineSpec& spec)
{
    make_line(spec);
    try {
        first_open(lines_.size() - 1, Clock::now());
    } catch (...) {
        stop_line(lines_.size() - 1);
        throw;
    }
}

void SiteSession::recount_lines()
{
    rebuild_pumped();
    lines_ended_ = 0;
    lines_finding_ = 0;
    timers_ = {};
    if (every_line_down()) all_down_since_ = Clock::now();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        LineRun& l = *lines_[i];
        if (l.ended) ++lines_ended_;
        if (l.spec.discover && l.units.empty()) ++lines_finding_;
        schedule(i, l.due);
    }
}

std::string SiteSession::reload(const SiteSpec& site)
{
    services_.commit();  // what is held is shown before anything goes
    std::vector<std::string> added, removed, changed, failed;
    const auto wanted = [&site](const std::string& port) -> const LineSpec* {
        for (const LineSpec& l : site.lines)
            if (l.port == port) return &l;
        return nullptr;
    };
    std::set<std::string> restart;  // ports of lines that start again
    for (std::size_t i = lines_.size(); i-- > 0;) {
        const LineSpec& had = lines_[i]->spec;
        const LineSpec* want = wanted(had.port);
        if (want == nullptr) {
            removed.push_back("line " + had.name);
        } else if (!same_line(had, *want)) {
            changed.push_back("line " + want->name);
            restart.insert(had.port);
        } else {
            continue;
        }
        stop_line(i);
    }
    // The lines kept: their units by address.
    for (auto& run : lines_) {
        LineRun& l = *run;
        const LineSpec& want = *wanted(l.spec.port);
        const auto listed = [&want](std::uint8_t adr) -> const UnitSpec* {
            for (const UnitSpec& u : want.units)
                if (u.adr == adr) return &u;
            return nullptr;
        };
        std::set<std::uint8_t> keep;
        for (std::size_t k = l.units.size(); k-- > 0;) {
            const Unit& u = *l.units[k];
            const UnitSpec* w = listed(u.adr);
            if (w == nullptr && u.found) continue;  // found on the line: stays with it
            if (w != nullptr && !u.found && same_unit(u.spec, *w)) {
                keep.insert(u.adr);
                continue;
            }
            if (w == nullptr)
                removed.push_back(unit_name(l.spec, u.spec));
            else if (!u.found)
                changed.push_back(unit_name(l.spec, *w));
            stop_unit(l, k);
        }
        for (const UnitSpec& w : want.units) {
            if (keep.count(w.adr) != 0) continue;
            const std::string name = unit_name(want, w);
            if (std::find(changed.begin(), changed.end(), name) == changed.end())
                added.push_back(name);
            try {
                add_unit(l, w);
            } catch (const std::exception& e) {
                failed.push_back(name + ": " + e.what());
            }
        }
        l.spec.units = want.units;
    }
    for (const LineSpec& want : site.lines) {
        const bool running = std::any_of(lines_.begin(), lines_.end(),
                                         [&](const auto& l) { return l->spec.port == want.port; });
        if (running) continue;
        if (restart.count(want.port) == 0) added.push_back("line " + want.name);
        try {
            start_line(want);
        } catch (const std::exception& e) {
            failed.push_back("line " + want.name + ": " + e.what());
        }
    }
    recount_lines();
    std::string said;
    const auto part = [&said](const char* what, const std::vector<std::string>& items) {
        if (items.empty()) return;
        said += (said.empty() ? "" : "; ") + std::string(what) + " " + joined(items);
    };
    part("added", added);
    part("removed", removed);
    part("changed", changed);
    part("not started", failed);
    return said.empty() ? "nothing changed" : said;
}

bool SiteSession::reload_file(const std::string& site_file)
{
    SiteSpec site;
    try {
        site = SiteSpec::load(site_file);
    } catch (const BadInput& e) {
        tell(std::string("reload refused, the site stays as it was: ") + e.what(),
             LogLevel::kError);
        return false;
    }
    const std::string said = reload(site);
    tell("reload: " + site_file + ": " + said,
         said.find("not started") == std::string::npos ? LogLevel::kInfo : LogLevel::kError);
    return true;
}

}  // namespace tool

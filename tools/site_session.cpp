// SPDX-License-Identifier: MIT
#include "tools/site_session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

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

namespace tool {

struct SiteSession::Unit {
    std::unique_ptr<SMDSPDevice> dev;
    PMBusProtocol* proto = nullptr;
    std::uint8_t adr = 0;
    bool has_df = false;  // as the device reads its settings
};

struct SiteSession::LineRun {
    LineSpec spec;
    std::unique_ptr<Transport> transport;
    standin::Line line;
    std::unique_ptr<standin::LineMaster> master;
    std::vector<std::unique_ptr<Unit>> units;
    bool ended = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Changes to a unit's folder for the time of its InitSetting, which
// searches ./ini/ there.
struct InFolder {
    explicit InFolder(const std::string& dir)
    {
        if (dir.empty()) return;
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd != nullptr) back = cwd;
        std::free(cwd);
        enter_workdir(dir);
        moved = true;
    }
    ~InFolder()
    {
        if (moved && ::chdir(back.c_str()) != 0) std::perror("veldrano-host: chdir");
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
    std::string back;
    bool moved = false;
};

}  // namespace

SiteSession::SiteSession(const SiteSpec& site, const CommonOptions& opt, EventOutput& out,
                         const OpenLine& open_line)
    : opt_(opt), services_(out, opt.points == "all"), text_out_(out.is_text())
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
    for (const LineSpec& spec : site.lines) {
        auto run = std::make_unique<LineRun>();
        run->spec = spec;
        LineRun& l = *run;
        lines_.push_back(std::move(run));
        if (spec.role == LineRole::kPoll) {
            standin::LineMaster::Timing t = standin::LineMaster::Timing::for_baud(spec.baud);
            if (spec.pause_ms >= 0)
                t.pause = t.quiet_gap = std::chrono::milliseconds(spec.pause_ms);
            t.answer_timeout = std::chrono::milliseconds(spec.answer_timeout_ms);
            t.cycle_period = std::chrono::milliseconds(spec.period_ms);
            l.master = std::make_unique<standin::LineMaster>(
                l.line,
                [&l](const unsigned char* p, std::size_t n) { l.transport->write_all(p, n); }, t);
        }
        for (const UnitSpec& u : spec.units) add_unit(l, u);
        if (spec.discover) {
            l.line.set_discover([this, &l](std::uint8_t adr) -> PMBusProtocol* {
                UnitSpec u;
                u.adr = adr;
                u.data_id = adr;
                u.settings = discover_settings_;
                u.settings["protocol"]["adr"] = adr;
                u.settings_file = opt_.settings;
                u.workdir = opt_.workdir;
                std::cerr << "veldrano-host: " << l.spec.name << ": a unit at address " << int(adr)
                          << ", data id " << int(adr) << std::endl;
                return add_unit(l, u).proto;
            });
        }
    }
    {
        const InFolder in(opt.workdir);
        history_ = open_history(opt);
    }
    services_.set_history(history_.get());
    mqtt_ = open_mqtt(opt, services_);
    // The lines open last: a port held from the start is held for the run.
    for (auto& l : lines_) {
        l->transport = open_line(l->spec);
        transports_.push_back(l->transport.get());
    }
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
    SMDSPDevice& dev = *unit->dev;
    dev.data_id = spec.data_id;
    attach(dev, services_);
    standin::LineMaster* master = l.master.get();
    services_.add_device(
        dev, l.spec.name,
        master == nullptr ? SiteServices::Sender()
                          : [master](SMDSPDevice& d, const unsigned char* p, std::size_t n) {
                                master->queue(dynamic_cast<PMBusProtocol&>(d), p, n);
                            });
    services_.set_values(dev, spec.values);
    {
        const InFolder in(spec.workdir);
        check_setting_types(spec.settings, spec.settings_file);
        // Warned before InitSetting, which may refuse what is warned about.
        for (const std::string& w :
             check_settings(spec.settings, spec.settings_file, spec.data_id).warnings)
            if (warned_.insert(w).second) tell("warning: " + w);
        init_device(dev, spec.settings, spec.settings_file);
    }
    if (const Json::Value* app = settings::member(spec.settings, "appSetting"))
        if (const Json::Value* df = settings::member(*app, "has_df"))
            unit->has_df = settings::to_int(*df) != 0;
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
    bool all_ended = true;
    bool all_rounds = opt_.rounds >= 0;
    for (const auto& l : lines_) {
        all_ended = all_ended && l->ended;
        if (l->units.empty() && l->spec.discover) all_rounds = false;
        for (const auto& u : l->units)
            if (services_.rounds_of(*u->dev) < static_cast<std::uint64_t>(opt_.rounds))
                all_rounds = false;
    }
    return all_ended || all_rounds;
}

bool SiteSession::step(int wait_ms)
{
    if (done()) return false;
    auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(wait_ms);
    for (auto& l : lines_)
        if (l->master && !l->ended) next = std::min(next, l->master->tick(now));
    const int wait = static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
    const std::size_t got =
        pump(transports_, wait, [&](std::size_t i, const unsigned char* data, std::size_t n) {
            LineRun& l = *lines_[i];
            if (l.master)
                l.master->receive(data, n, Clock::now());
            else
                l.line.receive(data, n);
        });
    // A line that falls silent: the records taken so far are committed and shown.
    if (got == 0 && services_.held_records() > 0) services_.commit();
    for (auto& l : lines_) {
        if (l->ended || !l->transport->ended()) continue;
        l->ended = true;
        l->line.end_of_input();
        if (l->transport->end_is_failure() && failure_.empty())
            failure_ = l->transport->name() + ": the line hung up or the device is gone";
    }
    if (mqtt_) {
        tick_mqtt(mqtt_.get(), line_stats(), services_.rounds());
        if (opt_.mqtt.control) serve_control();
    }
    if (!services_.port_error().empty() && failure_.empty()) failure_ = services_.port_error();
    return !done();
}

void SiteSession::serve_control()
{
    // Requests waiting in the line masters at once, over all units.
    constexpr std::size_t kMostPending = 16;
    std::uint64_t dropped = 0;
    for (const MqttLink::ControlIn& in : mqtt_->take_control(dropped)) {
        Json::Value result(Json::objectValue);
        try {
            if (in.too_long) throw BadInput("more than 512 bytes");
            const ControlMessage m = parse_control_message(in.payload);
            result["request"] = m.request;
            if (!m.id.isNull()) result["id"] = m.id;
            PMBusProtocol* proto = nullptr;
            for (PMBusProtocol* d : devices())
                if (std::to_string(d->data_id) == in.data_id) proto = d;
            if (proto == nullptr) throw BadInput("no unit with data id " + in.data_id);
            auto* dev = dynamic_cast<VELDRANO*>(proto);
            if (master_of(*proto) == nullptr || dev == nullptr)
                throw BadInput("data id " + in.data_id +
                               " is on a listened line: a listener cannot send requests");
            if (control_pending_ >= kMostPending)
                throw BadInput("busy: " + std::to_string(kMostPending) + " requests waiting");
            ++control_pending_;
            const std::string data_id = in.data_id;
            const ControlRequest request = request_of(m, dev->b_mode_);
            const char* what = request.what;
            carry_out(*this, *dev, request,
                      [this, data_id, what, result](const Json::Value& req, const Json::Value& rb) {
                          --control_pending_;
                          Json::Value res = result;
                          res["code"] = req["code"];
                          res["result"] = req["result"];
                          res["read_back"] = rb["out"];
                          res["rtn"] = rb["rtn"];
                          if (!rb["rtn"].isNull()) res["rtn_text"] = rb["rtn_text"];
                          std::string error;
                          if (req["result"].asInt() != 0)
                              error = "the driver did not take the request (result " +
                                      std::to_string(req["result"].asInt()) + ")";
                          else if (rb["rtn"].isNull())
                              error = "no answer from the unit";
                          else if (rb["rtn"].asInt() != 0)
                              error = "the unit refused the request: RTN " +
                                      std::to_string(rb["rtn"].asInt()) + " (" +
                                      rb["rtn_text"].asString() + ")";
                          res["ok"] = error.empty();
                          if (!error.empty()) {
                              res["error"] = error;
                              std::cerr << "veldrano-host: mqtt: data id " << data_id << ": "
                                        << what << ": " << error << std::endl;
                          }
                          if (mqtt_) mqtt_->control_result(data_id, res);
                      });
        } catch (const BadInput& e) {
            result["ok"] = false;
            result["error"] = e.what();
            if (!result.isMember("request")) result["request"] = in.payload;
            std::cerr << "veldrano-host: mqtt: control request for data id " << in.data_id
                      << " refused: " << e.what() << std::endl;
            mqtt_->control_result(in.data_id, result);
        }
    }
    if (dropped > 0)
        std::cerr << "veldrano-host: mqtt: " << dropped
                  << " control requests dropped: too many were waiting" << std::endl;
}

void SiteSession::run(const char* what, const std::function<void()>& also)
{
    const bool progress = show_progress();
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
    if (standin::LineMaster* m = master_of(dev))
        m->between_exchanges(std::move(fn));
    else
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
    for (const auto& l : lines_) {
        const yd::LineStats st = l->line.stats();
        total.frames += st.frames;
        total.bad_frames += st.bad_frames;
        total.other_adr_frames += st.other_adr_frames;
        total.skipped_bytes += st.skipped_bytes;
        total.damaged.not_hex += st.damaged.not_hex;
        total.damaged.bad_lchksum += st.damaged.bad_lchksum;
        total.damaged.bad_length += st.damaged.bad_length;
        total.damaged.bad_chksum += st.damaged.bad_chksum;
        total.damaged.no_eoi += st.damaged.no_eoi;
        total.damaged.overrun += st.damaged.overrun;
    }
    return total;
}

int SiteSession::finish()
{
    const yd::LineStats total = line_stats();
    Json::Value lines(Json::arrayValue);
    std::string first_reason;
    std::vector<std::string> told;  // for standard error
    for (const auto& l : lines_) {
        const yd::LineStats st = l->line.stats();
        Json::Value lv(Json::objectValue);
        lv["line"] = l->spec.name;
        lv["frames"] = Json::UInt64(st.frames);
        lv["bad_frames"] = Json::UInt64(st.bad_frames);
        lv["skipped_bytes"] = Json::UInt64(st.skipped_bytes);
        lv["damaged"] = damage_json(st.damaged);
        Json::Value adrs(Json::arrayValue);
        for (int a = 0; a < 256; ++a) {
            const auto adr = static_cast<std::uint8_t>(a);
            const standin::AddressCounts& c = l->line.counts(adr);
            const PMBusProtocol* dev = l->line.device_at(adr);
            if (c.frames == 0 && c.bad_frames == 0 && dev == nullptr) continue;
            Json::Value av(Json::objectValue);
            av["adr"] = a;
            add_heard(av, c);
            if (dev != nullptr) {
                av["data_id"] = dev->data_id;
                const std::uint64_t rounds = services_.rounds_of(*dev);
                av["rounds"] = Json::UInt64(rounds);
                UnitView u;
                u.adr = adr;
                u.polled = l->master != nullptr;
                u.timeouts = u.polled ? l->master->counts(adr).timeouts : 0;
                for (const auto& unit : l->units)
                    if (unit->proto == dev) u.has_df = unit->has_df;
                // The listener's round opens on 0x43, the driver's cycle on 0x42.
                av["rounds_opened"] = c.command_count(u.polled ? 0x42 : 0x43);
                const std::string where = l->spec.name + ", address " + std::to_string(a) + ": ";
                if (rounds == 0 && explain_) {
                    const std::string reason = no_round_reason(l->line, l->spec.name, u);
                    av["reason"] = reason;
                    if (first_reason.empty()) first_reason = reason;
                    told.push_back(where + "no complete round: " + reason);
                }
                const std::string note = layout_note(l->line, u);
                if (!note.empty()) {
                    av["note"] = note;
                    told.push_back(where + note);
                }
            }
            av["frames"] = Json::UInt64(c.frames);
            av["bad_frames"] = Json::UInt64(c.bad_frames);
            if (dev == nullptr) av["no_device"] = Json::UInt64(c.no_device);
            if (l->master) {
                av["timeouts"] = Json::UInt64(l->master->counts(adr).timeouts);
                av["late_or_stray_dropped"] = Json::UInt64(c.dropped);
            } else {
                av["answers_without_command"] = Json::UInt64(c.stray_answers);
            }
            adrs.append(av);
        }
        lv["addresses"] = adrs;
        lines.append(lv);
    }
    Json::Value summary = summary_event(total, services_.rounds());
    summary["lines"] = lines;
    if (services_.rounds() == 0 && explain_) {
        if (first_reason.empty() && total.frames == 0 && total.bad_frames == 0)
            first_reason = "no frames were heard: check the port, the wiring and the baud rate";
        if (!first_reason.empty()) summary["reason"] = first_reason;
        if (told.empty() && !first_reason.empty())
            told.push_back("no complete round: " + first_reason);
    }
    // On a terminal the report holds the reasons and notes; the text
    // output shows it in its place.
    if (!show_progress())
        for (const std::string& t : told) tell(t);
    else if (!text_out_)
        std::cerr << text_report(summary);
    finish_mqtt(mqtt_.get(), services_, summary);
    services_.emit(summary);
    if (!failure_.empty()) {
        std::cerr << "veldrano-host: " << failure_ << std::endl;
        return kExitFailure;
    }
    return services_.history_failed() ? kExitFailure : kExitOk;
}

}  // namespace tool

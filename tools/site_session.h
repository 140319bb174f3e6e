// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "host/standin/history_retention.h"
#include "host/standin/history_store.h"
#include "host/standin/line.h"
#include "host/standin/line_master.h"
#include "tools/device_control.h"
#include "tools/outputs/history_sink.h"
#include "tools/outputs/http_sink.h"
#include "tools/outputs/mqtt_link.h"
#include "tools/plugin_loader.h"
#include "tools/service_notify.h"
#include "tools/session.h"
#include "tools/site.h"
#include "tools/site_services.h"
#include "tools/transports/transport.h"

namespace tool {

class EventOutput;

/** A site served as a host serves it: every line with its transport, its
 *  frame layer and its devices, the polled ones under a line master, all
 *  in one poll(2) loop on one thread, so each device stays on that thread.
 *  One output, one history and one set of services for all of them. */
class SiteSession {
public:
    using Clock = std::chrono::steady_clock;
    /** Opens the line of a spec; the session owns what it returns. */
    using OpenLine = std::function<std::unique_ptr<Transport>(const LineSpec&)>;

    /** Loads the plug-in (for listening lines), makes and sets up every
     *  device and opens every line. Throws BadInput for any input the run
     *  cannot start with. opt gives the plug-in, the history, the alarm
     *  points, the rounds per unit and the settings of discovered units. */
    SiteSession(const SiteSpec& site, const CommonOptions& opt, EventOutput& out,
                const OpenLine& open_line);
    ~SiteSession();
    SiteSession(const SiteSession&) = delete;
    SiteSession& operator=(const SiteSession&) = delete;

    /** One pass of the loop: what is due on the polled lines, then up to
     *  wait_ms for input. False once there is nothing more to do: every
     *  unit has its rounds, every input ended, or the run was interrupted. */
    bool step(int wait_ms);
    /** Runs step() until it is done, showing progress on a terminal; with
     *  also, calls it between the steps, which then do not wait. */
    void run(const char* what, const std::function<void()>& also = {});
    /** Runs fn on the thread of dev's line between exchanges (a polled
     *  line), or at once (a listened one). */
    void between_exchanges(PMBusProtocol& dev, std::function<void()> fn);
    /** Carries out r on dev on the thread of its line, between exchanges:
     *  the request, then, once its exchange is over, the read-back (code +
     *  1) with the RTN of the unit's answer. Both are handed to the sinks as
     *  control events; done gets them on the line's thread. */
    void carry_out(
        VELDRANO& dev, const ControlRequest& r,
        std::function<void(const ControlEvent& request, const ControlEvent& read_back)> done);

    /** Whether the summary says why a unit completed no round (the
     *  default); off for a run that was not meant to take any. */
    void set_explain(bool explain) { explain_ = explain; }
    /** Writes the summary, with what was heard per address and, for a
     *  unit without a complete round, the likely reason, also on standard
     *  error (and on a terminal a short text report); the exit status of
     *  the run. */
    int finish();

    /** Serves site from now on, between two passes of the loop: lines and
     *  units it adds start, those it drops stop (their devices destroyed),
     *  a line or unit whose entry changed starts again, and the others go
     *  on as they are, the same devices with their rounds and alarm points.
     *  Lines are told apart by their port, units by line and address; a
     *  unit the line found stays while the line does. Returns the one line
     *  that says what changed ("nothing changed" when nothing did). */
    std::string reload(const SiteSpec& site);
    /** Reads site_file again and reload()s it, saying so on standard
     *  error; a file the run cannot take is refused there, naming the file
     *  and the key, and the site stays as it was. False when refused. */
    bool reload_file(const std::string& site_file);
    /** The site file a SIGHUP reloads (take_reload()), between passes. */
    void set_site_file(const std::string& site_file) { site_file_ = site_file; }

    SiteServices& services() { return services_; }
    /** The devices, line by line, in the order of the site spec. */
    std::vector<PMBusProtocol*> devices() const;
    standin::LineMaster* master_of(const PMBusProtocol& dev) const;
    /** The first line's frame layer, for a run of one line. */
    standin::Line& first_line();
    /** Whether every line is down, to be reopened. */
    bool every_line_down() const { return !lines_.empty() && lines_down_ == lines_.size(); }
    /** The counts of every line of the site, summed. */
    yd::LineStats line_stats() const;

private:
    struct Unit;
    struct LineRun;
    /** A control request carried out: its request event, the unit's
     *  exchanges before it, and what is told when it is over. */
    struct Control {
        PMBusProtocol* dev = nullptr;
        std::uint64_t answered = 0;
        ControlEvent request;
        std::function<void(const ControlEvent& request, const ControlEvent& read_back)> done;
        bool over = false;
    };
    /** The control is over: off the list, then its done told. */
    void end_control(Control& c, const ControlEvent& read_back);
    Unit& add_unit(LineRun& line, const UnitSpec& spec);
    /** A unit found on a listened line, at adr. */
    PMBusProtocol* discover_unit(LineRun& line, std::uint8_t adr);
    /** For reload(): a line of the site, started; a unit or line stopped
     *  (the devices taken off their line, forgotten and destroyed); the
     *  counts and timers taken again from the lines as they are now. */
    void start_line(const LineSpec& spec);
    /** A line of the site with its master, devices and discovery, not yet
     *  open; the constructor's and start_line's. */
    LineRun& make_line(const LineSpec& spec);
    /** Opens a line made: a site's that cannot be opened is down, to be
     *  reopened; a single line's throws. */
    void first_open(std::size_t line, Clock::time_point now);
    void stop_unit(LineRun& line, std::size_t unit);
    void stop_line(std::size_t line);
    void recount_lines();
    /** The counts sd_notify's STATUS= shows. */
    ServiceNotify::State notify_state() const;
    bool done() const;
    /** The line's master is next due at; a polled line only. */
    void schedule(std::size_t line, Clock::time_point at);
    /** Takes the link's control messages and queues them to their units. */
    void serve_control();
    /** Tells of each unit of the line that fell silent or answers again
     *  (HealthLimits), once per change. */
    void watch_health(LineRun& line);
    /** Tells of a unit whose answers begin to come late, and once they
     *  come on time again (HealthLimits::kOnTimeCommands). */
    void watch_lateness(LineRun& line, Unit& unit);
    /** Hands the lines' counts to the web server's sink. */
    void tick_http(Clock::time_point now);
    /** The descriptors pump() waits on: those of the lines that are up. */
    void rebuild_pumped();
    /** The line's port failed (why: what it said): closed, to be reopened
     *  after the line's wait; said and shown once per change. */
    void line_down(std::size_t line, const std::string& why, Clock::time_point now);
    /** Tries to open a line that is down again. */
    void reopen(std::size_t line, Clock::time_point now);
    /** The line's state as it stands, to the sinks. */
    void emit_state(const LineRun& line);

    CommonOptions opt_;
    Json::Value discover_settings_;
    std::unique_ptr<Plugin> plugin_;
    SiteServices services_;
    std::unique_ptr<HistoryStore> history_;
    std::unique_ptr<HistoryPruneThread> retention_;
    std::unique_ptr<HistorySink> history_sink_;
    std::unique_ptr<MqttLink> mqtt_;
    std::unique_ptr<HttpService> http_;
    HttpTick http_tick_;  // kept between ticks: its room is reused
    Clock::time_point next_http_tick_;
    Clock::time_point next_http_history_;
    std::uint64_t http_history_bytes_ = 0;
    std::vector<std::unique_ptr<LineRun>> lines_;
    std::vector<std::shared_ptr<Control>> controls_;  // under way, oldest first
    OpenLine open_line_;                  // for the lines reopened and those a reload adds
    std::vector<Transport*> transports_;  // of the lines that are up
    std::vector<std::size_t> pumped_;     // the line of each of them
    std::vector<std::size_t> woke_;       // the last pass read these of transports_
    // Lines down, to be reopened: the first wait and its bound, and since
    // when every line is down.
    std::size_t lines_down_ = 0;
    Clock::duration first_wait_{std::chrono::seconds(1)};
    Clock::duration max_wait_{std::chrono::seconds(60)};
    Clock::time_point all_down_since_;
    // When the polled lines' masters are next due, the soonest first.
    struct Timer {
        Clock::time_point at;
        std::size_t line;
        bool operator>(const Timer& o) const { return at > o.at; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    Clock::time_point next_link_tick_;
    // Live lines: after a wake-up that read bytes, the next waits this long
    // at most, at 9600 baud, scaled to the fastest line. With a polled line
    // 20 ms, well below the 50 ms a frame may pause and the pause between
    // exchanges; with listened lines only 100 ms, a tenth of a round's
    // shortest cycle.
    static constexpr std::chrono::milliseconds kPolledCoalesce{20};
    static constexpr std::chrono::milliseconds kListenedCoalesce{100};
    Clock::duration coalesce_{0};
    bool read_last_pass_ = false;
    Clock::time_point last_wake_;
    std::string failure_;
    std::size_t lines_ended_ = 0;
    std::size_t lines_finding_ = 0;  // lines that find their units and have none yet
    // Control requests: those waiting per data id, the ids carried out
    // lately per data id, and the refusals said on standard error.
    std::map<std::string, std::size_t> pending_of_;
    std::map<std::string, std::deque<std::pair<std::string, Clock::time_point>>> ids_seen_;
    Clock::time_point said_since_;
    int said_ = 0;
    std::uint64_t unsaid_ = 0;
    bool explain_ = true;
    bool text_out_ = false;         // the events go out as text, the summary with them
    bool out_on_terminal_ = false;  // the events show the run: no progress line
    std::set<std::string> warned_;  // settings warnings shown, once each
    std::string site_file_;         // what a SIGHUP reloads; empty: none
    ServiceNotify notify_;
};

}  // namespace tool

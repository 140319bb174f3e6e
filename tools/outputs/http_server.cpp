// SPDX-License-Identifier: MIT
// The web server of --http on cpp-httplib: a fixed pool of threads, each
// request read under size and time bounds, only the paths below served,
// GET and HEAD only. The line thread never waits for it: every answer is
// made from the sink's last snapshot.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Debian's cpp-httplib is a shared library: its bounds of a request line
// and of the headers (8192 bytes each) are the ones it was built with.
#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "host/standin/history_store.h"
#include "tools/errors.h"
#include "tools/outputs/history_select.h"
#include "tools/outputs/http_sink.h"
#include "tools/outputs/web_assets.h"
#include "tools/record_view.h"
#include "tools/session.h"
#include "tools/value_names.h"

namespace tool {

namespace {

// Threads of the pool; of them at most kMaxStreams hold a live stream, so
// that the others always answer the rest.
constexpr std::size_t kThreads = 24;
constexpr int kMaxStreams = 16;
constexpr int kMaxHistoryReads = 2;
// A chart shows at most this many records of the range asked for.
constexpr std::size_t kMaxChartRows = 4000;

const char* type_of(const std::string& name)
{
    auto ends = [&](const char* x) {
        const std::size_t n = std::strlen(x);
        return name.size() >= n && name.compare(name.size() - n, n, x) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

const WebAsset* asset(const char* name)
{
    for (std::size_t k = 0; k < kWebAssetCount; ++k)
        if (std::strcmp(kWebAssets[k].name, name) == 0) return &kWebAssets[k];
    return nullptr;
}

// A counted slot, given back when it goes.
struct Slot {
    explicit Slot(std::atomic<int>& n, int max) : n_(n), ok_(++n_ <= max) {}
    ~Slot() { --n_; }
    std::atomic<int>& n_;
    bool ok_;
};

void json_error(httplib::Response& res, int status, const std::string& what)
{
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    w.StartObject();
    w.Key("error");
    w.String(what.data(), static_cast<rapidjson::SizeType>(what.size()));
    w.EndObject();
    res.status = status;
    res.set_content(b.GetString(), b.GetSize(), "application/json");
}

}  // namespace

struct HttpService::Server {
    httplib::Server svr;
    std::thread thread;
    std::atomic<int> streams{0};
    std::atomic<int> history_reads{0};
    std::atomic<bool> stopping{false};
};

HttpService::HttpService(const std::string& listen, const std::string& db)
    : server_(std::make_unique<Server>())
{
    const auto where = parse_http_listen(listen);
    httplib::Server& svr = server_->svr;
    Server* self = server_.get();
    HttpSink* sink = &sink_;
    svr.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    svr.set_payload_max_length(1024);
    svr.set_read_timeout(2, 0);
    svr.set_write_timeout(2, 0);
    svr.set_keep_alive_timeout(1);
    svr.set_keep_alive_max_count(100);
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("only GET and HEAD\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header(
            "Content-Security-Policy",
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
        res.set_header("Cache-Control", "no-store");
    });

    const auto serve_asset = [](const char* name) {
        return [name](const httplib::Request&, httplib::Response& res) {
            const WebAsset* a = asset(name);
            if (a == nullptr) {
                res.status = 404;
                return;
            }
            res.set_content(reinterpret_cast<const char*>(a->data), a->size, type_of(name));
        };
    };
    svr.Get("/", serve_asset("index.html"));
    svr.Get(R"(/app\.js)", serve_asset("app.js"));
    svr.Get(R"(/style\.css)", serve_asset("style.css"));
    svr.Get("/history", serve_asset("history.html"));
    svr.Get(R"(/history\.js)", serve_asset("history.js"));
    // The charting library from its Debian package, two fixed files.
    for (const char* name : {"dygraph.min.js", "dygraph.min.css"}) {
        const std::string file = std::string(VELDRANO_DYGRAPHS_DIR "/") + name;
        std::string pattern = std::string("/lib/") + name;
        std::string escaped;
        for (char c : pattern) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
        svr.Get(escaped, [file, name](const httplib::Request&, httplib::Response& res) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                res.status = 404;
                return;
            }
            std::ostringstream all;
            all << in.rdbuf();
            res.set_content(all.str(), type_of(name));
        });
    }
    svr.Get("/metrics", [sink](const httplib::Request&, httplib::Response& res) {
        res.set_content(render_metrics(*sink->snapshot(), std::chrono::system_clock::now()),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
    svr.Get(R"(/api/state)", [sink](const httplib::Request&, httplib::Response& res) {
        res.set_content(render_state(*sink->snapshot(), std::chrono::system_clock::now()),
                        "application/json");
    });
    svr.Get("/events", [sink, self](const httplib::Request&, httplib::Response& res) {
        auto slot = std::make_shared<Slot>(self->streams, kMaxStreams);
        if (!slot->ok_) {
            res.status = 503;
            res.set_header("Retry-After", "5");
            res.set_content("too many live streams\n", "text/plain");
            return;
        }
        auto version = std::make_shared<std::uint64_t>(0);
        // Each event is the state as it stands: a client that falls behind
        // misses the states between, nothing is queued for it. One that
        // takes nothing for the write time-out is dropped.
        res.set_chunked_content_provider(
            "text/event-stream",
            [sink, self, version, slot](std::size_t, httplib::DataSink& out) {
                if (self->stopping) return false;
                const auto s = sink->wait_newer(*version, std::chrono::seconds(2));
                if (self->stopping) return false;
                // A new state is rendered once for every stream; the same one
                // again (nothing changed for 2 s) afresh, for its ages.
                const bool same = s->version == *version;
                *version = s->version;
                std::string msg = "data: ";
                msg += same ? render_state(*s, std::chrono::system_clock::now()) : s->state_text();
                msg += "\n\n";
                return out.write(msg.data(), msg.size());
            },
            [slot](bool) {});
    });
    svr.Get(
        R"(/api/history)", [sink, self, db](const httplib::Request& req, httplib::Response& res) {
            if (db.empty()) return json_error(res, 404, "no history (--no-db)");
            Slot slot(self->history_reads, kMaxHistoryReads);
            if (!slot.ok_) return json_error(res, 503, "busy");
            HistorySelection sel;
            try {
                const std::string id = req.get_param_value("data_id");
                std::size_t used = 0;
                sel.data_id = std::stoi(id, &used);
                if (used != id.size()) throw std::invalid_argument(id);
            } catch (const std::exception&) {
                return json_error(res, 400, "data_id: not a number");
            }
            try {
                if (req.has_param("from") && !req.get_param_value("from").empty())
                    sel.from = local_time_seconds(req.get_param_value("from"), "from");
                if (req.has_param("to") && !req.get_param_value("to").empty())
                    sel.to = local_time_seconds(req.get_param_value("to"), "to");
            } catch (const BadInput& e) {
                return json_error(res, 400, e.what());
            }
            std::vector<HistoryRow> rows;
            try {
                HistoryStore store(db, HistoryStore::Access::read);
                rows = store.rows();
            } catch (const std::exception& e) {
                return json_error(res, 500, e.what());
            }
            rows.erase(std::remove_if(rows.begin(), rows.end(),
                                      [&](const HistoryRow& r) {
                                          return !sel.matches(r) ||
                                                 !RecordView::is_record(r.record.size()) ||
                                                 !record_seconds(r.record);
                                      }),
                       rows.end());
            // The newest rows when the range holds more than a chart shows.
            if (rows.size() > kMaxChartRows) rows.erase(rows.begin(), rows.end() - kMaxChartRows);
            ValueNames names;
            const auto snap = sink->snapshot();  // held while its units are read
            for (const auto& u : snap->units)
                if (u->data_id == *sel.data_id) names = u->names;
            std::vector<unsigned> alarm_bytes;  // those ever non-zero
            for (const HistoryRow& r : rows) {
                const RecordBytes a = RecordView(r.record.data()).alarms();
                for (unsigned k = 0; k < a.size; ++k)
                    if (a[k] != 0 &&
                        std::find(alarm_bytes.begin(), alarm_bytes.end(), k) == alarm_bytes.end())
                        alarm_bytes.push_back(k);
            }
            std::sort(alarm_bytes.begin(), alarm_bytes.end());
            rapidjson::StringBuffer b;
            rapidjson::Writer<rapidjson::StringBuffer> w(b);
            w.StartObject();
            w.Key("data_id");
            w.Int(*sel.data_id);
            w.Key("labels");
            w.StartArray();
            std::vector<std::pair<unsigned, double>> shown;
            if (names.empty())
                for (unsigned k = 0; k < RecordView::kAnalog; ++k) {
                    const std::string l = default_value_name(k);
                    w.String(l.c_str());
                    shown.emplace_back(k, 1.0);
                }
            for (const ValueName& n : names) {
                if (n.index >= RecordView::kAnalog) continue;
                const std::string l = n.unit.empty() ? n.name : n.name + " (" + n.unit + ")";
                w.String(l.data(), static_cast<rapidjson::SizeType>(l.size()));
                shown.emplace_back(n.index, n.scale);
            }
            w.EndArray();
            w.Key("rows");
            w.StartArray();
            for (const HistoryRow& r : rows) {
                const RecordView v(r.record.data());
                w.StartArray();
                w.Int64(*record_seconds(r.record));
                for (const auto& s : shown) w.Double(v.analog(s.first) * s.second);
                w.EndArray();
            }
            w.EndArray();
            w.Key("alarm_labels");
            w.StartArray();
            for (unsigned k : alarm_bytes) w.String(("alarm byte " + std::to_string(k)).c_str());
            w.EndArray();
            w.Key("alarms");  // per row, 1 while the alarm byte is non-zero
            w.StartArray();
            for (const HistoryRow& r : rows) {
                const RecordBytes a = RecordView(r.record.data()).alarms();
                w.StartArray();
                w.Int64(*record_seconds(r.record));
                for (unsigned k : alarm_bytes) w.Int(a[k] != 0 ? 1 : 0);
                w.EndArray();
            }
            w.EndArray();
            w.EndObject();
            res.set_content(b.GetString(), b.GetSize(), "application/json");
        });

    if (where.second == 0) {
        port_ = svr.bind_to_any_port(where.first);
    } else {
        port_ = svr.bind_to_port(where.first, where.second) ? where.second : -1;
    }
    if (port_ <= 0)
        throw BadInput("--http: cannot listen on " + listen +
                       " (address in use, or not one of this machine's)");
    const std::string shown_host =
        where.first.find(':') != std::string::npos ? "[" + where.first + "]" : where.first;
    tell("http: serving on http://" + shown_host + ":" + std::to_string(port_) + "/");
    server_->thread = std::thread([self] { self->svr.listen_after_bind(); });
}

HttpService::~HttpService()
{
    server_->stopping = true;
    sink_.wake_all();
    server_->svr.stop();
    if (server_->thread.joinable()) server_->thread.join();
}

}  // namespace tool

// SPDX-License-Identifier: MIT
// The web server of --http on cpp-httplib: a fixed pool of threads, each
// request read under size and time bounds, only the paths below served,
// GET and HEAD only. The line thread never waits for it: every answer is
// made from the sink's last snapshot.
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

// Debian's cpp-httplib is a shared library: its bounds of a request line
// and of the headers (8192 bytes each) are the ones it was built with.
#include <httplib.h>

#include "tools/errors.h"
#include "tools/outputs/history_select.h"
#include "tools/outputs/http_sink.h"
#include "tools/outputs/web_assets.h"
#include "tools/session.h"

namespace tool {

namespace {

// Threads of the pool; of them at most kMaxStreams hold a live stream, so
// that the others always answer the rest.
constexpr std::size_t kThreads = 24;
constexpr int kMaxStreams = 16;
constexpr int kMaxHistoryReads = 2;

// Picks the content type by the name's ending. It has to be right for scripts and styles, because
// the nosniff header set below stops browsers from guessing.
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

// Returns a pointer into the built-in table, or null when no entry has exactly this name.
const WebAsset* asset(const char* name)
{
    for (std::size_t k = 0; k < kWebAssetCount; ++k)
        if (std::strcmp(kWebAssets[k].name, name) == 0) return &kWebAssets[k];
    return nullptr;
}

// A counted slot, given back when it goes.
struct Slot {
    // The count goes up even when the slot is refused, and the destructor takes it down either
    // way, so the two stay balanced. With max 2, a third holder sees 3, gets ok_ false, and the
    // count falls back to 2 when it goes. n_ must stay declared before ok_, whose initializer uses
    // it. A copied Slot would give back a place it never took.
    explicit Slot(std::atomic<int>& n, int max) : n_(n), ok_(++n_ <= max) {}
    ~Slot() { --n_; }
    std::atomic<int>& n_;
    bool ok_;
};

/** GET of a page or its script: the file of that name built into the tool. */
void serve_asset(const char* name, httplib::Response& res)
{
    const WebAsset* a = asset(name);
    if (a == nullptr) {
        res.status = 404;
        return;
    }
    res.set_content(reinterpret_cast<const char*>(a->data), a->size, type_of(name));
}

/** GET /lib/NAME: the charting library's file from its Debian package. */
void serve_library(const char* name, httplib::Response& res)
{
    std::ifstream in(std::string(VELDRANO_DYGRAPHS_DIR "/") + name, std::ios::binary);
    if (!in) {
        res.status = 404;
        return;
    }
    std::ostringstream all;
    all << in.rdbuf();
    res.set_content(all.str(), type_of(name));
}

/** A path served from a file: the file's name and how it is served. */
struct FileRoute {
    const char* path;
    const char* name;
    void (*serve)(const char* name, httplib::Response& res);
};

const FileRoute kFileRoutes[] = {
    {"/", "index.html", serve_asset},
    {R"(/app\.js)", "app.js", serve_asset},
    {R"(/style\.css)", "style.css", serve_asset},
    {"/history", "history.html", serve_asset},
    {R"(/history\.js)", "history.js", serve_asset},
    // The charting library from its Debian package, two fixed files.
    {R"(/lib/dygraph\.min\.js)", "dygraph.min.js", serve_library},
    {R"(/lib/dygraph\.min\.css)", "dygraph.min.css", serve_library},
};

/** Before routing: any method but GET and HEAD is refused, its body unread. */
httplib::Server::HandlerResponse refuse_method(const httplib::Request& req, httplib::Response& res)
{
    if (req.method == "GET" || req.method == "HEAD")
        return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("only GET and HEAD\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
}

/** An error answered without a body: the status as text. */
void error_body(const httplib::Request&, httplib::Response& res)
{
    if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
}

/** After routing: the headers every answer carries. */
void common_headers(const httplib::Request&, httplib::Response& res)
{
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
    res.set_header("Cache-Control", "no-store");
}

}  // namespace

struct HttpService::Server {
    using Handler = void (Server::*)(const httplib::Request&, httplib::Response&);

    Server(HttpSink& s, const std::string& d) : sink(s), db(d) {}

    /** The pool, the bounds of a request and a connection, and what is done
     *  before and after routing. */
    void bound();
    /** Every path and its handler; each is GET, and HEAD the same without
     *  the body. */
    void route();
    /** Binds to where (port 0: any free one); the port, -1 or 0 for none. */
    int bind(const std::pair<std::string, int>& where);

    /** GET /metrics: the state in the Prometheus text exposition. */
    void metrics(const httplib::Request&, httplib::Response& res);
    /** GET /api/state: the state as JSON. */
    void state(const httplib::Request&, httplib::Response& res);
    /** GET /events: the state as a stream of server-sent events. */
    void events(const httplib::Request&, httplib::Response& res);
    /** GET /api/history?data_id=&from=&to=: a unit's chart as JSON. */
    void history(const httplib::Request& req, httplib::Response& res);
    /** The history route's answer, read under its bound of readers. */
    HistoryAnswer history_answer(const httplib::Request& req);

    HttpSink& sink;
    const std::string db;
    httplib::Server svr;
    std::thread thread;
    std::atomic<int> streams{0};
    std::atomic<int> history_reads{0};
    std::atomic<bool> stopping{false};
};

void HttpService::Server::bound()
{
    svr.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    svr.set_payload_max_length(1024);
    svr.set_read_timeout(2, 0);
    svr.set_write_timeout(2, 0);
    svr.set_keep_alive_timeout(1);
    svr.set_keep_alive_max_count(100);
    svr.set_pre_routing_handler(refuse_method);
    svr.set_error_handler(error_body);
    svr.set_post_routing_handler(common_headers);
}

void HttpService::Server::route()
{
    for (const FileRoute& f : kFileRoutes)
        svr.Get(f.path,
                [f](const httplib::Request&, httplib::Response& res) { f.serve(f.name, res); });
    const struct {
        const char* path;
        Handler handler;
    } routes[] = {
        {"/metrics", &Server::metrics},
        {R"(/api/state)", &Server::state},
        {"/events", &Server::events},
        {R"(/api/history)", &Server::history},
    };
    for (const auto& r : routes)
        svr.Get(r.path, [this, h = r.handler](const httplib::Request& req, httplib::Response& res) {
            (this->*h)(req, res);
        });
}

int HttpService::Server::bind(const std::pair<std::string, int>& where)
{
    if (where.second == 0) return svr.bind_to_any_port(where.first);
    return svr.bind_to_port(where.first, where.second) ? where.second : -1;
}

void HttpService::Server::metrics(const httplib::Request&, httplib::Response& res)
{
    res.set_content(render_metrics(*sink.snapshot(), std::chrono::system_clock::now()),
                    "text/plain; version=0.0.4; charset=utf-8");
}

void HttpService::Server::state(const httplib::Request&, httplib::Response& res)
{
    res.set_content(render_state(*sink.snapshot(), std::chrono::system_clock::now()),
                    "application/json");
}

void HttpService::Server::events(const httplib::Request&, httplib::Response& res)
{
    auto slot = std::make_shared<Slot>(streams, kMaxStreams);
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
        [this, version, slot](std::size_t, httplib::DataSink& out) {
            if (stopping) return false;
            const auto s = sink.wait_newer(*version, std::chrono::seconds(2));
            if (stopping) return false;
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
}

void HttpService::Server::history(const httplib::Request& req, httplib::Response& res)
{
    const HistoryAnswer a = history_answer(req);
    // A 200 is the server's to set: 206 for a range asked for.
    if (a.status != 200) res.status = a.status;
    res.set_content(a.body, "application/json");
}

HistoryAnswer HttpService::Server::history_answer(const httplib::Request& req)
{
    if (db.empty()) return history_error(404, "no history (--no-db)");
    Slot slot(history_reads, kMaxHistoryReads);
    if (!slot.ok_) return history_error(503, "busy");
    const HistoryRequest request{req.get_param_value("data_id"), req.get_param_value("from"),
                                 req.get_param_value("to")};
    return answer_history(db, request, [this](std::int32_t data_id) {
        ValueNames names;
        const auto snap = sink.snapshot();  // held while its units are read
        for (const auto& u : snap->units)
            if (u->data_id == data_id) names = u->names;
        return names;
    });
}

HttpService::HttpService(const std::string& listen, const std::string& db)
    : server_(std::make_unique<Server>(sink_, db))
{
    const auto where = parse_http_listen(listen);
    Server* self = server_.get();
    self->bound();
    self->route();
    port_ = self->bind(where);
    if (port_ <= 0)
        throw BadInput("--http: cannot listen on " + listen +
                       " (address in use, or not one of this machine's)");
    const std::string shown_host =
        where.first.find(':') != std::string::npos ? "[" + where.first + "]" : where.first;
    tell("http: serving on http://" + shown_host + ":" + std::to_string(port_) + "/");
    server_->thread = std::thread([self] { self->svr.listen_after_bind(); });
}

// Ends the live streams, then the server, then waits for its thread, so that no handler is still
// using the sink or the counters when they are destroyed.
HttpService::~HttpService()
{
    // Must come before wake_all(): a stream woken while the flag is still false would send its
    // event and could wait another 2 s, holding up the join.
    server_->stopping = true;
    sink_.wake_all();
    server_->svr.stop();
    if (server_->thread.joinable()) server_->thread.join();
}

}  // namespace tool

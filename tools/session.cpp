// SPDX-License-Identifier: MIT
#include "tools/session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/settings_file.h"
#include "host/standin/history_retention.h"
#include "host/standin/history_store.h"
#include "host/standin/serial_port.h"
#include "tools/errors.h"
#include "tools/events.h"
#include "tools/json_file.h"
#include "tools/settings_check.h"

namespace tool {

namespace {

// Holds the set-up steps that device subcommands share: loading and checking settings JSON,
// changing folder, running device code with its exceptions turned into BadInput, opening the
// history with its pruning thread, and choosing the line speed. Relative names depend on the
// process's current folder, which enter_workdir and InFolder change, so the same name can resolve
// differently before and after them. Settings and history errors during set-up leave as BadInput,
// while a failed return to the old folder or a failed count is only logged.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The settings file the device will have read: the first that exists of
// the names it searches, for naming it in a message.
std::string settings_file_of(const SMDSPDevice& dev)
{
    // Searches afresh from the current folder, so it has to run while the device's working folder
    // is still the current one.
    const std::string path =
        settings::first_settings_file(static_cast<std::uint32_t>(dev.data_id), dev.DeviceType());
    return path.empty() ? "ini/" : path;
}

}  // namespace

std::string absolute_path(const std::string& path)
{
    // These come back unchanged, so a path that has already been made absolute can be passed
    // again.
    if (path.empty() || path == "-" || path[0] == '/') return path;
    char cwd[4096];
    // On failure the relative path is returned, since the result may only be wanted for a message.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

Json::Value load_settings(const std::string& path)
{
    if (path.empty()) return Json::Value(Json::objectValue);
    Json::Value settings = read_json_file(path, "settings");
    validate_settings(settings, path);
    return settings;
}

void apply_adr(Json::Value& settings, const std::string& adr)
{
    if (adr.empty()) return;
    Json::Value& protocol = settings["protocol"];
    // operator[] has just created a null member if there was none. Anything but an object is
    // replaced, while an existing object keeps its other keys, such as ver.
    if (!protocol.isObject()) protocol = Json::Value(Json::objectValue);
    protocol["adr"] = adr;
}

void enter_workdir(const std::string& dir)
{
    if (dir.empty()) return;
    if (::chdir(dir.c_str()) != 0)
        throw BadInput(dir + ": cannot use as working folder: " + std::strerror(errno));
}

InFolder::InFolder(const std::string& dir)
{
    if (dir.empty()) return;
    // With a null buffer getcwd allocates one of the right size, which has to be freed here.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd != nullptr) back_ = cwd;
    std::free(cwd);
    enter_workdir(dir);
    // Set only after the move has succeeded: if enter_workdir throws, the folder is unchanged and
    // no destructor runs.
    moved_ = true;
}

InFolder::~InFolder()
{
    // A destructor must not throw, so a failure is logged instead.
    if (moved_ && ::chdir(back_.c_str()) != 0)
        log_line(LogLevel::kError, std::string("chdir: ") + std::strerror(errno));
}

namespace {
// A file the device named relative to the working folder, as the user finds it.
std::string from_workdir(std::string path)
{
    // In /srv, "./ini/a.ini" becomes "/srv/ini/a.ini".
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    return absolute_path(path);
}
}  // namespace

void read_as_device(const std::function<void()>& read, const std::string& settings_file,
                    const std::function<std::string()>& ini_file)
{
    const std::string json = settings_file.empty() ? "the settings" : settings_file;
    // The handlers go from specific to general: the first three types also derive from
    // std::exception, so the last one would swallow them if it came earlier.
    try {
        read();
    } catch (const boost::property_tree::ini_parser_error& e) {
        // ini_file() may search the disk, so it is called only if the error carries no name.
        std::string where = from_workdir(e.filename().empty() ? ini_file() : e.filename());
        if (e.line() > 0) where += ", line " + std::to_string(e.line());
        throw BadInput(where + ": " + e.message());
    } catch (const boost::property_tree::ptree_bad_path& e) {
        // The exception stores its path type-erased, so it must be asked for as the tree's own
        // path type. A failed lookup of AI reads "no [AI] section".
        const auto section = e.path<boost::property_tree::ptree::path_type>().dump();
        throw BadInput(from_workdir(ini_file()) + ": no [" + section + "] section");
    } catch (const Json::Exception& e) {
        throw BadInput(json + ": a value the device cannot read: " + e.what());
    } catch (const std::exception& e) {
        throw BadInput(json + ": refused by the device: " + e.what());
    }
}

void init_device(SMDSPDevice& dev, const Json::Value& settings, const std::string& settings_file)
{
    read_as_device([&] { dev.InitSetting(settings); }, settings_file,
                   [&] { return settings_file_of(dev); });
}

std::unique_ptr<HistoryStore> open_history(const CommonOptions& opt)
{
    if (opt.no_db) return nullptr;
    try {
        auto store = std::make_unique<HistoryStore>(opt.db);
        // The WAL a fraction of the bound, so that it stays within it
        // between the pruner's passes.
        if (opt.keep_mb > 0) store->limit_wal(std::uint64_t(opt.keep_mb) * kMiB / 8);
        return store;
    } catch (const HistoryError& e) {
        throw BadInput(e.what());
    }
}

std::unique_ptr<HistoryPruneThread> start_retention(const CommonOptions& opt, HistoryStore* history)
{
    HistoryRetention r;
    r.keep_days = opt.keep_days;
    r.keep_bytes = std::uint64_t(opt.keep_mb) * kMiB;
    if (history == nullptr || !r.any()) return nullptr;
    try {
        return std::make_unique<HistoryPruneThread>(
            history->path(), r, std::chrono::seconds(60),
            [](const std::string& what) { tell("history: " + what, LogLevel::kError); });
    } catch (const HistoryError& e) {
        throw BadInput(e.what());
    }
}

HistoryCounts history_counts(HistoryStore& history, HistoryPruneThread* retention)
{
    HistoryCounts c;
    // A last pass, so that the counts hold whatever the thread has done.
    if (retention != nullptr) c.pruned = retention->prune_now().pruned;
    // Pruning has been done by now, so these figures describe what is left. If one throws, the
    // pruned count is still returned.
    try {
        c.rows = history.count() + history.staged();
        c.bytes = history.bytes();
    } catch (const HistoryError& e) {
        tell(std::string("history: ") + e.what(), LogLevel::kError);
    }
    return c;
}

int baud_of(const Json::Value& settings, int given, int fallback)
{
    // A shared null that outlives the call, so the references below can bind to it when a level is
    // missing or is no object.
    const Json::Value& none = Json::Value::nullSingleton();
    const Json::Value& protocol = settings.isObject() ? settings["protocol"] : none;
    const Json::Value& baud = protocol.isObject() ? protocol["baud_rate"] : none;
    int from_settings = fallback;
    try {
        // Parsed even if given will win: with 9600 here and 19200 given the result is 19200, but a
        // bad value still throws.
        if (!baud.isNull()) from_settings = parse_baud(baud, "protocol.baud_rate");
    } catch (const std::invalid_argument& e) {
        throw BadInput(e.what());
    }
    return given != 0 ? given : from_settings;
}

void tell(const std::string& line, LogLevel level)
{
    log_line(level, line);
}

bool show_progress()
{
    return ::isatty(2) == 1;
}

}  // namespace tool

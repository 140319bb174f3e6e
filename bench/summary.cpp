// SPDX-License-Identifier: MIT
// Prints the figures of a benchmark run (its JSON output): every benchmark's
// median, then the figures the targets are about.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <json/json.h>

namespace {

// NaN stands for "not measured" in the time and in the counters, so a missing figure stays
// distinct from a true 0 until num() or sci() prints it as "-".
struct Figure {
    double cpu_ns = NAN;
    std::map<std::string, double> counters;
    // Looks the key up with find() because operator[] does not work on a const map; an absent key
    // gives NaN, not 0.
    double get(const std::string& k) const
    {
        const auto it = counters.find(k);
        return it == counters.end() ? NAN : it->second;
    }
};

// Scales by the unit recorded with the entry: 2.5 with "us" gives 2500. Any other unit string,
// "ns" included, leaves the number unchanged.
double to_ns(double t, const std::string& unit)
{
    if (unit == "us") return t * 1e3;
    if (unit == "ms") return t * 1e6;
    if (unit == "s") return t * 1e9;
    return t;
}

// The library writes a benchmark's counters as members beside its own fields, so a counter can
// only be told by not being in this list. A numeric field missing from it would turn up in the
// "other" column as if it were a counter.
const char* kFixed[] = {"name",
                        "run_name",
                        "run_type",
                        "aggregate_name",
                        "aggregate_unit",
                        "family_index",
                        "per_family_instance_index",
                        "repetitions",
                        "repetition_index",
                        "threads",
                        "iterations",
                        "real_time",
                        "cpu_time",
                        "time_unit",
                        "label",
                        "error_occurred",
                        "error_message"};

bool is_fixed(const std::string& k)
{
    for (const char* f : kFixed)
        if (k == f) return true;
    return false;
}

// Arithmetic on NaN stays NaN, so callers can divide or scale a missing figure first and still get
// "-" here. With the default precision 1234.56 becomes "1234.6".
std::string num(double v, int prec = 1)
{
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", prec, v);
    return buf;
}

// For ratios far below 1, which num() would round to 0.0: 0.00000042 prints as 4.20e-07.
std::string sci(double v)
{
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2e", v);
    return buf;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " RESULTS.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    Json::Value root;
    Json::CharReaderBuilder rb;
    // The coefficient of variation of a counter that is always 0 is NaN.
    rb["allowSpecialFloats"] = true;
    std::string errs;
    // A file that could not be opened also ends here, since an empty stream is no valid JSON
    // document.
    if (!Json::parseFromStream(rb, in, &root, &errs)) {
        std::cerr << argv[1] << ": " << errs << "\n";
        return 1;
    }
    std::map<std::string, Figure> figs;
    std::map<std::string, int> order;
    for (const Json::Value& b : root["benchmarks"]) {
        const std::string type = b["run_type"].asString();
        const bool median = type == "aggregate" && b["aggregate_name"].asString() == "median";
        // Drops the other aggregates, such as mean and standard deviation; single iterations stay
        // as the fallback for runs without repetitions.
        if (!median && type != "iteration") continue;
        // run_name is the same for the iterations and their aggregates, while name carries a
        // suffix such as "_median", so this key lets the two meet.
        const std::string name = b["run_name"].asString();
        // A median wins over single iterations of the same benchmark.
        if (!median && figs.count(name) != 0) continue;
        Figure f;
        f.cpu_ns = to_ns(b["cpu_time"].asDouble(), b["time_unit"].asString());
        for (const std::string& k : b.getMemberNames())
            if (!is_fixed(k) && b[k].isNumeric()) f.counters[k] = b[k].asDouble();
        // Overwrites an iteration stored earlier when the median arrives. Without a median the
        // first iteration stands, as later ones were skipped above.
        figs[name] = f;
        // Family 3, instance 2 sorts as 3002, which keeps families together for up to 1000
        // instances each. emplace leaves the position alone when the median follows its
        // iterations.
        order.emplace(name,
                      b["family_index"].asInt() * 1000 + b["per_family_instance_index"].asInt());
    }
    // A multimap, so that two names with an equal position both stay in the table.
    std::multimap<int, std::string> sorted;
    for (const auto& [n, o] : order) sorted.emplace(o, n);

    const Json::Value& ctx = root["context"];
    std::printf("machine: %s, %d CPUs at %.0f MHz, load %s; benchmark library: %s build\n",
                ctx["host_name"].asCString(), ctx["num_cpus"].asInt(),
                ctx["mhz_per_cpu"].asDouble(),
                ctx["load_avg"].isArray() && !ctx["load_avg"].empty()
                    ? num(ctx["load_avg"][0].asDouble(), 2).c_str()
                    : "-",
                ctx["library_build_type"].asCString());
    std::printf("\n%-46s %12s %8s %8s  %s\n", "benchmark (median)", "cpu ns", "allocs", "sink",
                "other");
    for (const auto& [o, name] : sorted) {
        const Figure& f = figs[name];
        std::string other;
        // allocs and sink_allocs have columns of their own, and items_per_second is left out on
        // purpose. Plain counters get two decimals below 10 and none from there on: 3.14159 gives
        // 3.14, 200.4 gives 200.
        for (const auto& [k, v] : f.counters) {
            if (k == "allocs" || k == "sink_allocs") continue;
            if (k == "bytes_per_second")
                other += " MB/s=" + num(v / 1e6, 0);
            else if (k == "line_budget")
                other += " line_budget=" + sci(v);
            else if (k != "items_per_second")
                other += " " + k + "=" + num(v, v < 10 ? 2 : 0);
        }
        // The strings from num() are temporaries that live until the end of the full printf call,
        // so their c_str() pointers are valid here; kept in a variable beyond the statement they
        // would dangle.
        std::printf("%-46s %12s %8s %8s %s\n", name.c_str(), num(f.cpu_ns).c_str(),
                    num(f.get("allocs"), 2).c_str(), num(f.get("sink_allocs"), 2).c_str(),
                    other.c_str());
    }

    // The lookups below are by exact run_name. A benchmark that was renamed or filtered out of the
    // run does not fail, its figure just becomes "-".
    const auto ns = [&](const std::string& n) { return figs.count(n) ? figs[n].cpu_ns : NAN; };
    const auto counter = [&](const std::string& n, const std::string& k) {
        return figs.count(n) ? figs[n].get(k) : NAN;
    };
    std::printf("\nper listener frame (ns): command %s, answer 0x43 %s, 0x44 %s, 0x47 %s\n",
                num(ns("listener/command")).c_str(), num(ns("listener/answer_43")).c_str(),
                num(ns("listener/answer_44")).c_str(), num(ns("listener/answer_47")).c_str());
    for (const char* mode : {"1", "2", "5"}) {
        const std::string m = std::string("/mode:") + mode;
        const double round = ns("listener/round" + m);
        const double fixed = ns("listener/round_fixed_clock" + m);
        const double own = ns("listener/round_no_clock_no_write" + m);
        std::printf(
            "round, mode %s: %s ns (%s ns a frame), %s ns on a still clock, %s ns without "
            "clock and write(2); allocs %s; line budget %s (target <= 1e-6)\n",
            mode, num(round).c_str(), num(round / 8).c_str(), num(fixed).c_str(), num(own).c_str(),
            num(counter("listener/round" + m, "allocs"), 2).c_str(),
            sci(counter("listener/round" + m, "line_budget")).c_str());
    }
    std::printf(
        "of a round: clock read %s ns; console line %s ns flushed (one write(2) a "
        "round), %s ns unflushed\n",
        num(ns("host/round_clock")).c_str(), num(ns("host/console_line_flushed")).c_str(),
        num(ns("host/console_line_unflushed")).c_str());
    std::printf("poll chain: %s ns, allocs %s, line budget %s\n",
                num(ns("driver/poll_chain")).c_str(),
                num(counter("driver/poll_chain", "allocs"), 2).c_str(),
                sci(counter("driver/poll_chain", "line_budget")).c_str());
    // The library appends "/iterations:1" to the name of a benchmark registered with a fixed
    // iteration count, so the suffix is part of the key.
    std::printf(
        "bytes per listener device: %s (no settings file), %s (seven signals)\n",
        num(counter("memory/listener_device/ini:0/iterations:1", "bytes_per_device"), 0).c_str(),
        num(counter("memory/listener_device/ini:1/iterations:1", "bytes_per_device"), 0).c_str());
    const std::string whole = "frame/decode_capture/read:0/answers_only:0";
    std::printf(
        "decode: %s MB/s whole capture, %s MB/s in 64-byte reads, %s MB/s answers only; "
        "allocs a frame %s (target >= 500 MB/s, 0)\n",
        num(counter(whole, "bytes_per_second") / 1e6, 0).c_str(),
        num(counter("frame/decode_capture/read:64/answers_only:0", "bytes_per_second") / 1e6, 0)
            .c_str(),
        num(counter("frame/decode_capture/read:0/answers_only:1", "bytes_per_second") / 1e6, 0)
            .c_str(),
        num(counter(whole, "allocs"), 3).c_str());
    // The targets are only printed, not checked: the status is 0 whether or not they are met.
    return 0;
}

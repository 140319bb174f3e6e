// SPDX-License-Identifier: MIT
#include "tools/text_output.h"

#include <cstdio>
#include <sstream>

#include "tools/json_events.h"
#include "tools/line_report.h"

namespace tool {

namespace {

std::string bytes_text(const Json::Value& a)
{
    std::string out;
    for (const Json::Value& b : a) out += (out.empty() ? "" : " ") + std::to_string(b.asUInt());
    return out;
}

std::string unit_of(const Json::Value& e)
{
    std::string out = "data id " + std::to_string(e["data_id"].asInt());
    if (e.isMember("line")) out += " (" + e["line"].asString() + ")";
    return out;
}

const char* control_name(int code)
{
    switch (code) {
        case 300: return "set time";
        case 301: return "set time, read back";
        case 310: return "set parameter";
        case 311: return "set parameter, read back";
        case 320: return "remote control";
        case 321: return "remote control, read back";
        default: return "control";
    }
}

std::string control(const Json::Value& e)
{
    const int code = e["code"].asInt();
    std::string out =
        std::string(control_name(code)) + " (" + std::to_string(code) + "), " + unit_of(e) + ": ";
    out += "result " + std::to_string(e["result"].asInt());
    if (!e["out"].isNull()) out += ", out " + std::to_string(e["out"].asInt());
    if (e.isMember("rtn")) {
        if (e["rtn"].isNull()) {
            out += "; no answer from the unit";
        } else {
            char rtn[16];
            std::snprintf(rtn, sizeof rtn, "0x%02X", e["rtn"].asUInt() & 0xFFu);
            out += std::string("; the unit ") + (e["rtn"].asInt() == 0 ? "took it" : "refused it") +
                   ": RTN " + rtn + " (" + e["rtn_text"].asString() + ")";
        }
    }
    return out + "\n";
}

}  // namespace

std::string TextFormatter::record(const Json::Value& e) const
{
    std::ostringstream os;
    const std::string time = e["time"].isString() ? e["time"].asString() : "no time";
    os << (time.size() == 19 ? time.substr(0, 10) + " " + time.substr(11) : time) << "  "
       << unit_of(e) << "\n";
    if (!e.isMember("analog")) {
        os << "  a record of " << e["hex"].asString().size() / 2
           << " bytes: " << e["hex"].asString() << "\n";
        return os.str();
    }
    if (e.isMember("values")) {
        std::size_t width = 0;
        for (const Json::Value& v : e["values"])
            width = std::max(width, v["name"].asString().size());
        for (const Json::Value& v : e["values"]) {
            const std::string name = v["name"].asString();
            os << "  " << name << std::string(width - name.size(), ' ') << "  "
               << number_text(v["value"].asDouble()).c_str();
            if (!v["unit"].asString().empty()) os << " " << v["unit"].asString();
            os << "\n";
        }
    } else {
        os << "  analog ";
        for (Json::ArrayIndex k = 0; k < e["analog"].size(); ++k) {
            char cell[40];
            std::snprintf(cell, sizeof cell, " %2u:%6d", k, e["analog"][k].asInt());
            os << cell;
            if (k % 6 == 5 && k + 1 < e["analog"].size()) os << "\n        ";
        }
        os << "\n";
    }
    os << "  status  " << bytes_text(e["status"]) << "\n";
    os << "  params  " << bytes_text(e["params"]) << "\n";
    std::string points;
    for (const auto& [key, text] : active_)
        if (std::get<0>(key) == e["data_id"].asInt())
            points += "\n    " + text + " (" + std::get<1>(key) + " " + std::get<2>(key) +
                      ", index " + std::to_string(std::get<3>(key)) + ")";
    os << "  alarms  " << (points.empty() ? "none active" : "active:" + points) << "\n";
    return os.str();
}

std::string TextFormatter::point(const Json::Value& e) const
{
    return "  " + e["change"].asString() + "  " + e["text"].asString() + " (" +
           e["key"].asString() + " " + e["alarm_id"].asString() + ", index " +
           std::to_string(e["index"].asUInt()) + ", level " + std::to_string(e["level"].asInt()) +
           "), " + unit_of(e) + "\n";
}

void TextFormatter::apply(const Json::Value& p)
{
    const auto key = std::make_tuple(p["data_id"].asInt(), p["key"].asString(),
                                     p["alarm_id"].asString(), p["index"].asUInt());
    if (p["active"].asBool())
        active_[key] = p["text"].asString();
    else
        active_.erase(key);
}

std::string TextFormatter::format(const std::vector<Json::Value>& events)
{
    std::string out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Json::Value& e = events[i];
        const std::string kind = e["event"].asString();
        if (kind == "record") {
            // The alarm points the plug-in reports for this round follow it.
            std::size_t j = i + 1;
            for (; j < events.size() && events[j]["event"].asString() == "alarm_point" &&
                   events[j]["data_id"] == e["data_id"];
                 ++j)
                apply(events[j]);
            out += record(e);
            for (std::size_t k = i + 1; k < j; ++k)
                if (events[k].isMember("change")) out += point(events[k]);
            i = j - 1;
        } else if (kind == "alarm_point") {
            apply(e);
            if (e.isMember("change")) out += point(e);
        } else if (kind == "control") {
            out += control(e);
        } else if (kind == "ao_report") {
            out += "report " + e["signal_id"].asString() + " = " +
                   number_text(e["value"].asDouble()) + ", " + unit_of(e) + "\n";
        } else if (kind == "summary") {
            out += text_report(e);
            out += std::to_string(e["rounds"].asUInt64()) + " records";
            if (e.isMember("reason")) out += "; no complete round: " + e["reason"].asString();
            out += "\n";
        } else {
            Json::StreamWriterBuilder b;
            b["indentation"] = "";
            out += Json::writeString(b, e) + "\n";
        }
    }
    return out;
}

std::string LineCollapser::feed(const char* data, std::size_t n)
{
    std::string out;
    part_.append(data, n);
    std::size_t start = 0;
    for (std::size_t eol; (eol = part_.find('\n', start)) != std::string::npos; start = eol + 1) {
        const std::string line = part_.substr(start, eol - start);
        bool held = false;
        for (auto& [text, count] : seen_)
            if (text == line) {
                ++count;
                held = true;
                break;
            }
        if (held) continue;
        if (seen_.size() < kRemembered) seen_.emplace_back(line, 0);
        out += line + "\n";
    }
    part_.erase(0, start);
    return out;
}

std::string LineCollapser::finish()
{
    std::string out;
    if (!part_.empty()) out = part_ + "\n";
    part_.clear();
    for (const auto& [text, count] : seen_)
        if (count > 0)
            out += "(the plug-in's line \"" + text + "\" came " +
                   (count == 1 ? std::string("once more") : std::to_string(count) + " more times") +
                   ")\n";
    seen_.clear();
    return out;
}

}  // namespace tool

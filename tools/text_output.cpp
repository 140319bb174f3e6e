// SPDX-License-Identifier: MIT
#include "tools/text_output.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tools/line_report.h"
#include "tools/record_view.h"
#include "tools/text.h"

namespace tool {

namespace {

// Turns events into text by appending to one string that take() empties. A record is held back
// when it arrives while the raises and clears of its unit gather beside it; the next record,
// another kind of event, a point of another unit or the end of the batch then releases the block.
// Handlers therefore call show_record() before they append to text_, which keeps the output in
// event order. LineCollapser shares no state with this: it cuts console bytes into lines and
// counts the repeats.
std::string bytes_text(RecordBytes a)
{
    std::string out;
    for (const unsigned char b : a) out += (out.empty() ? "" : " ") + std::to_string(b);
    return out;
}

// A null or empty line name leaves the brackets out: id 7 gives "data id 7", and with the line
// "north" it gives "data id 7 (north)".
std::string unit_of(std::int32_t data_id, const std::string* line)
{
    std::string out = "data id " + std::to_string(data_id);
    if (line != nullptr && !line->empty()) out += " (" + *line + ")";
    return out;
}

// An unlisted code falls back to "control"; control() prints the number beside the name, so the
// code is still readable.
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

std::string control(const ControlEvent& e)
{
    std::string out = std::string(control_name(e.code)) + " (" + std::to_string(e.code) + "), " +
                      unit_of(e.data_id, nullptr) + ": ";
    out += "result " + std::to_string(e.result);
    if (e.has_out) out += ", out " + std::to_string(e.out);
    // rtn counts only once the unit has answered a read back, so answered is tested first; an rtn
    // of 0 is acceptance, any other value a refusal.
    if (e.read_back) {
        if (!e.answered)
            out += "; no answer from the unit";
        else
            out += std::string("; the unit ") + (e.rtn == 0 ? "took it" : "refused it") + ": RTN " +
                   hex_byte(unsigned(e.rtn)) + " (" + rtn_meaning(e.rtn) + ")";
    }
    return out + "\n";
}

}  // namespace

std::string TextFormatter::record(const RecordEvent& e) const
{
    std::ostringstream os;
    const bool full = RecordView::is_record(e.bytes.size());
    const RecordView r(e.bytes.data());
    std::string time = full ? stamp_time(r.stamp().data) : std::string();
    if (time.empty()) time = "no time";
    os << (time.size() == 19 ? time.substr(0, 10) + " " + time.substr(11) : time) << "  "
       << unit_of(e.data_id, e.line) << "\n";
    if (!full) {
        os << "  a record of " << e.bytes.size()
           << " bytes: " << to_hex(e.bytes.data(), e.bytes.size()) << "\n";
        return os.str();
    }
    if (!e.named().empty()) {
        std::size_t width = 0;
        for (const NamedValue& x : e.named()) width = std::max(width, x.name->name.size());
        for (const NamedValue& x : e.named()) {
            const ValueName& v = *x.name;
            os << "  " << v.name << std::string(width - v.name.size(), ' ') << "  "
               << number_text(x.value);
            if (!v.unit.empty()) os << " " << v.unit;
            os << "\n";
        }
    } else {
        os << "  analog ";
        for (std::size_t k = 0; k < RecordView::kAnalog; ++k) {
            char cell[40];
            std::snprintf(cell, sizeof cell, " %2u:%6d", static_cast<unsigned>(k),
                          static_cast<int>(r.analog(k)));
            os << cell;
            if (k % 6 == 5 && k + 1 < RecordView::kAnalog) os << "\n        ";
        }
        os << "\n";
    }
    os << "  status  " << bytes_text(r.status()) << "\n";
    os << "  params  " << bytes_text(r.params()) << "\n";
    std::string points;
    for (const AlarmPoint* p : board_.shown_active(e.data_id))
        points += "\n    " + p->shown_text + " (" + p->key + " " + p->alarm_id + ", index " +
                  std::to_string(p->index) + ")";
    os << "  alarms  " << (points.empty() ? "none active" : "active:" + points) << "\n";
    return os.str();
}

// Needs a change_name() that is not null, since it is appended to a string; on_alarm_point()
// checks this before calling.
std::string TextFormatter::point(const AlarmPointEvent& e) const
{
    return std::string("  ") + e.change_name() + "  " + e.text + " (" + e.key + " " + e.alarm_id +
           ", index " + std::to_string(e.index) + ", level " + std::to_string(e.level) + "), " +
           unit_of(e.data_id, e.line) + "\n";
}

// Writes the held record, then its gathered raises and clears. Without a held record it does
// nothing, so handlers may call it freely.
void TextFormatter::show_record()
{
    if (!has_record_) return;
    has_record_ = false;
    text_ += record(record_);
    text_ += record_points_;
    record_points_.clear();
}

// Releases the previous record before overwriting it. The copy keeps the line pointer of the
// event, so the name it points to must live until the record is shown.
void TextFormatter::on_record(const RecordEvent& e)
{
    show_record();
    record_ = e;
    has_record_ = true;
}

void TextFormatter::on_alarm_point(const AlarmPointEvent& e)
{
    // The alarm points the plug-in reports for a round follow its record.
    const bool of_record = has_record_ && e.data_id == record_.data_id;
    // A point of another unit ends the held block first, so that its line lands after that record
    // instead of inside it.
    if (!of_record) show_record();
    // An event without a change name adds no line, though it may just have released a held record.
    if (e.change_name() != nullptr) (of_record ? record_points_ : text_) += point(e);
}

void TextFormatter::on_ao_report(const AoReportEvent& e)
{
    show_record();
    text_ += "report " + e.signal_id + " = " + number_text(e.value) + ", " +
             unit_of(e.data_id, e.line) + "\n";
}

void TextFormatter::on_control(const ControlEvent& e)
{
    show_record();
    text_ += control(e);
}

void TextFormatter::on_unit_health(const UnitHealthEvent& e)
{
    show_record();
    text_ += unit_health_text(e) + ", " + unit_of(e.data_id, e.line) + "\n";
}

void TextFormatter::on_line_state(const LineStateEvent& e)
{
    show_record();
    text_ += "line " + (e.line != nullptr ? *e.line : std::string()) + " (" + e.port + "): ";
    // A special time, such as not-a-date-time, has no ISO form to print and becomes an empty
    // string.
    const std::string since =
        e.since.is_special() ? std::string() : boost::posix_time::to_iso_extended_string(e.since);
    if (!e.up) {
        text_ += "down since " + since + "Z: " + e.reason + "\n";
    } else {
        text_ += "up";
        // With retries at 0 the line reads just "up"; the time and the count are added only after
        // at least one reopening.
        if (e.retries > 0)
            text_ += " again at " + since + "Z, after " + std::to_string(e.retries) +
                     (e.retries == 1 ? " reopening" : " reopenings");
        text_ += "\n";
    }
}

void TextFormatter::on_summary(const SummaryEvent& e)
{
    show_record();
    text_ += text_report(e);
    text_ += std::to_string(e.rounds) + " records";
    if (!e.reason.empty()) text_ += "; no complete round: " + e.reason;
    text_ += "\n";
}

std::string text_report(const SummaryEvent& summary)
{
    std::ostringstream os;
    for (const LineReport& l : summary.lines) {
        os << l.name << ": " << l.stats.frames << " frames, " << l.stats.bad_frames << " damaged";
        const yd::DamageCounts& d = l.stats.damaged;
        // By name, as the JSON's members are ordered.
        const std::pair<const char*, std::uint64_t> kinds[] = {
            {"bad_chksum", d.bad_chksum}, {"bad_lchksum", d.bad_lchksum},
            {"bad_length", d.bad_length}, {"no_eoi", d.no_eoi},
            {"not_hex", d.not_hex},       {"overrun", d.overrun}};
        std::string shown;
        for (const auto& [name, n] : kinds)
            if (n != 0)
                shown += (shown.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(n);
        if (!shown.empty()) os << " (" << shown << ")";
        os << "\n";
        if (l.outages > 0)
            os << "  down " << l.outages << (l.outages == 1 ? " time, " : " times, ")
               << number_text(static_cast<double>(l.down_ms) / 1000) << " s in all\n";
        for (const AddressReport& a : l.addresses) {
            const standin::AddressCounts& c = a.counts;
            os << "  address " << unsigned(a.adr);
            if (a.has_unit) os << " (data id " << a.data_id << ")";
            os << ":";
            if (a.has_unit)
                os << " rounds " << a.rounds_opened << " opened, " << a.rounds << " complete;";
            else
                os << " no unit;";
            os << " commands";
            bool any = false;
            for (std::size_t k = 0; k < c.commands.size(); ++k)
                if (c.commands[k] != 0) {
                    os << " " << hex_byte(unsigned(standin::AddressCounts::kFirstCommand + k))
                       << "×" << c.commands[k];
                    any = true;
                }
            if (!any) os << " none";
            os << "; answers";
            any = false;
            for (const standin::AnswerKind& k : c.answers) {
                if (k.count == 0) continue;
                any = true;
                os << " " << (k.command == 0 ? std::string("?") : hex_byte(k.command)) << ":"
                   << unsigned(k.info) << "B"
                   << (k.rtn != 0 ? " RTN " + hex_byte(unsigned(k.rtn)) : std::string()) << "×"
                   << k.count;
            }
            if (!any) os << " none";
            os << "\n";
            if (c.withheld != 0) os << "    withheld: " << withheld_reason(c) << "\n";
            if (!a.reason.empty()) os << "    no complete round: " << a.reason << "\n";
            if (!a.note.empty()) os << "    note: " << a.note << "\n";
            if (a.silent) os << "    " << silence_text(a) << "\n";
        }
    }
    if (summary.has_history)
        os << "history: " << summary.history.rows << " rows, " << summary.history.bytes
           << " bytes, " << summary.history.pruned << " pruned"
           << (summary.history.not_stored > 0 ? ", " + std::to_string(summary.history.not_stored) +
                                                    " records not stored (exit status 1)"
                                              : std::string())
           << "\n";
    return os.str();
}

// The swap leaves text_ empty for the next batch. A record still held is not included, so
// batch_end() has to come first.
std::string TextFormatter::take()
{
    std::string out;
    out.swap(text_);
    return out;
}

void TextSink::batch_end()
{
    // The qualified call releases the held record before the text is taken; an unqualified one
    // would call this override again without end.
    TextFormatter::batch_end();
    const std::string text = take();
    // A batch that produced no text causes neither a write nor a flush.
    if (text.empty()) return;
    out_.write_lines(text.data(), text.size());
    out_.flush();
}

std::string LineCollapser::feed(const char* data, std::size_t n)
{
    std::string out;
    // Input may be cut anywhere, so an unfinished line waits in part_ for later bytes. Feeding
    // "a\nb\na\nc" returns "a\nb\n", counts one repeat of "a" and keeps "c".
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
        // Once kRemembered lines are known, further new ones are not stored and so are shown every
        // time; this bounds both the memory and the search.
        if (seen_.size() < kRemembered) seen_.emplace_back(line, 0);
        out += line + "\n";
    }
    part_.erase(0, start);
    return out;
}

std::string LineCollapser::counts(const std::string& during)
{
    std::string out;
    for (auto& [text, count] : seen_) {
        if (count > 0)
            out += "(the plug-in's line \"" + text + "\" came " +
                   (count == 1 ? std::string("once more") : std::to_string(count) + " more times") +
                   during + ")\n";
        // Only the count is reset. The text stays in seen_, so a later repeat is still held back
        // and counted afresh.
        count = 0;
    }
    return out;
}

std::string LineCollapser::finish()
{
    std::string out;
    // The unfinished line is shown without a look at seen_, even if it repeats an earlier one.
    if (!part_.empty()) out = part_ + "\n";
    part_.clear();
    out += counts();
    // Forgetting the lines comes after counts(), which reads them; text fed afterwards starts
    // afresh.
    seen_.clear();
    return out;
}

}  // namespace tool

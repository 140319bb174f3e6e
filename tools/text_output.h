// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/api/host_api.h"
#include "tools/alarm_board.h"
#include "tools/events.h"
#include "tools/json_events.h"

namespace tool {

/** The events as text for a person (--format text): a block per record
 *  (its time, the analog values by index or by the site's names, the
 *  status and parameter bytes, the alarm points active), one line per
 *  raise or clear, per control event, per report, per unit that falls
 *  silent or answers again and per change of a line's state, the summary as the
 *  line report. A record is shown with the alarm points of its unit that
 *  follow it in its batch, and those active as the board has them then. */
class TextFormatter : public EventSink {
public:
    /** board: the alarm points as the outputs were told of them. */
    explicit TextFormatter(const AlarmBoard& board) : board_(board) {}
    void on_record(const RecordEvent& e) override;
    void on_alarm_point(const AlarmPointEvent& e) override;
    void on_ao_report(const AoReportEvent& e) override;
    void on_control(const ControlEvent& e) override;
    void on_summary(const SummaryEvent& e) override;
    void on_unit_health(const UnitHealthEvent& e) override;
    void on_line_state(const LineStateEvent& e) override;
    void batch_end() override { show_record(); }
    /** The text made so far, whole lines; taken. */
    std::string take();

private:
    void show_record();
    std::string record(const RecordEvent& e) const;
    std::string point(const AlarmPointEvent& e) const;

    const AlarmBoard& board_;
    std::string text_;
    bool has_record_ = false;  // record_ waits for its points
    RecordEvent record_;
    std::string record_points_;  // the raises and clears after it
};

/** The summary as a short text for a person: per line its frames and
 *  damage, per address what was heard and why no round completed; lines
 *  ending in \n. */
std::string text_report(const SummaryEvent& summary);

/** The text on the output, a batch at a time. */
class TextSink : public TextFormatter {
public:
    TextSink(EventOutput& out, const AlarmBoard& board) : TextFormatter(board), out_(out) {}
    void batch_end() override;

private:
    EventOutput& out_;
};

/** Lines of the plug-in's console as they come, each distinct line shown
 *  once: a line that was shown before is counted instead. */
class LineCollapser {
public:
    /** Bytes of console output; what to show of them. */
    std::string feed(const char* data, std::size_t n);
    /** The counts of the lines held back since the last call, each line
     *  "(the plug-in's line "…" came N more times<during>)", and the counts
     *  start again; the lines stay known. */
    std::string counts(const std::string& during = {});
    /** The end: a part line, and the counts of the lines held back. */
    std::string finish();

private:
    static constexpr std::size_t kRemembered = 64;
    std::string part_;
    std::vector<std::pair<std::string, std::uint64_t>> seen_;  // line, times held back
};

}  // namespace tool

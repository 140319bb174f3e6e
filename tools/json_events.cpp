// SPDX-License-Identifier: MIT
#include "tools/json_events.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "tools/interrupt.h"
#include "tools/line_report.h"
#include "tools/record_view.h"
#include "tools/text.h"

namespace tool {

/** A stream buffer that adds to a string: jsoncpp writes into the block. */
class EventOutput::Appender : public std::streambuf {
public:
    // Keeps the address, not a copy: the string must outlive its time as target.
    explicit Appender(std::string& s) : s_(&s) {}
    // Can be switched between two objects at no cost: no put area is set up, so every character is
    // already in the old string and nothing waits in the stream buffer.
    void target(std::string& s) { s_ = &s; }

protected:
    // With no put area the stream hands single characters here. not_eof() turns an end-of-file
    // argument into another value, so that a call with nothing to add still counts as success.
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) s_->push_back(static_cast<char>(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override
    {
        s_->append(p, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::string* s_;
};

// The descriptor stays the caller's: the destructor flushes to it but does not close it.
EventOutput::EventOutput(int fd) : fd_(fd), per_line_(::isatty(fd) == 1)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation makes jsoncpp leave out line breaks, which one object per line depends
    // on.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Significant digits, so 23.456789 is written 23.45679. number_text() repeats this by hand:
    // change both together, or records and the other events round differently.
    builder["precision"] = 7;
    writer_.reset(builder.newStreamWriter());
    // After line_done() less than a block is left, and write_lines() adds less than a block to it,
    // so two blocks hold both without growing.
    buf_.reserve(2 * kBlock);
    appender_ = std::make_unique<Appender>(buf_);
    // The stream keeps a bare pointer to the appender. appender_ is declared before stream_, so it
    // is destroyed after it.
    stream_ = std::make_unique<std::ostream>(appender_.get());
}

EventOutput::~EventOutput()
{
    // flush() throws when the descriptor fails, and an exception that left a destructor would end
    // the process.
    try {
        flush();
    } catch (const std::exception&) {
        // The reader went away; nothing is left to tell.
    }
}

// Writes into a stream of its own, so the lines waiting in buf_ are not touched.
std::string EventOutput::text(const Json::Value& value) const
{
    std::ostringstream os;
    writer_->write(value, &os);
    return os.str();
}

void EventOutput::write(const Json::Value& event)
{
    writer_->write(event, stream_.get());
    buf_ += '\n';
    line_done();
}

// Borrows the one stream for the caller's string. The target must be buf_ again afterwards, since
// write() counts on it. There is no line_done() here: when this text goes out is up to the caller.
void EventOutput::write_to(std::string& to, const Json::Value& event)
{
    appender_->target(to);
    writer_->write(event, stream_.get());
    appender_->target(buf_);
    to += '\n';
}

void EventOutput::write_line(const std::string& text_line)
{
    buf_ += text_line;
    buf_ += '\n';
    line_done();
}

void EventOutput::write_lines(const char* text, std::size_t n)
{
    // On a terminal even a large text takes the way through buf_, where line_done() writes it at
    // once.
    if (per_line_ || n < kBlock) {
        buf_.append(text, n);
        line_done();
        return;
    }
    // A batch of blocks goes out from where it is.
    flush();
    // Comes after flush(), so lines gathered earlier stay ahead of these.
    write_out(text, n);
}

// Called after whole lines only, so a flush begun here starts and ends at a line's edge.
void EventOutput::line_done()
{
    if (per_line_ || buf_.size() >= kBlock) flush();
}

// Repeats write(2) until all n bytes are taken, since one call may take fewer. A result below n
// means failure, with errno still set for the caller to report. Output given up after an interrupt
// is reported as n, so callers treat it as done and throw nothing.
std::size_t EventOutput::write_some(const char* p, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        std::size_t chunk = n - done;
        // Asked anew on each pass, so a signal that arrives halfway through a large block changes
        // how the rest of it is written.
        if (interrupted()) {
            // Interrupted, the run must end soon: output nobody reads is
            // given up after a short wait, not waited for in write(2). A
            // write of PIPE_BUF bytes or less does not block once poll says
            // the descriptor takes output.
            if (abandoned_ || !takes_output_interrupted()) {
                // Stays set for the object's lifetime: later calls drop their output at once
                // instead of waiting again for each block.
                abandoned_ = true;
                return n;
            }
            // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808, each after a
            // poll of its own.
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);
        }
        const ssize_t w = ::write(fd_, p + done, chunk);
        // A signal ended the call before a byte was written. Going round again leads past
        // interrupted(), which may now be true.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

// Tries three things in order of cost: room right now, room after the pipe is enlarged, room
// within a short wait.
bool EventOutput::takes_output_interrupted()
{
    pollfd out{fd_, POLLOUT, 0};
    const auto takes = [&](int ms) {
        // poll also returns above zero for an error or a hang-up alone, so POLLOUT itself is
        // looked for.
        return ::poll(&out, 1, ms) > 0 && (out.revents & POLLOUT) != 0;
    };
    if (takes(0)) return true;
    // A pipe its reader has not read yet (a reader that starts later) is
    // given room once, twice its size, for the rest of the line under way,
    // the lines after it and the summary: they wait there, whole, and the
    // run ends at once.
    if (!grown_) {
        // Set before the attempt, so a failed one is not repeated and the pipe is doubled once at
        // most.
        grown_ = true;
        const int size = ::fcntl(fd_, F_GETPIPE_SZ);
        // F_GETPIPE_SZ gives -1 for a descriptor that is no pipe, and the size test then skips the
        // rest. F_SETPIPE_SZ returns the new capacity, so 65536 must have become more than 65536
        // before the poll is worth repeating.
        if (size > 0 && ::fcntl(fd_, F_SETPIPE_SZ, 2 * size) > size && takes(0)) return true;
    }
    return takes(200);
}

void EventOutput::write_out(const char* p, std::size_t n)
{
    if (write_some(p, n) < n)
        throw std::system_error(errno, std::generic_category(), "standard output");
}

// Leaves buf_ empty on success. On failure just the bytes already taken are removed, so a later
// flush() goes on where this one stopped and repeats nothing.
void EventOutput::flush()
{
    const std::size_t done = write_some(buf_.data(), buf_.size());
    if (done < buf_.size()) {
        // Saved first, because the calls that follow may change errno.
        const int e = errno;
        buf_.erase(0, done);
        throw std::system_error(e, std::generic_category(), "standard output");
    }
    buf_.clear();
}

namespace {
Json::Value byte_array(RecordBytes bytes)
{
    Json::Value a(Json::arrayValue);
    for (const unsigned char b : bytes) a.append(Json::UInt(b));
    return a;
}
}  // namespace

Json::Value record_fields(const unsigned char* data, std::size_t n)
{
    Json::Value v(Json::objectValue);
    v["hex"] = to_hex(data, n);
    // The view is made from a bare pointer and knows no length, so the size has to be checked
    // before it reads a field.
    if (!RecordView::is_record(n)) return v;
    const RecordView r(data);
    Json::Value analog(Json::arrayValue);
    for (std::size_t k = 0; k < RecordView::kAnalog; ++k) analog.append(Json::Int(r.analog(k)));
    v["analog"] = analog;
    v["status"] = byte_array(r.status());
    v["alarms"] = byte_array(r.alarms());
    v["params"] = byte_array(r.params());
    v["stamp"] = to_hex(r.stamp().data, r.stamp().size);
    const std::string time = stamp_time(r.stamp().data);
    // A full record has the member in either case, null standing for a stamp that cannot be
    // decoded.
    v["time"] = time.empty() ? Json::Value() : Json::Value(time);
    return v;
}

Json::Value record_event(int data_type, std::int32_t data_id, const unsigned char* data,
                         std::size_t n, const ValueNames* names)
{
    NamedValues values;
    scale_values(data, n, names, values);
    return record_event(data_type, data_id, data, n, values);
}

Json::Value record_event(int data_type, std::int32_t data_id, const unsigned char* data,
                         std::size_t n, const NamedValues& named)
{
    Json::Value v = record_fields(data, n);
    if (!named.empty() && RecordView::is_record(n)) {
        Json::Value values(Json::arrayValue);
        for (const NamedValue& x : named) {
            Json::Value e(Json::objectValue);
            e["index"] = x.name->index;
            e["name"] = x.name->name;
            e["unit"] = x.name->unit;
            e["value"] = x.value;
            values.append(e);
        }
        v["values"] = values;
    }
    v["event"] = "record";
    v["data_type"] = data_type;
    v["data_id"] = data_id;
    return v;
}

namespace {

// A byte's decimal text, its length in the last of the four.
struct ByteDigits {
    char text[256][4] = {};
    ByteDigits()
    {
        // 7 is stored as "7" with length 1, 255 as "255" with length 3. Three characters are the
        // longest, which leaves the fourth free for the length.
        for (int v = 0; v < 256; ++v)
            text[v][3] = static_cast<char>(std::to_chars(text[v], text[v] + 3, v).ptr - text[v]);
    }
};
const ByteDigits kByteDigits;

}  // namespace

struct RecordWriter::Impl {
    // RapidJSON's own buffer: reserved writes, kept between events.
    rapidjson::StringBuffer stream;
    // Declared after stream, which its initializer refers to.
    rapidjson::Writer<rapidjson::StringBuffer> writer{stream};

    // Both are needed: Clear() empties the text, and Reset() lets the writer start a new root
    // value, of which it accepts one per document.
    void begin()
    {
        stream.Clear();
        writer.Reset(stream);
    }
    void string(const std::string& t)
    {
        writer.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    }

    // The events' text is put together from fixed members, numbers and
    // hex; RapidJSON makes the texts that need escapes, and the line's
    // member once per line.
    std::string line;
    std::string line_json;   // ,"line":"…" (empty for no line)
    std::vector<char> text;  // where an event's text is put together
    NamedValues named;       // the values of a record given with its names

    // Grows and never shrinks, so after the longest event no more memory is asked for. The put
    // functions check no bounds: the caller must ask once, for the worst case, before it starts to
    // write.
    char* room(std::size_t n)
    {
        if (text.size() < n) text.resize(n);
        return text.data();
    }
    // Gives the member with its leading comma, ready to copy: the line A1 gives ,"line":"A1". The
    // text is rebuilt when the name differs from the last one. It uses stream, so it must not be
    // called while another text there is still needed.
    const std::string& line_member(const std::string& l)
    {
        if (l != line) {
            line = l;
            line_json.clear();
            if (!l.empty()) {
                begin();
                string(l);
                line_json = ",\"line\":";
                line_json.append(stream.GetString(), stream.GetSize());
            }
        }
        return line_json;
    }
};

namespace {

// N counts the literal's terminating zero, which is left out: put(p, "null") copies four
// characters and returns the place behind them.
template <std::size_t N>
char* put(char* p, const char (&text)[N])
{
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// A byte's two hex digits.
struct HexDigits {
    char text[256][2];
    HexDigits()
    {
        static const char digits[] = "0123456789abcdef";
        for (int v = 0; v < 256; ++v) {
            text[v][0] = digits[v >> 4];
            text[v][1] = digits[v & 0x0F];
        }
    }
};
const HexDigits kHexDigits;

// Takes 2 * n + 2 characters, quotes included. For n = 0 it writes an empty JSON string.
char* put_hex(char* p, const unsigned char* data, std::size_t n)
{
    *p++ = '"';
    for (std::size_t i = 0; i < n; ++i, p += 2) std::memcpy(p, kHexDigits.text[data[i]], 2);
    *p++ = '"';
    return p;
}

// [b0,b1,…]: a field of one or more bytes as numbers.
char* put_bytes(char* p, RecordBytes bytes)
{
    *p++ = '[';
    for (const unsigned char b : bytes) {
        // Three characters copied, the byte's own kept.
        const char* t = kByteDigits.text[b];
        // A copy of fixed size is quicker than one of varying length. For 7 it writes the digit
        // and two zero bytes, moves on by one, and the comma covers the first of them. The buffer
        // needs that slack behind the text.
        std::memcpy(p, t, 3);
        p += t[3];
        *p++ = ',';
    }
    // The comma after the last number becomes the bracket. With no bytes this would overwrite the
    // opening bracket instead, hence the need for at least one.
    p[-1] = ']';
    return p;
}

// A 32-bit number: 11 characters at most.
template <class Int>
char* put_int(char* p, Int v)
{
    static_assert(sizeof(Int) <= 4, "32 bits at most");
    // The longest is -2147483648, exactly 11 characters, so to_chars cannot run out of room and
    // its error code is not looked at.
    return std::to_chars(p, p + 11, v).ptr;
}

}  // namespace

RecordWriter::RecordWriter() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete: unique_ptr cannot delete a type that is only declared, as
// it is in the header.
RecordWriter::~RecordWriter() = default;

void RecordWriter::append(std::string& out, int data_type, std::int32_t data_id,
                          const std::string& line, const unsigned char* data, std::size_t n,
                          const ValueNames* names, const Delivery* delivery)
{
    scale_values(data, n, names, impl_->named);
    append(out, data_type, data_id, line, data, n, impl_->named, delivery);
}

void RecordWriter::append(std::string& out, int data_type, std::int32_t data_id,
                          const std::string& line, const unsigned char* data, std::size_t n,
                          const NamedValues& named, const Delivery* delivery)
{
    // Members in name order, as jsoncpp writes record_event().
    Impl& w = *impl_;
    const std::string& line_json = w.line_member(line);
    // The values' names are texts of the site file: RapidJSON escapes them.
    std::string values_json;
    const bool full = RecordView::is_record(n);
    const RecordView r(data);
    if (full && !named.empty()) {
        w.begin();
        w.writer.StartArray();
        for (const NamedValue& x : named) {
            const ValueName& name = *x.name;
            w.writer.StartObject();
            w.writer.Key("index");
            w.writer.Uint(name.index);
            w.writer.Key("name");
            w.string(name.name);
            w.writer.Key("unit");
            w.string(name.unit);
            w.writer.Key("value");
            const std::string v = number_text(x.value);
            w.writer.RawValue(v.data(), v.size(), rapidjson::kNumberType);
            w.writer.EndObject();
        }
        w.writer.EndArray();
        values_json = ",\"values\":";
        values_json.append(w.stream.GetString(), w.stream.GetSize());
    }
    // Keys, numbers and brackets of a full record take under 1,000 bytes.
    const std::size_t extra =
        delivery != nullptr ? delivery->run.size() + delivery->time.size() : 0;
    char* const start = w.room(2 * n + line_json.size() + values_json.size() + extra + 1024);
    char* p = start;
    *p++ = '{';
    if (full) {
        p = put(p, "\"alarms\":");
        p = put_bytes(p, r.alarms());
        p = put(p, ",\"analog\":[");
        for (std::size_t k = 0; k < RecordView::kAnalog; ++k) {
            p = put_int(p, r.analog(k));
            *p++ = ',';
        }
        p[-1] = ']';
        *p++ = ',';
    }
    p = put(p, "\"data_id\":");
    p = put_int(p, data_id);
    p = put(p, ",\"data_type\":");
    p = put_int(p, data_type);
    p = put(p, ",\"event\":\"record\",\"hex\":");
    p = put_hex(p, data, n);
    std::memcpy(p, line_json.data(), line_json.size());
    p += line_json.size();
    if (full) {
        p = put(p, ",\"params\":");
        p = put_bytes(p, r.params());
    }
    if (delivery != nullptr) {
        // The run's id and the row's time are the tool's own texts: no
        // escapes.
        if (!delivery->run.empty()) {
            p = put(p, ",\"run\":\"");
            std::memcpy(p, delivery->run.data(), delivery->run.size());
            p += delivery->run.size();
            *p++ = '"';
        }
        p = put(p, ",\"seq\":");
        p = std::to_chars(p, p + 20, delivery->seq).ptr;
    }
    if (full) {
        p = put(p, ",\"stamp\":");
        p = put_hex(p, r.stamp().data, r.stamp().size);
        p = put(p, ",\"status\":");
        p = put_bytes(p, r.status());
    }
    if (full || delivery != nullptr) {
        p = put(p, ",\"time\":");
        const std::string stamp = delivery == nullptr ? stamp_time(r.stamp().data) : std::string();
        const std::string_view time = delivery != nullptr ? delivery->time : stamp;
        if (time.empty()) {
            p = put(p, "null");
        } else {
            *p++ = '"';
            std::memcpy(p, time.data(), time.size());
            p += time.size();
            *p++ = '"';
        }
    }
    if (full) {
        std::memcpy(p, values_json.data(), values_json.size());
        p += values_json.size();
    }
    *p++ = '}';
    if (delivery == nullptr) *p++ = '\n';
    out.append(start, static_cast<std::size_t>(p - start));
}

// Looks through all texts before it writes, so a refusal leaves out as it was and JsonSink can add
// the same event through jsoncpp instead.
bool RecordWriter::alarm_point(std::string& out, int level, const std::string& key,
                               const std::string& alarm_id, const std::string& text,
                               const std::string& detail, bool active, unsigned index,
                               const char* change, std::int32_t data_id, const std::string& line)
{
    // Texts with no quote, backslash or control character are their own
    // JSON; RapidJSON escapes the others.
    const std::string change_text = change != nullptr ? change : "";
    // The order fixes the numbers used with plain[] below: 0 key, 1 alarm_id, 2 text, 3 detail, 4
    // change. The line is here for the control character test and the size; line_member() escapes
    // it.
    const std::string* texts[6] = {&key, &alarm_id, &text, &detail, &change_text, &line};
    bool plain[6] = {true, true, true, true, true, true};
    std::size_t size = 0;
    for (int k = 0; k < 6; ++k) {
        size += texts[k]->size();
        // Without branches, so that the compiler takes many characters at once.
        unsigned control = 0, escaped = 0;
        for (const char ch : *texts[k]) {
            // As a signed char a UTF-8 byte such as 0xC3 would be negative and pass for a control
            // character.
            const auto c = static_cast<unsigned char>(ch);
            control |= c < 0x20;
            escaped |= (c == '"') | (c == '\\');
        }
        if (control != 0) return false;
        plain[k] = escaped == 0;
    }
    Impl& w = *impl_;
    const std::string& line_json = w.line_member(line);
    // With control characters ruled out, an escape adds one backslash, so a text at most doubles.
    // The 256 is for keys, quotes and numbers.
    char* const start = w.room(2 * size + line_json.size() + 256);
    char* p = start;
    // Each escaped text is copied out of the stream before the next begin() clears it.
    const auto put_text = [&w, &p](const std::string& t, bool is_plain) {
        if (is_plain) {
            *p++ = '"';
            std::memcpy(p, t.data(), t.size());
            p += t.size();
            *p++ = '"';
            return;
        }
        w.begin();
        w.string(t);
        std::memcpy(p, w.stream.GetString(), w.stream.GetSize());
        p += w.stream.GetSize();
    };
    p = active ? put(p, "{\"active\":true,\"alarm_id\":")
               : put(p, "{\"active\":false,\"alarm_id\":");
    put_text(alarm_id, plain[1]);
    if (change != nullptr) {
        p = put(p, ",\"change\":");
        put_text(change_text, plain[4]);
    }
    p = put(p, ",\"data_id\":");
    p = put_int(p, data_id);
    p = put(p, ",\"detail\":");
    put_text(detail, plain[3]);
    p = put(p, ",\"event\":\"alarm_point\",\"index\":");
    p = put_int(p, index);
    p = put(p, ",\"key\":");
    put_text(key, plain[0]);
    p = put(p, ",\"level\":");
    p = put_int(p, level);
    std::memcpy(p, line_json.data(), line_json.size());
    p += line_json.size();
    p = put(p, ",\"text\":");
    put_text(text, plain[2]);
    *p++ = '}';
    *p++ = '\n';
    out.append(start, static_cast<std::size_t>(p - start));
    return true;
}

// The same members as RecordWriter::alarm_point() writes; it stands in when that refuses a text,
// so the two must be kept in step.
Json::Value event_value(const AlarmPointEvent& e)
{
    Json::Value v(Json::objectValue);
    v["event"] = "alarm_point";
    v["level"] = e.level;
    v["key"] = e.key;
    v["alarm_id"] = e.alarm_id;
    v["text"] = e.text;
    v["detail"] = e.detail;
    v["active"] = e.active;
    v["index"] = Json::UInt(e.index);
    if (const char* change = e.change_name()) v["change"] = change;
    v["data_id"] = e.data_id;
    if (e.line != nullptr) v["line"] = *e.line;
    return v;
}

Json::Value event_value(const AoReportEvent& e)
{
    Json::Value v(Json::objectValue);
    v["event"] = "ao_report";
    v["signal_id"] = e.signal_id;
    v["value"] = e.value;
    v["data_id"] = e.data_id;
    if (e.line != nullptr) v["line"] = *e.line;
    return v;
}

Json::Value event_value(const RecordEvent& e)
{
    Json::Value v = record_event(e.data_type, e.data_id, e.bytes.data(), e.bytes.size(), e.named());
    if (!e.line_name().empty()) v["line"] = e.line_name();
    return v;
}

// A null "out" says that there is no value. "rtn" is missing unless this is a read-back, and null
// for a read-back nobody answered; "rtn_text" needs an answer.
Json::Value event_value(const ControlEvent& e)
{
    Json::Value v(Json::objectValue);
    v["event"] = "control";
    v["code"] = e.code;
    v["result"] = e.result;
    v["out"] = e.has_out ? Json::Value(e.out) : Json::Value();
    v["data_id"] = e.data_id;
    if (e.read_back) {
        v["rtn"] = e.answered ? Json::Value(e.rtn) : Json::Value();
        if (e.answered) v["rtn_text"] = rtn_meaning(e.rtn);
    }
    return v;
}

Json::Value event_value(const LineStateEvent& e)
{
    Json::Value v(Json::objectValue);
    v["event"] = "line";
    if (e.line != nullptr) v["line"] = *e.line;
    v["port"] = e.port;
    v["state"] = e.up ? "up" : "down";
    // A special time, such as not_a_date_time, has no calendar form and becomes null. The others
    // carry no zone of their own, so the Z is added here.
    v["since"] = e.since.is_special()
                     ? Json::Value()
                     : Json::Value(boost::posix_time::to_iso_extended_string(e.since) + "Z");
    v["retries"] = Json::UInt64(e.retries);
    if (!e.up) v["reason"] = e.reason;
    return v;
}

Json::Value event_value(const ControlResult& r)
{
    Json::Value v(Json::objectValue);
    v["request"] = r.request;
    if (!r.id.isNull()) v["id"] = r.id;
    // A request that was not carried out has no code, result or read-back to show: it gets "ok"
    // and "error" with what identifies it.
    if (r.carried_out) {
        v["code"] = r.request_event.code;
        v["result"] = r.request_event.result;
        v["read_back"] = r.read_back.has_out ? Json::Value(r.read_back.out) : Json::Value();
        v["rtn"] = r.read_back.answered ? Json::Value(r.read_back.rtn) : Json::Value();
        if (r.read_back.answered) v["rtn_text"] = rtn_meaning(r.read_back.rtn);
    }
    v["ok"] = r.error.empty();
    if (!r.error.empty()) v["error"] = r.error;
    return v;
}

namespace {

Json::Value counts_value(const yd::LineStats& s)
{
    Json::Value v(Json::objectValue);
    v["frames"] = Json::UInt64(s.frames);
    v["bad_frames"] = Json::UInt64(s.bad_frames);
    v["other_adr_frames"] = Json::UInt64(s.other_adr_frames);
    v["skipped_bytes"] = Json::UInt64(s.skipped_bytes);
    return v;
}

Json::Value damage_value(const yd::DamageCounts& d)
{
    Json::Value v(Json::objectValue);
    v["not_hex"] = Json::UInt64(d.not_hex);
    v["bad_lchksum"] = Json::UInt64(d.bad_lchksum);
    v["bad_length"] = Json::UInt64(d.bad_length);
    v["bad_chksum"] = Json::UInt64(d.bad_chksum);
    v["no_eoi"] = Json::UInt64(d.no_eoi);
    v["overrun"] = Json::UInt64(d.overrun);
    return v;
}

Json::Value address_value(const AddressReport& a)
{
    const standin::AddressCounts& c = a.counts;
    Json::Value v(Json::objectValue);
    v["adr"] = a.adr;
    Json::Value commands(Json::objectValue);
    for (std::size_t k = 0; k < c.commands.size(); ++k)
        if (c.commands[k] != 0)
            commands[hex_byte(unsigned(standin::AddressCounts::kFirstCommand + k))] =
                Json::UInt(c.commands[k]);
    v["commands"] = commands;
    Json::Value answers(Json::arrayValue);
    for (const standin::AnswerKind& k : c.answers) {
        if (k.count == 0) continue;
        Json::Value n(Json::objectValue);
        n["to"] = k.command == 0 ? Json::Value() : Json::Value(hex_byte(k.command));
        n["rtn"] = k.rtn;
        n["info"] = k.info;
        n["count"] = Json::UInt(k.count);
        answers.append(n);
    }
    v["answers"] = answers;
    if (c.other_answers != 0) v["other_answers"] = Json::UInt(c.other_answers);
    if (a.has_unit) {
        v["data_id"] = a.data_id;
        v["rounds"] = Json::UInt64(a.rounds);
        v["rounds_opened"] = Json::UInt64(a.rounds_opened);
        if (!a.reason.empty()) v["reason"] = a.reason;
        if (!a.note.empty()) v["note"] = a.note;
        if (a.silent) {
            Json::Value silent(Json::objectValue);
            silent["since"] =
                a.silent_since.is_special()
                    ? Json::Value()
                    : Json::Value(boost::posix_time::to_iso_extended_string(a.silent_since) + "Z");
            silent["reason"] = a.silent_reason;
            v["silent"] = silent;
        }
    }
    v["frames"] = Json::UInt64(c.frames);
    v["bad_frames"] = Json::UInt64(c.bad_frames);
    if (!a.has_unit) v["no_device"] = Json::UInt64(c.no_device);
    if (a.polled) {
        v["timeouts"] = Json::UInt64(a.timeouts);
        v["late_or_stray_dropped"] = Json::UInt64(c.dropped);
    } else {
        v["answers_without_command"] = Json::UInt64(c.stray_answers);
        // Shown when there were any: a summary without them stays as it was.
        if (c.withheld != 0) {
            v["withheld_answers"] = Json::UInt64(c.withheld);
            v["withheld_reason"] = withheld_reason(c);
        }
    }
    return v;
}

}  // namespace

// Starts from the object with the total counts and adds to it. The parts for the link and the
// history appear only when the run has them.
Json::Value event_value(const SummaryEvent& e)
{
    Json::Value v = counts_value(e.total);
    v["event"] = "summary";
    v["rounds"] = Json::UInt64(e.rounds);
    Json::Value lines(Json::arrayValue);
    for (const LineReport& l : e.lines) {
        Json::Value lv(Json::objectValue);
        lv["line"] = l.name;
        lv["frames"] = Json::UInt64(l.stats.frames);
        lv["bad_frames"] = Json::UInt64(l.stats.bad_frames);
        lv["skipped_bytes"] = Json::UInt64(l.stats.skipped_bytes);
        lv["damaged"] = damage_value(l.stats.damaged);
        Json::Value adrs(Json::arrayValue);
        for (const AddressReport& a : l.addresses) adrs.append(address_value(a));
        lv["addresses"] = adrs;
        if (l.outages > 0) {
            Json::Value down(Json::objectValue);
            down["outages"] = Json::UInt64(l.outages);
            // Divided as a double, so 1500 ms gives 1.5 and not 1.
            down["seconds"] = static_cast<double>(l.down_ms) / 1000;
            lv["down"] = down;
        }
        lines.append(lv);
    }
    v["lines"] = lines;
    if (!e.reason.empty()) v["reason"] = e.reason;
    if (e.has_link) {
        Json::Value m(Json::objectValue);
        m["published"] = Json::UInt64(e.link.published);
        m["acked"] = Json::UInt64(e.link.acked);
        m["waiting"] = Json::UInt64(e.link.waiting);
        m["lost"] = Json::UInt64(e.link.lost);
        v["mqtt"] = m;
    }
    if (e.has_history) {
        Json::Value h(Json::objectValue);
        h["rows"] = Json::UInt64(e.history.rows);
        h["bytes"] = Json::UInt64(e.history.bytes);
        h["pruned"] = Json::UInt64(e.history.pruned);
        if (e.history.not_stored > 0) h["not_stored"] = Json::UInt64(e.history.not_stored);
        v["history"] = h;
    }
    return v;
}

Json::Value event_value(const UnitHealthEvent& e)
{
    Json::Value v(Json::objectValue);
    v["event"] = "unit";
    v["data_id"] = e.data_id;
    if (e.line != nullptr) v["line"] = *e.line;
    v["adr"] = e.adr;
    v["answering"] = e.answering;
    if (!e.since.is_special())
        v["since"] = boost::posix_time::to_iso_extended_string(e.since) + "Z";
    if (!e.answering) v["reason"] = e.reason;
    if (e.change == UnitHealthEvent::Change::kLate) {
        v["late"] = e.late;
        v["late_answers"] = Json::UInt64(e.late_answers);
        if (e.lateness_ms >= 0) v["lateness_ms"] = Json::Int64(e.lateness_ms);
        if (e.late) v["late_reason"] = e.late_reason;
    }
    return v;
}

void JsonSink::on_record(const RecordEvent& e)
{
    writer_.append(batch_, e.data_type, e.data_id, e.line_name(), e.bytes.data(), e.bytes.size(),
                   e.named());
}

void JsonSink::on_alarm_point(const AlarmPointEvent& e)
{
    // A string that lasts, for the call to refer to. A temporary in its place would make the
    // conditional copy the line's name for each alarm.
    static const std::string none;
    if (!writer_.alarm_point(batch_, e.level, e.key, e.alarm_id, e.text, e.detail, e.active,
                             e.index, e.change_name(), e.data_id,
                             e.line != nullptr ? *e.line : none))
        out_.write_to(batch_, event_value(e));
}

void JsonSink::on_ao_report(const AoReportEvent& e)
{
    // Goes to the same batch as records and alarm points, which keeps the events in the order they
    // came.
    out_.write_to(batch_, event_value(e));
}

void JsonSink::on_control(const ControlEvent& e)
{
    out_.write_to(batch_, event_value(e));
}

void JsonSink::on_summary(const SummaryEvent& e)
{
    // The summary waits in the batch as well, and the destructor does not send it: batch_end() has
    // to follow.
    out_.write_to(batch_, event_value(e));
}

void JsonSink::on_unit_health(const UnitHealthEvent& e)
{
    out_.write_to(batch_, event_value(e));
}

void JsonSink::on_line_state(const LineStateEvent& e)
{
    out_.write_to(batch_, event_value(e));
}

void JsonSink::batch_end()
{
    if (batch_.empty()) return;
    // The text is copied or written out before the call returns, so the batch can be cleared right
    // after it.
    out_.write_lines(batch_.data(), batch_.size());
    batch_.clear();
    // A batch smaller than a block was only gathered by write_lines(); this sends it now, so
    // readers see each batch as it ends.
    out_.flush();
}

}  // namespace tool

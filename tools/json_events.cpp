// SPDX-License-Identifier: MIT
#include "tools/json_events.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <system_error>

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "device/record.h"
#include "tools/session.h"
#include "tools/text_output.h"

namespace tool {

/** A stream buffer that adds to a string: jsoncpp writes into the block. */
class EventOutput::Appender : public std::streambuf {
public:
    explicit Appender(std::string& s) : s_(&s) {}
    void target(std::string& s) { s_ = &s; }

protected:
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

EventOutput::EventOutput(int fd) : fd_(fd), per_line_(::isatty(fd) == 1)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = 7;
    writer_.reset(builder.newStreamWriter());
    buf_.reserve(2 * kBlock);
    appender_ = std::make_unique<Appender>(buf_);
    stream_ = std::make_unique<std::ostream>(appender_.get());
}

EventOutput::~EventOutput()
{
    try {
        flush();
    } catch (const std::exception&) {
        // The reader went away; nothing is left to tell.
    }
}

std::string EventOutput::text(const Json::Value& value) const
{
    std::ostringstream os;
    writer_->write(value, &os);
    return os.str();
}

void EventOutput::set_text(bool text)
{
    if (text)
        text_ = std::make_unique<TextFormatter>();
    else
        text_.reset();
}

void EventOutput::write(const Json::Value& event)
{
    if (text_) {
        buf_ += text_->format({event});
        line_done();
        return;
    }
    writer_->write(event, stream_.get());
    buf_ += '\n';
    line_done();
}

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
    if (text_) {
        static const std::unique_ptr<Json::CharReader> reader(
            Json::CharReaderBuilder().newCharReader());
        std::vector<Json::Value> events;
        const char* end = text + n;
        for (const char* line = text; line < end;) {
            const char* eol = static_cast<const char*>(
                std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
            if (eol == nullptr) eol = end;
            Json::Value v;
            if (reader->parse(line, eol, &v, nullptr)) events.push_back(std::move(v));
            line = eol + 1;
        }
        buf_ += text_->format(events);
        line_done();
        return;
    }
    buf_.append(text, n);
    line_done();
}

void EventOutput::line_done()
{
    if (per_line_ || buf_.size() >= kBlock) flush();
}

void EventOutput::flush()
{
    std::size_t done = 0;
    while (done < buf_.size()) {
        std::size_t chunk = buf_.size() - done;
        if (interrupted()) {
            // Interrupted, the run must end soon: output nobody reads is
            // given up after a short wait, not waited for in write(2). A
            // write of PIPE_BUF bytes or less does not block once poll says
            // the descriptor takes output.
            pollfd p{fd_, POLLOUT, 0};
            if (abandoned_ || ::poll(&p, 1, 200) <= 0 || (p.revents & POLLOUT) == 0) {
                abandoned_ = true;
                buf_.clear();
                return;
            }
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);
        }
        const ssize_t w = ::write(fd_, buf_.data() + done, chunk);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            buf_.erase(0, done);
            throw std::system_error(errno, std::generic_category(), "standard output");
        }
        done += static_cast<std::size_t>(w);
    }
    buf_.clear();
}

const char* rtn_meaning(int rtn)
{
    switch (rtn) {
        case 0x00: return "normal";
        case 0x01: return "VER error";
        case 0x02: return "CHKSUM error";
        case 0x03: return "LCHKSUM error";
        case 0x04: return "CID2 invalid";
        case 0x05: return "command format error";
        case 0x06: return "invalid data";
        default: return rtn >= 0x80 && rtn <= 0xEF ? "device-defined" : "unknown";
    }
}

std::string to_hex(const unsigned char* data, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

namespace {
Json::Value byte_array(const std::uint8_t* p, std::size_t n)
{
    Json::Value a(Json::arrayValue);
    for (std::size_t i = 0; i < n; ++i) a.append(Json::UInt(p[i]));
    return a;
}
}  // namespace

std::string stamp_time(const unsigned char* p)
{
    const unsigned year = (unsigned{p[0]} << 8) | p[1];
    if (p[2] < 1 || p[2] > 12 || p[3] < 1 || p[3] > 31 || p[4] > 23 || p[5] > 59 || p[6] > 59)
        return {};
    char t[40];
    std::snprintf(t, sizeof t, "%04u-%02u-%02uT%02u:%02u:%02u", year, unsigned{p[2]},
                  unsigned{p[3]}, unsigned{p[4]}, unsigned{p[5]}, unsigned{p[6]});
    return t;
}

std::string number_text(double v)
{
    // jsoncpp's own way with "precision" 7 (EventOutput).
    char t[40];
    std::snprintf(t, sizeof t, "%.7g", v);
    std::string out = t;
    if (out.find('.') == std::string::npos && out.find('e') == std::string::npos) out += ".0";
    return out;
}

namespace {
double analog_value(const unsigned char* data, unsigned k)
{
    const unsigned char* p = data + offsetof(VELDRANO_t, analog) + 2 * k;
    return static_cast<std::int16_t>(p[0] | (p[1] << 8));
}
}  // namespace

Json::Value record_fields(const unsigned char* data, std::size_t n)
{
    Json::Value v(Json::objectValue);
    v["hex"] = to_hex(data, n);
    if (n != sizeof(VELDRANO_t)) return v;
    Json::Value analog(Json::arrayValue);
    for (std::size_t k = 0; k < 18; ++k) {
        const unsigned char* p = data + offsetof(VELDRANO_t, analog) + 2 * k;
        analog.append(Json::Int(static_cast<std::int16_t>(p[0] | (p[1] << 8))));
    }
    v["analog"] = analog;
    v["status"] = byte_array(data + offsetof(VELDRANO_t, status), 9);
    v["alarms"] = byte_array(data + offsetof(VELDRANO_t, alarms), 35);
    v["params"] = byte_array(data + offsetof(VELDRANO_t, params), 33);
    v["stamp"] = to_hex(data + offsetof(VELDRANO_t, stamp), 7);
    const std::string time = stamp_time(data + offsetof(VELDRANO_t, stamp));
    v["time"] = time.empty() ? Json::Value() : Json::Value(time);
    return v;
}

Json::Value record_event(int data_type, std::int32_t data_id, const unsigned char* data,
                         std::size_t n, const ValueNames* names)
{
    Json::Value v = record_fields(data, n);
    if (names != nullptr && !names->empty() && n == sizeof(VELDRANO_t)) {
        Json::Value values(Json::arrayValue);
        for (const ValueName& name : *names) {
            Json::Value e(Json::objectValue);
            e["index"] = name.index;
            e["name"] = name.name;
            e["unit"] = name.unit;
            e["value"] = analog_value(data, name.index) * name.scale;
            values.append(e);
        }
        v["values"] = values;
    }
    v["event"] = "record";
    v["data_type"] = data_type;
    v["data_id"] = data_id;
    return v;
}

struct RecordWriter::Impl {
    // RapidJSON's own buffer: reserved writes, kept between events.
    rapidjson::StringBuffer stream;
    rapidjson::Writer<rapidjson::StringBuffer> writer{stream};

    void begin()
    {
        stream.Clear();
        writer.Reset(stream);
    }
    void end(std::string& out)
    {
        out.append(stream.GetString(), stream.GetSize());
        out += '\n';
    }
    std::string hex;

    void key(const char* k) { writer.Key(k, static_cast<rapidjson::SizeType>(std::strlen(k))); }
    void string(const std::string& t)
    {
        writer.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    }
    void hex_string(const unsigned char* p, std::size_t n)
    {
        static const char digits[] = "0123456789abcdef";
        hex.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            hex[2 * i] = digits[p[i] >> 4];
            hex[2 * i + 1] = digits[p[i] & 0x0F];
        }
        writer.String(hex.data(), static_cast<rapidjson::SizeType>(hex.size()));
    }
    void bytes(const char* k, const unsigned char* p, std::size_t n)
    {
        key(k);
        writer.StartArray();
        for (std::size_t i = 0; i < n; ++i) writer.Uint(p[i]);
        writer.EndArray();
    }
};

RecordWriter::RecordWriter() : impl_(std::make_unique<Impl>()) {}
RecordWriter::~RecordWriter() = default;

void RecordWriter::append(std::string& out, int data_type, std::int32_t data_id,
                          const std::string& line, const unsigned char* data, std::size_t n,
                          const ValueNames* names)
{
    // Members in name order, as jsoncpp writes record_event().
    Impl& w = *impl_;
    w.begin();
    w.writer.StartObject();
    const bool full = n == sizeof(VELDRANO_t);
    if (full) {
        w.bytes("alarms", data + offsetof(VELDRANO_t, alarms), 35);
        w.key("analog");
        w.writer.StartArray();
        for (std::size_t k = 0; k < 18; ++k) {
            const unsigned char* p = data + offsetof(VELDRANO_t, analog) + 2 * k;
            w.writer.Int(static_cast<std::int16_t>(p[0] | (p[1] << 8)));
        }
        w.writer.EndArray();
    }
    w.key("data_id");
    w.writer.Int(data_id);
    w.key("data_type");
    w.writer.Int(data_type);
    w.key("event");
    w.writer.String("record", 6);
    w.key("hex");
    w.hex_string(data, n);
    if (!line.empty()) {
        w.key("line");
        w.string(line);
    }
    if (full) {
        w.bytes("params", data + offsetof(VELDRANO_t, params), 33);
        w.key("stamp");
        w.hex_string(data + offsetof(VELDRANO_t, stamp), 7);
        w.bytes("status", data + offsetof(VELDRANO_t, status), 9);
        w.key("time");
        const std::string time = stamp_time(data + offsetof(VELDRANO_t, stamp));
        if (time.empty())
            w.writer.Null();
        else
            w.string(time);
        if (names != nullptr && !names->empty()) {
            w.key("values");
            w.writer.StartArray();
            for (const ValueName& name : *names) {
                w.writer.StartObject();
                w.key("index");
                w.writer.Uint(name.index);
                w.key("name");
                w.string(name.name);
                w.key("unit");
                w.string(name.unit);
                w.key("value");
                const std::string v = number_text(analog_value(data, name.index) * name.scale);
                w.writer.RawValue(v.data(), v.size(), rapidjson::kNumberType);
                w.writer.EndObject();
            }
            w.writer.EndArray();
        }
    }
    w.writer.EndObject();
    w.end(out);
}

bool RecordWriter::alarm_point(std::string& out, int level, const std::string& key,
                               const std::string& alarm_id, const std::string& text,
                               const std::string& detail, bool active, unsigned index,
                               const char* change, std::int32_t data_id, const std::string& line)
{
    for (const std::string* t : {&key, &alarm_id, &text, &detail, &line})
        for (const char c : *t)
            if (static_cast<unsigned char>(c) < 0x20) return false;
    Impl& w = *impl_;
    w.begin();
    w.writer.StartObject();
    w.key("active");
    w.writer.Bool(active);
    w.key("alarm_id");
    w.string(alarm_id);
    if (change != nullptr) {
        w.key("change");
        w.writer.String(change);
    }
    w.key("data_id");
    w.writer.Int(data_id);
    w.key("detail");
    w.string(detail);
    w.key("event");
    w.writer.String("alarm_point", 11);
    w.key("index");
    w.writer.Uint(index);
    w.key("key");
    w.string(key);
    w.key("level");
    w.writer.Int(level);
    if (!line.empty()) {
        w.key("line");
        w.string(line);
    }
    w.key("text");
    w.string(text);
    w.writer.EndObject();
    w.end(out);
    return true;
}

}  // namespace tool

// SPDX-License-Identifier: MIT
#include "host/standin/line.h"

#include <algorithm>
#include <cstring>

#include "host/standin/device_state.h"

namespace standin {

namespace {
const AddressCounts kNothingHeard{};

// The air-conditioning unit's device type, whose queries' answers have
// the sizes below.
constexpr std::uint8_t kUnitCid1 = 0x60;

// The INFO sizes a query's RTN 0 answer can have; 0 ends a list.
struct AnswerSizes {
    std::uint8_t cid2;
    std::uint16_t info[3];
};
constexpr AnswerSizes kAnswerSizes[] = {
    {0x42, {36, 37, 38}}, {0x43, {10, 0, 0}}, {0x44, {36, 0, 0}}, {0x47, {33, 0, 0}}};

std::size_t info_size(const unsigned char* decoded)
{
    return static_cast<std::size_t>(decoded[4] | (decoded[5] << 8)) / 2;
}

// An RTN 0 answer of the unit's device type.
bool unit_answer(const unsigned char* decoded)
{
    return decoded[3] == 0 && decoded[2] == kUnitCid1;
}

// A 0x42 answer a byte or two longer than its 18 values: is its first byte
// shaped like a data flag, and is there a count byte 6 behind the twelfth
// value (12 values, the count byte, 6 values: 13 bytes from the end)?
void take_analog_signs(AddressCounts& c, std::uint8_t to, const unsigned char* decoded,
                       std::size_t info)
{
    if (to != 0x42 || !unit_answer(decoded) || info < 37 || info > 38) return;
    const unsigned char* data = decoded + yd::kDecodedHeader;
    AddressCounts::AnalogSigns& s = c.analog_signs[info - 37];
    ++s.answers;
    if ((data[0] & ~0x11u) == 0) ++s.dataflag;
    if (data[info - 13] == 6) ++s.count_byte;
}
}  // namespace

bool is_query(std::uint8_t cid2)
{
    for (const AnswerSizes& l : kAnswerSizes)
        if (l.cid2 == cid2) return true;
    return false;
}

bool is_answer_size(std::uint8_t cid2, std::size_t info)
{
    for (const AnswerSizes& l : kAnswerSizes)
        if (l.cid2 == cid2)
            for (const std::uint16_t n : l.info)
                if (n != 0 && n == info) return true;
    return false;
}

// The line's own part: a pointer per address and at most a KiB more; the
// counts are per address heard, apart.
static_assert(sizeof(Line) <= 256 * sizeof(void*) + 1024, "a line object of a pointer an address");

Line::Line() = default;

Line::~Line()
{
    for (PMBusProtocol* dev : devices_) state_of(*dev).line = nullptr;
}

void Line::add(PMBusProtocol& dev)
{
    DeviceState& s = state_of(dev);
    if (s.line == this) return;
    if (s.line != nullptr) s.line->remove(dev);
    s.line = this;
    devices_.push_back(&dev);
    readdress();
}

void Line::remove(PMBusProtocol& dev)
{
    release_held();
    const auto it = std::find(devices_.begin(), devices_.end(), &dev);
    if (it == devices_.end()) return;
    devices_.erase(it);
    state_of(dev).line = nullptr;
    readdress();
}

void Line::readdress()
{
    release_held();
    for (const auto& a : by_adr_)
        if (a) a->dev = nullptr;
    any_adr_ = nullptr;
    // Every device's own address has its entry, the address it sends with
    // when it takes any: send counts into it and makes none.
    for (PMBusProtocol* dev : devices_) {
        const DeviceState& s = state_of(*dev);
        Address& a = entry(s.adr);
        if (s.any_adr)
            any_adr_ = dev;
        else
            a.dev = dev;
    }
}

Line::Address& Line::add_entry(std::uint8_t adr)
{
    by_adr_[adr] = std::make_unique<Address>();
    return *by_adr_[adr];
}

const AddressCounts& Line::counts(std::uint8_t adr) const
{
    const Address* a = by_adr_[adr].get();
    return a != nullptr ? a->counts : kNothingHeard;
}

PMBusProtocol* Line::device_at(std::uint8_t adr) const
{
    const Address* a = by_adr_[adr].get();
    return a != nullptr ? a->dev : nullptr;
}

void Line::receive(const unsigned char* data, std::size_t n)
{
    decoder_.feed(data, n, [this](yd::FrameEvent ev, const unsigned char* decoded, std::size_t) {
        on_frame(ev, decoded);
    });
}

void Line::end_of_input()
{
    decoder_.finish([this](yd::FrameEvent ev, const unsigned char* decoded, std::size_t) {
        on_frame(ev, decoded);
    });
    release_held();
}

void Line::on_frame(yd::FrameEvent ev, const unsigned char* decoded)
{
    if (ev == yd::FrameEvent::kDamaged) {
        // It breaks the evidence of its address, or of every one when its
        // ADR cannot be read.
        if (held_count_ != 0) {
            const int adr = decoder_.damaged_adr();
            if (adr < 0) {
                release_held();
            } else {
                release_for_device_of(static_cast<std::uint8_t>(adr));
                if (Address* a = by_adr_[static_cast<std::size_t>(adr)].get()) release(*a);
            }
        }
        damaged_frame();
        return;
    }
    const bool echo = is_echo();
    Address& a = entry(decoded[1]);
    if (held_count_ != 0) {
        release_for_device_of(decoded[1]);
        if (a.held_size != 0) {
            if (!echo && answers_after_held(a, decoded))
                withhold(a);
            else
                release(a);
        }
    }
    if (decoded[3] == 0 && master_ == nullptr && !echo && !releasing_ && may_be_late(a, decoded)) {
        hold(a, decoded);
        return;
    }
    on_good_frame(a, decoded, echo);
}

bool Line::may_be_late(const Address& a, const unsigned char* decoded)
{
    return unit_answer(decoded) && a.last_unanswered && a.earlier_command != 0 &&
           a.earlier_cid1 == kUnitCid1 && a.last_cid1 == kUnitCid1 &&
           a.earlier_command != a.last_command && is_query(a.last_command) &&
           is_answer_size(a.earlier_command, info_size(decoded));
}

bool Line::answers_after_held(const Address& a, const unsigned char* decoded)
{
    if (!unit_answer(decoded) || !is_answer_size(a.last_command, info_size(decoded))) return false;
    // A repeated answer is no evidence.
    const std::size_t n = yd::kDecodedHeader + info_size(decoded);
    return n != a.held_size || std::memcmp(decoded + 4, a.held.data() + 4, n - 4) != 0;
}

void Line::hold(Address& a, const unsigned char* decoded)
{
    a.held_size = static_cast<std::uint8_t>(yd::kDecodedHeader + info_size(decoded));
    a.held_at = now_;
    std::memcpy(a.held.data(), decoded, a.held_size);
    held_adrs_[held_count_++] = decoded[1];
}

void Line::unhold(Address& a)
{
    a.held_size = 0;
    held_count_ = static_cast<std::size_t>(
        std::remove(held_adrs_.begin(), held_adrs_.begin() + held_count_, a.held[1]) -
        held_adrs_.begin());
}

void Line::withhold(Address& a)
{
    unhold(a);
    ++a.counts.frames;
    ++a.counts.withheld;
    a.counts.withheld_to = a.earlier_command;
    a.counts.withheld_before = a.last_command;
    a.counts.withheld_late_ms =
        now_ == TimePoint{}
            ? -1
            : std::chrono::duration_cast<std::chrono::milliseconds>(now_ - a.earlier_at).count();
    // The earlier query is answered; the later one's answer comes next.
    a.earlier_command = 0;
}

void Line::release(Address& a)
{
    if (a.held_size == 0) return;
    unhold(a);
    // Nothing is held while it is handed over (a host answering inside
    // write_pmbus_cmd), so the buffer stays as it is.
    releasing_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{releasing_};
    on_good_frame(a, a.held.data(), false);
}

void Line::release_for_device_of(std::uint8_t adr)
{
    const Address* to = by_adr_[adr].get();
    PMBusProtocol* dev = to != nullptr ? device_of(*to) : any_adr_;
    if (dev == nullptr) return;
    for (std::size_t k = 0; k < held_count_;) {
        Address& h = *by_adr_[held_adrs_[k]];
        if (held_adrs_[k] != adr && device_of(h) == dev)
            release(h);  // off the list: the next is at k now
        else
            ++k;
    }
}

void Line::release_held()
{
    while (held_count_ != 0) release(*by_adr_[held_adrs_[0]]);
}

void Line::release_held_before(TimePoint t)
{
    for (std::size_t k = 0; k < held_count_;) {
        Address& h = *by_adr_[held_adrs_[k]];
        if (h.held_at <= t)
            release(h);
        else
            ++k;
    }
}

Line::TimePoint Line::held_since() const
{
    TimePoint first = TimePoint::max();
    for (std::size_t k = 0; k < held_count_; ++k)
        first = std::min(first, by_adr_[held_adrs_[k]]->held_at);
    return first;
}

void Line::on_good_frame(Address& a, const unsigned char* decoded, bool echo)
{
    const std::uint8_t adr = decoded[1];
    ++a.counts.frames;
    // CID2 0x41..0x7F is a command; an answer carries RTN 0x00..0x06 or
    // a device-defined 0x80..0xEF.
    const bool command = decoded[3] >= 0x41 && decoded[3] <= 0x7F;
    const bool stray = master_ == nullptr && !command && a.last_command == 0;
    if (master_ == nullptr && command)
        count_command(a, decoded[3], decoded[2], now_);
    else if (!command && !echo)
        count_answer(a, decoded);
    PMBusProtocol* dev = a.dev;
    if (dev == nullptr) dev = any_adr_;
    if (dev == nullptr && discover_) dev = discover_(adr);
    if (dev == nullptr) {
        ++a.counts.no_device;
        ++other_adr_frames_;
        return;
    }
    if (echo) return;
    if (stray) ++a.counts.stray_answers;
    if (master_ != nullptr && !master_->answers(*dev, decoded)) {
        ++a.counts.dropped;
        return;
    }
    deliver(*dev, decoded);
}

void Line::count_command(Address& a, std::uint8_t cid2, std::uint8_t cid1, TimePoint at)
{
    if (cid2 >= AddressCounts::kFirstCommand)
        ++a.counts.commands[cid2 - AddressCounts::kFirstCommand];
    a.earlier_command = a.last_unanswered ? a.last_command : 0;
    a.earlier_cid1 = a.last_cid1;
    a.earlier_at = a.last_at;
    a.last_unanswered = true;
    a.last_command = cid2;
    a.last_cid1 = cid1;
    a.last_at = at;
}

void Line::count_answer(Address& a, const unsigned char* decoded)
{
    AddressCounts& c = a.counts;
    const std::uint8_t to = a.last_command;
    a.last_command = 0;
    a.earlier_command = 0;
    a.last_unanswered = false;
    const auto info = static_cast<std::uint16_t>(info_size(decoded));
    take_analog_signs(c, to, decoded, info);
    for (AnswerKind& k : c.answers) {
        if (k.count == 0) k = AnswerKind{to, decoded[3], info, 0};
        if (k.command == to && k.rtn == decoded[3] && k.info == info) {
            ++k.count;
            return;
        }
    }
    ++c.other_answers;
}

void Line::deliver(PMBusProtocol& dev, const unsigned char* decoded)
{
    // rx_frame must not outlive the decoder's buffer, also when the device throws.
    struct Clear {
        const unsigned char*& p;
        ~Clear() { p = nullptr; }
    } clear{dev.rx_frame};
    dev.rx_frame = decoded;
    dev.process_payload();
}

void Line::damaged_frame()
{
    const int adr = decoder_.damaged_adr();
    if (adr >= 0) {
        Address& a = entry(static_cast<std::uint8_t>(adr));
        ++a.counts.bad_frames;
        if (const auto kind = decoder_.last_damage()) ++(a.counts.damaged.*kind);
        // A damaged frame may have been an answer: no evidence of a late
        // one until the master asks twice again.
        a.earlier_command = 0;
        a.last_unanswered = false;
    } else {
        for (const auto& a : by_adr_)
            if (a) a->earlier_command = 0, a->last_unanswered = false;
    }
    // Polling, a damaged frame is the answer of the open exchange, whatever
    // its damaged ADR says. Listening, the ADR characters, where readable,
    // name the unit it came from or was meant for. Otherwise whose frame it
    // was is not known, so every device hears of it: a device that loses a
    // frame it waited for must not wait on for it.
    // A readable ADR of no device on the line is another unit's frame.
    PMBusProtocol* dev = master_ != nullptr ? master_->damaged() : nullptr;
    if (master_ == nullptr && adr >= 0) {
        dev = device_at(static_cast<std::uint8_t>(adr));
        if (dev == nullptr) dev = any_adr_;
        if (dev == nullptr) return;
    }
    if (dev != nullptr) {
        dev->process_error();
        return;
    }
    for (PMBusProtocol* d : devices_) d->process_error();
}

bool Line::is_echo()
{
    if (!echo_pending_.load(std::memory_order_acquire)) return false;
    const std::lock_guard<std::mutex> lock(tx_mutex_);
    if (!echo_pending_ || decoder_.text_size() + 2 != tx_size_ ||
        std::memcmp(decoder_.text(), tx_.data() + 1, decoder_.text_size()) != 0)
        return false;
    echo_pending_ = false;
    return true;
}

int Line::send(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2,
               const unsigned char* info, std::size_t len)
{
    const DeviceState& s = state_of(dev);
    const std::lock_guard<std::mutex> lock(tx_mutex_);
    if (tx_.size() < yd::encoded_size(len)) tx_.resize(yd::encoded_size(len));
    tx_size_ = yd::encode_frame(s.ver, s.adr, cid1, cid2, info, len, tx_.data());
    echo_pending_ = s.drop_echo;
    return dev.SendData(tx_.data(), static_cast<unsigned int>(tx_size_));
}

void Line::on_the_line(const unsigned char* frame, std::size_t n)
{
    // SOI, then VER ADR CID1 CID2 as two upper-case hex digits each.
    if (n < 9) return;
    const auto byte_at = [frame](std::size_t i) {
        const auto nibble = [](unsigned char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        return static_cast<std::uint8_t>(nibble(frame[i]) << 4 | nibble(frame[i + 1]));
    };
    Address* a = by_adr_[byte_at(3)].get();
    if (a != nullptr) count_command(*a, byte_at(7), byte_at(5), now_);
}

yd::LineStats Line::stats() const
{
    yd::LineStats st = decoder_.stats();
    st.other_adr_frames += other_adr_frames_;
    return st;
}

}  // namespace standin

// SPDX-License-Identifier: MIT
#include "host/standin/line.h"

#include <algorithm>
#include <cstring>

#include "host/standin/device_state.h"

namespace standin {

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
    const auto it = std::find(devices_.begin(), devices_.end(), &dev);
    if (it == devices_.end()) return;
    devices_.erase(it);
    state_of(dev).line = nullptr;
    readdress();
}

void Line::readdress()
{
    by_adr_.fill(nullptr);
    any_adr_ = nullptr;
    for (PMBusProtocol* dev : devices_) {
        const DeviceState& s = state_of(*dev);
        if (s.any_adr)
            any_adr_ = dev;
        else
            by_adr_[s.adr] = dev;
    }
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
}

void Line::on_frame(yd::FrameEvent ev, const unsigned char* decoded)
{
    if (ev == yd::FrameEvent::kDamaged) {
        damaged_frame();
        return;
    }
    const std::uint8_t adr = decoded[1];
    AddressCounts& c = counts_[adr];
    ++c.frames;
    // CID2 0x41..0x7F is a command; an answer carries RTN 0x00..0x06 or
    // a device-defined 0x80..0xEF.
    const bool command = decoded[3] >= 0x41 && decoded[3] <= 0x7F;
    const bool echo = is_echo();
    const bool stray = master_ == nullptr && !command && last_command_[adr] == 0;
    if (master_ == nullptr && command)
        count_command(adr, decoded[3]);
    else if (!command && !echo)
        count_answer(adr, decoded);
    PMBusProtocol* dev = by_adr_[adr];
    if (dev == nullptr) dev = any_adr_;
    if (dev == nullptr && discover_) dev = discover_(adr);
    if (dev == nullptr) {
        ++c.no_device;
        ++other_adr_frames_;
        return;
    }
    if (echo) return;
    if (stray) ++c.stray_answers;
    if (master_ != nullptr && !master_->answers(*dev, decoded)) {
        ++c.dropped;
        return;
    }
    deliver(*dev, decoded);
}

void Line::count_command(std::uint8_t adr, std::uint8_t cid2)
{
    AddressCounts& c = counts_[adr];
    if (cid2 >= AddressCounts::kFirstCommand) ++c.commands[cid2 - AddressCounts::kFirstCommand];
    last_command_[adr] = cid2;
}

void Line::count_answer(std::uint8_t adr, const unsigned char* decoded)
{
    AddressCounts& c = counts_[adr];
    const std::uint8_t to = last_command_[adr];
    last_command_[adr] = 0;
    const auto info = static_cast<std::uint16_t>((decoded[4] | (decoded[5] << 8)) / 2);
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
    if (adr >= 0) ++counts_[static_cast<std::size_t>(adr)].bad_frames;
    // Polling, a damaged frame is the answer of the open exchange, whatever
    // its damaged ADR says. Listening, the ADR characters, where readable,
    // name the unit it came from or was meant for. Otherwise whose frame it
    // was is not known, so every device hears of it: a device that loses a
    // frame it waited for must not wait on for it.
    // A readable ADR of no device on the line is another unit's frame.
    PMBusProtocol* dev = master_ != nullptr ? master_->damaged() : nullptr;
    if (master_ == nullptr && adr >= 0) {
        dev = by_adr_[static_cast<std::size_t>(adr)];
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
        std::memcmp(decoder_.text(), tx_ + 1, decoder_.text_size()) != 0)
        return false;
    echo_pending_ = false;
    return true;
}

int Line::send(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2,
               const unsigned char* info, std::size_t len)
{
    const DeviceState& s = state_of(dev);
    const std::lock_guard<std::mutex> lock(tx_mutex_);
    tx_size_ = yd::encode_frame(s.ver, s.adr, cid1, cid2, info, len, tx_);
    if (master_ != nullptr) count_command(s.adr, cid2);
    echo_pending_ = s.drop_echo;
    return dev.SendData(tx_, static_cast<unsigned int>(tx_size_));
}

yd::LineStats Line::stats() const
{
    yd::LineStats st = decoder_.stats();
    st.other_adr_frames += other_adr_frames_;
    return st;
}

}  // namespace standin

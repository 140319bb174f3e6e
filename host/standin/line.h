// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/api/serial_device.h"
#include "host/standin/frame.h"

namespace standin {

/** What the master of a line knows of its open exchange (LineMaster). */
class Exchange {
public:
    virtual ~Exchange() = default;
    /** A good frame for dev: whether it answers the exchange open with dev,
     *  which it then ends; a frame it does not answer is dropped. */
    virtual bool answers(PMBusProtocol& dev, const unsigned char* decoded) = 0;
    /** A damaged frame arrived: the device whose exchange it ended, or null
     *  when none was open. */
    virtual PMBusProtocol* damaged() = 0;
};

/** Answers of one kind at one address: to which command, with which RTN
 *  and how many INFO bytes. */
struct AnswerKind {
    std::uint8_t command = 0;  // CID2 of the command it followed; 0: none heard or sent
    std::uint8_t rtn = 0;
    std::uint16_t info = 0;  // INFO bytes
    std::uint32_t count = 0;
};

/** Whether an RTN 0 answer of info INFO bytes has exactly a size the
 *  answer to the CID1 0x60 query cid2 has: 0x42 18 values (36 bytes), a
 *  byte more with a data flag or the polled layout's count byte, two with
 *  both; 0x43 10 bytes, 0x44 36, 0x47 33. False for any other command. */
HOST_API bool is_answer_size(std::uint8_t cid2, std::size_t info);
/** Whether cid2 is one of the unit's four queries, 0x42, 0x43, 0x44, 0x47. */
HOST_API bool is_query(std::uint8_t cid2);

/** Counts of one address on a line. */
struct AddressCounts {
    static constexpr std::size_t kAnswerKinds = 8;
    static constexpr unsigned kFirstCommand = 0x40;

    std::uint64_t frames = 0;         // good frames
    std::uint64_t bad_frames = 0;     // damaged frames whose ADR characters name it
    yd::DamageCounts damaged;         // those frames by kind
    std::uint64_t no_device = 0;      // good frames with no device at the address
    std::uint64_t stray_answers = 0;  // answers that followed no command (listening)
    std::uint64_t dropped = 0;        // frames that answered no open exchange (polling)
    /** Late answers withheld (listening): the master asked two queries
     *  with no answer between them, then two different answers came, each
     *  of exactly the size its query's answer has, the earlier query's
     *  first. That first one answered the earlier query, late; it is not
     *  handed to the device, which waits for the later query's answer. */
    std::uint64_t withheld = 0;
    std::uint8_t withheld_to = 0;      // the query the last one withheld answered
    std::uint8_t withheld_before = 0;  // the query asked after it, answered next
    /** How long after its query the last one withheld came; -1 when the
     *  line does not know the time (a capture). */
    std::int64_t withheld_late_ms = -1;
    /** Commands heard (listening) or sent (polling), by CID2 0x40..0x7F. */
    std::array<std::uint32_t, 0x40> commands{};
    /** The answers by kind, kinds in the order first heard; answers of a
     *  kind beyond the first kAnswerKinds are counted in other_answers. */
    std::array<AnswerKind, kAnswerKinds> answers{};
    std::uint32_t other_answers = 0;

    std::uint32_t command_count(std::uint8_t cid2) const
    {
        return cid2 >= kFirstCommand && cid2 < kFirstCommand + commands.size()
                   ? commands[cid2 - kFirstCommand]
                   : 0;
    }

    /** What the 0x42 answers (RTN 0) of 37 and 38 INFO bytes carried, to
     *  tell a data-flag byte before the values from the polled layout's
     *  count byte after the twelfth value. */
    struct AnalogSigns {
        std::uint32_t answers = 0;
        /** A first byte that can be a data flag: no bit set but 0 and 4. */
        std::uint32_t dataflag = 0;
        /** 6, the number of values after it, where the polled layout has
         *  its count byte: 13 bytes before the end. */
        std::uint32_t count_byte = 0;
    };
    /** [0] the 37-byte answers, [1] the 38-byte ones. */
    std::array<AnalogSigns, 2> analog_signs{};
};

/** One serial line and the devices on it: one frame decoder for what is
 *  received, one send buffer and the echo filter for what is sent.
 *
 *  Received frames are handed to the device at their ADR: rx_frame is set
 *  for the call of process_payload and null again afterwards. A device whose
 *  settings say "adr": "any" takes the frames no other device on the line
 *  is addressed by. A frame for an address with no device is counted.
 *
 *  Listening, every frame heard reaches its device, commands of the other
 *  master included. Polling (set_master), a frame reaches its device only
 *  when it answers the open exchange.
 *
 *  The line keeps counts only for the addresses heard or given a device:
 *  an entry is made on first use, found by a table of pointers by address. */
class HOST_API Line {
public:
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    /** Puts dev on this line, at the address its settings give (InitSetting
     *  may run before or after); it leaves the line it was on. */
    void add(PMBusProtocol& dev);
    void remove(PMBusProtocol& dev);
    /** Takes the devices' addresses again, after a device's settings changed. */
    void readdress();

    /** Called for a good frame for an address with no device: the device
     *  it returns (put on this line) takes the frame, null none. */
    void set_discover(std::function<PMBusProtocol*(std::uint8_t adr)> discover)
    {
        discover_ = std::move(discover);
    }
    /** The line's master; null (the default) for a line that is listened to. */
    void set_master(Exchange* master) { master_ = master; }
    Exchange* master() const { return master_; }

    /** Received bytes, in pieces of any size. */
    void receive(const unsigned char* data, std::size_t n);
    /** The end of the input: a frame left unfinished is damaged. */
    void end_of_input();
    /** Forgets a frame begun and not ended, counting nothing; an answer
     *  held is handed over first. */
    void discard_partial()
    {
        release_held();
        decoder_.discard();
    }
    /** The time the bytes received next were heard at, for the lateness of
     *  the answers withheld; a line never told keeps none. */
    using TimePoint = std::chrono::steady_clock::time_point;
    void set_time(TimePoint now) { now_ = now; }
    /** Listening, an answer that may be the first of a late pair is held
     *  until the address's next frame tells (see AddressCounts::withheld);
     *  the other addresses' frames go on meanwhile, but for one that the
     *  same device takes, before which it is handed over. Whether one is
     *  held; when the first of those held was heard (set_time's); handing
     *  over those heard at or before a time (the line's answer time-out
     *  ago), and all of them. */
    bool holding() const { return held_count_ != 0; }
    TimePoint held_since() const;
    void release_held_before(TimePoint t);
    void release_held();
    /** Whether a frame has begun (an SOI received) and not ended. */
    bool in_frame() const { return decoder_.in_frame(); }

    /** Encodes one request of dev with its VER and ADR and hands it to dev's
     *  SendData; the result of SendData. */
    int send(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2, const unsigned char* info,
             std::size_t len);
    /** Polled: the master puts a request frame of ours (as send encoded it)
     *  on the line; it counts as a command from now, not from when the
     *  device queued it. */
    void on_the_line(const unsigned char* frame, std::size_t n);
    /** The last frame sent, SOI to EOI. */
    const unsigned char* last_sent() const { return tx_.data(); }
    std::size_t last_sent_size() const { return tx_size_; }

    /** The decoder's counts; other_adr_frames counts the frames for an
     *  address with no device on the line. */
    yd::LineStats stats() const;
    /** The counts of adr, all zero for an address never heard. */
    const AddressCounts& counts(std::uint8_t adr) const;
    const std::vector<PMBusProtocol*>& devices() const { return devices_; }
    /** The device at adr, null for none. */
    PMBusProtocol* device_at(std::uint8_t adr) const;

private:
    /** What the line keeps of one address heard or given a device. */
    struct Address {
        AddressCounts counts;
        PMBusProtocol* dev = nullptr;
        std::uint8_t last_command = 0;  // the command last asked, 0 once answered or none
        std::uint8_t last_cid1 = 0;     // its CID1
        // Whether no answer, whole or damaged, came since it was asked.
        bool last_unanswered = false;
        // The command asked before it, itself unanswered; 0 none.
        std::uint8_t earlier_command = 0;
        std::uint8_t earlier_cid1 = 0;
        TimePoint earlier_at{};  // when it was heard
        TimePoint last_at{};
        // An answer held, the possible first of a late pair: its decoded
        // bytes (VER to INFO), at most the longest answer a query has.
        static constexpr std::size_t kHeldMax = yd::kDecodedHeader + 38;
        std::uint8_t held_size = 0;
        std::array<unsigned char, kHeldMax> held{};
        TimePoint held_at{};
    };
    /** The entry of adr, made on first use; it stays as long as the line. */
    Address& entry(std::uint8_t adr)
    {
        Address* a = by_adr_[adr].get();
        return a != nullptr ? *a : add_entry(adr);
    }
    Address& add_entry(std::uint8_t adr);

    void damaged_frame();
    static void count_command(Address& a, std::uint8_t cid2, std::uint8_t cid1, TimePoint at);
    static void count_answer(Address& a, const unsigned char* decoded);
    static void deliver(PMBusProtocol& dev, const unsigned char* decoded);

    /** Listening: whether the answer may be the first of a late pair. */
    static bool may_be_late(const Address& a, const unsigned char* decoded);
    /** Whether the answer after the one held at a is the later query's own. */
    static bool answers_after_held(const Address& a, const unsigned char* decoded);
    void hold(Address& a, const unsigned char* decoded);
    /** Takes a's answer held off the list; its bytes stay where they are. */
    void unhold(Address& a);
    void withhold(Address& a);
    void release(Address& a);
    /** Hands over the answers held at other addresses whose device takes
     *  the frames of adr too (a device that takes any address). */
    void release_for_device_of(std::uint8_t adr);
    PMBusProtocol* device_of(const Address& a) const { return a.dev != nullptr ? a.dev : any_adr_; }
    /** A good frame, handed on: echo, it is our own request's echo. */
    void on_good_frame(Address& a, const unsigned char* decoded, bool echo);
    void on_frame(yd::FrameEvent ev, const unsigned char* decoded);
    bool is_echo();

    yd::FrameDecoder decoder_{yd::FrameDecoder::kAnyAdr};
    std::vector<PMBusProtocol*> devices_;
    // By address, its entry; null for an address never heard nor given a device.
    std::array<std::unique_ptr<Address>, 256> by_adr_{};
    PMBusProtocol* any_adr_ = nullptr;
    std::uint64_t other_adr_frames_ = 0;
    Exchange* master_ = nullptr;
    std::function<PMBusProtocol*(std::uint8_t)> discover_;
    TimePoint now_{};

    // The addresses holding an answer, in the order they began to.
    std::array<std::uint8_t, 256> held_adrs_{};
    std::size_t held_count_ = 0;
    bool releasing_ = false;

    // A control request may send from another host thread while the
    // receive path sends the next query and checks for its echo.
    std::mutex tx_mutex_;
    // Set under tx_mutex_; read first without it, as nearly every frame
    // comes with no echo pending.
    std::atomic<bool> echo_pending_{false};
    std::size_t tx_size_ = 0;
    std::vector<unsigned char> tx_;  // grown to the longest request sent
};

}  // namespace standin

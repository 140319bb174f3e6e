// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "host/standin/frame.h"
#include "host/api/vdevice.h"

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

/** A device on a serial line. */
class HOST_API SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    /** Clears the line's stall and retry state; bytes already received stay. */
    int Reset() override;
    int Init(std::weak_ptr<SMDController> controller, unsigned int id,
             const Json::Value& settings) override;

    virtual int RefreshStatus();
    /** Bytes received from the line. */
    virtual int process(unsigned char* data, unsigned int len);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    /** Bytes for the line: handed to the attached services' send_data. */
    virtual int SendData(const unsigned char* data, unsigned int len);
    virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
    virtual int OpenPort();
    virtual int ClosePort();

    /** Request state of a polling device; written by control requests on
     *  any host thread, so it is atomic. */
    std::atomic<std::int32_t> cmd_state{0};
    std::int32_t baud_rate = 9600;
    std::uint8_t sp_param_a = 0;
    std::uint8_t sp_param_b = 0;
};

/** The YD/T 1363.3 frame protocol on a serial device.
 *
 *  The decoded frame behind rx_frame: byte 0 VER, 1 ADR, 2 CID1, 3 CID2 (a
 *  command) or RTN (an answer), 4 and 5 the LENID (INFO hex characters) low
 *  byte first, INFO decoded into plain bytes from byte 6 on. It always holds
 *  every INFO byte its length word announces. */
class HOST_API PMBusProtocol : public SMDSPDevice {
public:
    static constexpr int kFrameHeader = 6;
    static constexpr int kMaxInfo = 4095 / 2;

    PMBusProtocol();
    ~PMBusProtocol() override;

    /** Reads the host's part of the settings, settings["protocol"]: "ver"
     *  and "adr" (a number, or a string such as "32" or "0x20"; defaults
     *  0x20 and 0x01) and "drop_echo" (a bool, default false). "adr": "any"
     *  keeps the sending address and makes the decoder take every address.
     *  A value of another type is ignored; a string that is not a byte
     *  number throws std::invalid_argument naming the key. */
    int InitSetting(const Json::Value& settings) override;
    /** Received bytes: fed to the decoder. A good frame for the device's
     *  address is handed to process_payload with rx_frame pointing at the
     *  decoded bytes (null again afterwards), a damaged one to
     *  process_error; a frame for another address is only counted. With
     *  drop_echo on, a frame identical to the one just sent is dropped.
     *  Returns len. */
    int process(unsigned char* data, unsigned int len) override;
    /** The end of the line's input: a frame left unfinished is damaged and
     *  calls process_error. */
    void end_of_input();

    virtual int process_payload() = 0;
    virtual int process_error();

    /** One request: reported to the services' write_cmd, then encoded with
     *  ver and adr and sent with SendData. Returns 0, sending nothing, for
     *  a len below 0 or above kMaxInfo; else what SendData returns. */
    int write_pmbus_cmd(unsigned char cid1, unsigned char cid2);
    int write_pmbus_cmd(unsigned char cid1, unsigned char cid2, const unsigned char* info, int len);

    /** The last frame write_pmbus_cmd encoded, SOI to EOI. */
    const unsigned char* last_sent() const { return tx_; }
    std::size_t last_sent_size() const { return tx_size_; }

    const unsigned char* rx_frame = nullptr;
    std::uint8_t ver = 0x20;
    std::uint8_t adr = 0x01;
    /** Drop the local echo of a sent frame (RS-485 adapters echo). */
    bool drop_echo = false;
    yd::FrameDecoder decoder{0x01};

private:
    void on_frame(yd::FrameEvent ev, const unsigned char* decoded);
    bool is_echo();

    // A control request may send from another host thread while the
    // receive path sends the next query and checks for its echo.
    std::mutex tx_mutex_;
    bool echo_pending_ = false;
    std::size_t tx_size_ = 0;
    unsigned char tx_[yd::encoded_size(yd::kMaxInfo)];
};

// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "device/queries.h"
#include "device/veldrano.h"

/** The passive listener: follows a conversation in which another master
 *  polls the unit, and assembles one record per round in staging. */
class Orvane_Kel_VELDRANO : public VELDRANO {
public:
    /** The listener's device_type, the name its settings file is also found
     *  by (./ini/<device type>.ini and the like). */
    static constexpr const char* kDeviceType = "orvane_kel_veldrano";

    Orvane_Kel_VELDRANO();
    ~Orvane_Kel_VELDRANO() override;

    int InitSetting(const Json::Value& settings) override;
    /** Drops any round under way; sends nothing. */
    int RefreshStatus() override;
    /** One heard frame, command or answer; 0 when it completed a round. */
    int process_payload() override;
    /** Forgets the awaited query; the round stays open. */
    int process_error() override;

    /** The query::Query code of an overheard command. */
    int command_for(unsigned char cid1, unsigned char cid2) const;
    bool response_matches() const;
    void start_round();
    int finish_round();

    int parse60_42(const unsigned char* info, int len);
    int parse60_43(const unsigned char* info, int len);
    int parse60_44(const unsigned char* info, int len);
    int parse60_47(const unsigned char* info, int len);

    std::int32_t pending_query;  // a query::Query code
    bool round_active;
    std::uint8_t round_mask;
    bool has_df;
    VELDRANO_t staging;
};

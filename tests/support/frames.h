// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/api/serial_device.h"

/** A decoded frame as the host's protocol layer hands it over: VER, ADR,
 *  CID1, CID2 or RTN, the LENID low byte first, then INFO as plain bytes;
 *  the LENID as given, or else the one INFO's size makes. */
inline std::vector<unsigned char> decoded(unsigned char cid1, unsigned char cid2,
                                          const std::vector<unsigned char>& info,
                                          std::uint16_t lenid)
{
    std::vector<unsigned char> f(6 + info.size());
    f[0] = 0x20;
    f[1] = 0x01;
    f[2] = cid1;
    f[3] = cid2;
    f[4] = static_cast<unsigned char>(lenid & 0xFF);
    f[5] = static_cast<unsigned char>(lenid >> 8);
    std::copy(info.begin(), info.end(), f.begin() + 6);
    return f;
}
inline std::vector<unsigned char> decoded(unsigned char cid1, unsigned char cid2,
                                          const std::vector<unsigned char>& info = {})
{
    return decoded(cid1, cid2, info, static_cast<std::uint16_t>(info.size() * 2));
}

/** A master's command (CID2 non-zero) and a unit's answer (RTN). */
inline std::vector<unsigned char> command(unsigned char cid2, unsigned char cid1 = 0x60)
{
    return decoded(cid1, cid2);
}
inline std::vector<unsigned char> answer(const std::vector<unsigned char>& info,
                                         unsigned char rtn = 0, unsigned char cid1 = 0x60)
{
    return decoded(cid1, rtn, info);
}

/** INFO of n bytes counting up from first. */
inline std::vector<unsigned char> counting(std::size_t n, unsigned char first = 1)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

/** Hands one decoded frame to a device, as the host's protocol layer does. */
inline int deliver(PMBusProtocol& dev, const std::vector<unsigned char>& frame)
{
    dev.rx_frame = frame.data();
    const int r = dev.process_payload();
    dev.rx_frame = nullptr;
    return r;
}

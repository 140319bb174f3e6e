// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "host/standin/frame.h"

/** Frames of a master polling units on a line, every INFO byte of unit n's
 *  answers equal to n * 16 + the query's low nibble. */
inline std::vector<unsigned char> conversation(const std::vector<std::uint8_t>& adrs)
{
    const std::map<unsigned char, std::size_t> sizes = {
        {0x42, 36}, {0x43, 10}, {0x44, 36}, {0x47, 33}};
    std::vector<unsigned char> out;
    const auto frame = [&](std::uint8_t adr, unsigned char cid2,
                           const std::vector<unsigned char>& info) {
        std::vector<unsigned char> f(yd::encoded_size(info.size()));
        f.resize(yd::encode_frame(0x20, adr, 0x60, cid2, info.data(), info.size(), f.data()));
        out.insert(out.end(), f.begin(), f.end());
    };
    for (const std::uint8_t adr : adrs)
        for (const unsigned q : {0x42u, 0x43u, 0x44u, 0x47u}) {
            const auto cid2 = static_cast<unsigned char>(q);
            frame(adr, cid2, {});
            frame(adr, 0,
                  std::vector<unsigned char>(sizes.at(cid2),
                                             static_cast<unsigned char>(adr * 16 + (q & 0x0F))));
        }
    return out;
}

// SPDX-License-Identifier: MIT
#include "tools/known_keys.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "tools/errors.h"

namespace tool {

namespace {

// Lower case, without '-' and '_': "data-id", "Data_ID" and "dataid" are one.
std::string folded(const std::string& s)
{
    std::string out;
    for (const char c : s)
        if (c != '-' && c != '_')
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

// Edits from a to b: insertions, deletions, changes and swaps of two
// neighbours (the optimal string alignment distance).
std::size_t distance(const std::string& a, const std::string& b)
{
    // The entry d[i][j] is the cost of turning the first i letters of a into the first j of b.
    // Against an empty string that cost is the length itself, which the first row and column hold.
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // A swap reaches back two rows and two columns, so "adr" to "ard" costs 1 instead of
            // 2. Both i and j must be above 1, or the unsigned indexes would wrap.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

}  // namespace

std::string nearest_key(const std::string& key, KeyList known)
{
    // Equal folded forms win before distances are measured, so an earlier candidate that is merely
    // close cannot take their place.
    const std::string k = folded(key);
    for (const char* candidate : known)
        if (folded(candidate) == k) return candidate;
    // Keys longer than any known one are not compared letter by letter.
    if (k.size() > 64) return {};
    // Starting best_distance one above the limit makes the single test below enforce both the
    // limit and the minimum. With 4 letters the limit is 1, so a candidate 2 edits away fails 2 <
    // 2. On a tie the earlier candidate in known stays.
    const std::size_t limit = k.size() <= 4 ? 1 : 2;
    std::string best;
    std::size_t best_distance = limit + 1;
    for (const char* candidate : known) {
        const std::size_t d = distance(k, folded(candidate));
        if (d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

void refuse_unknown_keys(const Json::Value& obj, KeyList known, const std::string& file,
                         const std::string& where)
{
    if (!obj.isObject()) return;
    // jsoncpp gives the names in sorted order, so the key reported first need not be the first in
    // the file.
    for (const std::string& key : obj.getMemberNames()) {
        // The match is exact, case included: a key that differs from a known one only in case is
        // still refused, with that one as the suggestion.
        if (std::any_of(known.begin(), known.end(), [&](const char* k) { return key == k; }))
            continue;
        std::string message = file + ": " + (where.empty() ? key : where + "." + key);
        const std::string meant = nearest_key(key, known);
        if (!meant.empty()) {
            message += ": unknown key; did you mean " + meant + "?";
        } else {
            message += ": unknown key (";
            for (const char* k : known)
                message += std::string(k) + (k == *(known.end() - 1) ? ")" : ", ");
        }
        throw BadInput(message);
    }
}

}  // namespace tool

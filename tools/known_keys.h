// SPDX-License-Identifier: MIT
// The keys a site or settings file may hold, and a likely meant one for a
// key that is not among them.
#pragma once

#include <initializer_list>
#include <string>

#include "host/api/host_api.h"

namespace tool {

using KeyList = std::initializer_list<const char*>;

/** The known key a person likely meant by key: the one that differs only
 *  in case, '-' and '_', else the nearest within an edit distance (with
 *  swapped neighbours as one edit) of 2, of 1 for a key of up to 4
 *  letters; empty when none is that close. */
std::string nearest_key(const std::string& key, KeyList known);

/** Throws BadInput "file: where.key: unknown key; did you mean K?" (or
 *  "…: unknown key (a, b, c)" when no known key is close) for the first
 *  member of obj that known does not hold. where: the key of obj, empty
 *  for the top level. */
void refuse_unknown_keys(const Json::Value& obj, KeyList known, const std::string& file,
                         const std::string& where);

}  // namespace tool

// SPDX-License-Identifier: MIT
#include "host/history_store.h"

// Keeps a path that prefixes every error text; append reports through fail, which throws
// HistoryError, while rows and count answer as for an empty store.
HistoryStore::HistoryStore(const std::string& path) : path_(path) {}
HistoryStore::~HistoryStore() = default;
void HistoryStore::append(std::int32_t, int, const std::string&, const unsigned char*,
                          std::size_t)
{
    fail("not yet stored");
}
std::vector<HistoryRow> HistoryStore::rows() const { return {}; }
std::size_t HistoryStore::count() const { return 0; }
void HistoryStore::fail(const std::string& what) const { throw HistoryError(path_ + ": " + what); }

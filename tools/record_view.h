// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/record.h"

namespace tool {

/** A run of a record's bytes, read in place. */
struct RecordBytes {
    const unsigned char* data;
    std::size_t size;

    const unsigned char* begin() const { return data; }
    const unsigned char* end() const { return data + size; }
    unsigned char operator[](std::size_t i) const { return data[i]; }
};

/** A unit data record as the host is handed it and the history stores it:
 *  the fields of VELDRANO_t, read in place from its bytes. The bytes are a
 *  whole record (is_record); the record is little-endian, as the targets
 *  are. */
class RecordView {
public:
    static constexpr std::size_t kSize = sizeof(VELDRANO_t);
    static constexpr std::size_t kAnalog = record_fields::kAnalog;
    static constexpr std::size_t kAlarms = record_fields::kAlarms;

    static constexpr bool is_record(std::size_t n) { return n == kSize; }

    explicit RecordView(const unsigned char* data) : p_(data) {}

    std::int32_t data_id() const { return load<std::int32_t>(offsetof(VELDRANO_t, data_id)); }
    /** Analog value k, 0 <= k < kAnalog. */
    std::int16_t analog(std::size_t k) const
    {
        return load<std::int16_t>(offsetof(VELDRANO_t, analog) + k * sizeof(std::int16_t));
    }
    RecordBytes status() const
    {
        return field(offsetof(VELDRANO_t, status), record_fields::kStatus);
    }
    RecordBytes alarms() const
    {
        return field(offsetof(VELDRANO_t, alarms), record_fields::kAlarms);
    }
    RecordBytes params() const
    {
        return field(offsetof(VELDRANO_t, params), record_fields::kParams);
    }
    /** Year (high, low), month, day, hour, minute, second. */
    RecordBytes stamp() const { return field(offsetof(VELDRANO_t, stamp), record_fields::kStamp); }

private:
    template <class T>
    T load(std::size_t at) const
    {
        T v;
        std::memcpy(&v, p_ + at, sizeof v);
        return v;
    }
    RecordBytes field(std::size_t at, std::size_t n) const { return {p_ + at, n}; }

    const unsigned char* p_;
};

}  // namespace tool

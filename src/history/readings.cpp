#include "readings.h"

#include <QCryptographicHash>
#include <QSysInfo>
#include <QtEndian>

#include <cstring>

namespace kelvor::history {

namespace {

// Reads one varint at pos; false when the blob ends inside it.
bool takeVarint(QByteArrayView blob, qsizetype& pos, std::int64_t& value)
{
    std::uint64_t zigzag = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= blob.size())
            return false;
        const auto byte = static_cast<std::uint8_t>(blob[pos++]);
        zigzag |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            value = static_cast<std::int64_t>(zigzag >> 1) ^ -static_cast<std::int64_t>(zigzag & 1);
            return true;
        }
    }
    return false;
}

int toInt(std::int64_t value)
{
    return static_cast<int>(value);
}

// Reads the record at pos; false when the blob is cut short.
bool takeRecord(QByteArrayView blob, qsizetype& pos, MeasurementRecord& record, bool& failed)
{
    std::int64_t v[5];
    for (std::int64_t& field : v) {
        if (!takeVarint(blob, pos, field))
            return false;
    }
    failed = (v[0] & 1) != 0;
    record.number = toInt(v[0] >> 1);
    record.length = toInt(v[1]);
    record.x = toInt(v[2]);
    record.y = toInt(v[3]);
    record.temperature = toInt(v[4]);
    return true;
}

} // namespace

EncodedReadings encodeReadings(const MeasurementReport& report)
{
    // At most 10 bytes a varint, five a record: room on the stack. What is hashed is the same
    // but for failed readings, which keep only their first varint.
    char stored[kMaxSensors * 5 * 10];
    char hashed[(kMaxSensors * 5 + 1) * 10];
    char* s = stored;
    char* h = hashed;
    auto put = [](char*& p, std::int64_t value) {
        auto zigzag = static_cast<std::uint64_t>((value << 1) ^ (value >> 63));
        while (zigzag >= 0x80) {
            *p++ = static_cast<char>((zigzag & 0x7F) | 0x80);
            zigzag >>= 7;
        }
        *p++ = static_cast<char>(zigzag);
    };
    put(h, report.total);
    const int count = recordCount(report);
    for (int i = 0; i < count; ++i) {
        const MeasurementRecord& r = report.records[static_cast<size_t>(i)];
        const bool failed = isFailedReading(r);
        const char* start = s;
        put(s, static_cast<std::int64_t>(r.number) * 2 + (failed ? 1 : 0));
        const char* values = s;
        put(s, r.length);
        put(s, r.x);
        put(s, r.y);
        put(s, r.temperature);
        const char* end = failed ? values : s;
        std::memcpy(h, start, size_t(end - start));
        h += end - start;
    }

    // One hasher per thread: setting one up costs more than hashing a report.
    static thread_local QCryptographicHash hash(QCryptographicHash::Blake2b_160);
    hash.reset();
    for (const QString* text : {&report.collector, &report.channel, &report.date, &report.time}) {
        // Each name with its length first, so that no two sets of names hash alike; UTF-16LE,
        // so that a database moved to another machine keeps its digests.
        const std::int32_t length = qToLittleEndian(static_cast<std::int32_t>(text->size()));
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&length), sizeof length));
        if constexpr (QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(text->utf16()), text->size() * 2));
        } else {
            for (QChar c : *text) {
                const char16_t unit = qToLittleEndian(c.unicode());
                hash.addData(QByteArrayView(reinterpret_cast<const char*>(&unit), 2));
            }
        }
    }
    hash.addData(QByteArrayView(hashed, h - hashed));
    EncodedReadings out;
    out.readings = QByteArray(stored, s - stored);
    std::memcpy(out.digest.data(), hash.resultView().data(), out.digest.size());
    return out;
}

int decodeReadings(QByteArrayView blob, MeasurementReport& report, std::array<bool, kMaxSensors>* failed)
{
    qsizetype pos = 0;
    int count = 0;
    while (pos < blob.size() && count < kMaxSensors) {
        bool flag = false;
        if (!takeRecord(blob, pos, report.records[static_cast<size_t>(count)], flag))
            return -1;
        if (failed)
            (*failed)[static_cast<size_t>(count)] = flag;
        ++count;
    }
    return pos == blob.size() ? count : -1;
}

bool findReading(QByteArrayView blob, int number, MeasurementRecord& record, bool& failed)
{
    qsizetype pos = 0;
    while (pos < blob.size()) {
        if (!takeRecord(blob, pos, record, failed))
            return false;
        if (record.number == number)
            return true;
    }
    return false;
}

} // namespace kelvor::history

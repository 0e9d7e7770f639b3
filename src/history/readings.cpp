#include "readings.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <cstring>

namespace kelvor::history {

namespace {

void putVarint(QByteArray& out, std::int64_t value)
{
    auto zigzag = static_cast<std::uint64_t>((value << 1) ^ (value >> 63));
    while (zigzag >= 0x80) {
        out.append(static_cast<char>((zigzag & 0x7F) | 0x80));
        zigzag >>= 7;
    }
    out.append(static_cast<char>(zigzag));
}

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

QByteArray encodeReadings(const MeasurementReport& report)
{
    const int count = recordCount(report);
    QByteArray out;
    out.reserve(count * 12);
    for (int i = 0; i < count; ++i) {
        const MeasurementRecord& r = report.records[static_cast<size_t>(i)];
        putVarint(out, static_cast<std::int64_t>(r.number) * 2 + (isFailedReading(r) ? 1 : 0));
        putVarint(out, r.length);
        putVarint(out, r.x);
        putVarint(out, r.y);
        putVarint(out, r.temperature);
    }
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

Digest readingsDigest(const MeasurementReport& report)
{
    const int count = recordCount(report);
    // Little-endian words, so that a database moved to another machine keeps its digests.
    std::int32_t words[1 + kMaxSensors * 6];
    int n = 0;
    auto put = [&](int value) { words[n++] = qToLittleEndian(static_cast<std::int32_t>(value)); };
    put(report.total);
    for (int i = 0; i < count; ++i) {
        const MeasurementRecord& r = report.records[static_cast<size_t>(i)];
        const bool failed = isFailedReading(r);
        put(r.number);
        put(failed ? 1 : 0);
        if (!failed) {
            put(r.length);
            put(r.x);
            put(r.y);
            put(r.temperature);
        }
    }
    QCryptographicHash hash(QCryptographicHash::Blake2b_160);
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(words), n * qsizetype(sizeof(std::int32_t))));
    const QByteArrayView result = hash.resultView();
    Digest digest{};
    std::memcpy(digest.data(), result.data(), digest.size());
    return digest;
}

} // namespace kelvor::history

#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace kelvor {

// The DTU name a chunk registers, if it is a registration: with the marker CR, TAB, 0x01
// the name is the chunk's last 11 characters (the whole chunk when it is no longer); else
// with "DTU_NAME:" it is everything after the first "DTU_NAME:", line ends included.
std::optional<QString> registrationName(const QString& chunk);

// Whether raw bytes begin with a registration marker or a frame header.
bool startsWithMarker(QByteArrayView bytes);

// Cuts information frames out of one connection's text stream. The stream is one text
// however TCP splits or merges it: a frame may arrive in any number of reads, several frames
// may share one read, and a marker may be cut by a read boundary.
class FrameAssembler {
public:
    // Text held while waiting for a frame's end stays below this; beyond it only the last
    // few characters are kept, which may hold the start of a marker.
    static constexpr qsizetype kMaxPending = 64 * 1024;
    static constexpr qsizetype kKeptOnOverflow = 13;

    // Appends a chunk (never a registration) and returns the frames it completes, in order.
    // A frame ends at the first line that ends in "END" (a line ends at CR, LF or the end of
    // what has arrived), its CR LF included when it has arrived. Where the frame holds
    // "KM-INFORMATION" it starts at the line of its last one.
    QStringList feed(const QString& chunk);

    const QString& pending() const { return m_pending; }
    // Bytes (of the wire, see wireByteCount) given up since the last call: text before a
    // frame's header and text cut off when the pending text grew too long. They never
    // become a frame.
    qint64 takeDropped() { return std::exchange(m_dropped, 0); }

private:
    QString m_pending;
    // The last frame ended before its line end arrived: "END" (expecting CR LF) or "END\r"
    // (expecting LF). Those characters belong to that frame's line, not to the next frame.
    QStringView m_expectedLineEnd;
    qint64 m_dropped = 0;
};

} // namespace kelvor

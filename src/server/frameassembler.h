#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace kelvor {

// A registration found in one read, and where the stream's own text lies around it.
struct Registration {
    QString name;
    qsizetype start = 0; // the text before it belongs to the stream
    qsizetype end = 0;   // and so does the text from here on, the line end of the name first
};

// The registration a chunk (one read) holds, if any. The name ends at the first CR or LF
// after the marker, or where an information frame starts; a DTU that sends its first
// report without a pause has it in the same read. Without such an end the name takes the
// rest of the chunk, as DTUs send it. With the marker CR, TAB, 0x01 the name is the last 11
// characters up to its end (all of them when there are no more); else with "DTU_NAME:" it
// is what follows the first "DTU_NAME:".
std::optional<Registration> findRegistration(QStringView chunk);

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
    QStringList feed(QStringView chunk);

    // A registration took the stream up to here: a line end that opens the text fed next is
    // its line's (a frame's "END" left waiting for its own can no longer have it).
    void registrationTaken();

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

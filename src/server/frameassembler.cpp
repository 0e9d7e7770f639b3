/*
 * Finds registrations in a single read and cuts information frames out of one connection's running
 * text. findRegistration judges one chunk on its own, while FrameAssembler::feed appends chunks to
 * m_pending, looks for "END" at a line end, and returns each completed frame trimmed to begin at
 * the line of its last header. A frame that ends before its CR LF arrives leaves m_expectedLineEnd
 * set, so the next chunk's leading line end is skipped; registrationTaken sets it the same way for
 * a registration's line.
 */
#include "frameassembler.h"

#include "platform/wirecodec.h"
#include "protocol/frame.h"

namespace kelvor {

namespace {

constexpr QStringView kRegistrationMarker = u"\r\t\x01";
constexpr QStringView kRegistrationText = u"DTU_NAME:";
constexpr qsizetype kMarkedNameLength = 11;

bool isLineEnd(QChar c)
{
    return c == u'\r' || c == u'\n';
}

// Where the frame that ends at `end` begins: the start of the line holding its last header.
qsizetype frameStart(QStringView candidate)
{
    // With no header the whole candidate is the frame; otherwise the scan walks back to the
    // character after the nearest earlier CR or LF, so "xx\r\nKM-INFORMATION…" starts at 4.
    const qsizetype header = text::findLast(candidate, frame::kHeader);
    if (header < 0)
        return 0;
    qsizetype start = header;
    while (start > 0 && !isLineEnd(candidate[start - 1]))
        --start;
    return start;
}

} // namespace

bool startsWithMarker(QByteArrayView bytes)
{
    // A Latin-1 view compares the raw bytes directly, without decoding them first.
    const QLatin1StringView text(bytes.data(), bytes.size());
    return text.startsWith(frame::kHeader) || text.startsWith(kRegistrationText) || text.startsWith(kRegistrationMarker);
}

std::optional<Registration> findRegistration(QStringView chunk)
{
    const qsizetype marked = frame::find(chunk, kRegistrationMarker);
    // The textual form is searched only when the marker is absent, so a chunk holding both yields
    // the marker's name.
    const qsizetype textual = marked < 0 ? frame::find(chunk, kRegistrationText) : -1;
    if (marked < 0 && textual < 0)
        return std::nullopt;
    // The marker's own CR is no end: the name's end is looked for after the marker.
    const qsizetype from = marked >= 0 ? marked + kRegistrationMarker.size() : textual + kRegistrationText.size();
    qsizetype end = from;
    while (end < chunk.size() && !isLineEnd(chunk[end]))
        ++end;
    // The header search runs only between the name's start and its line end, so a report in the
    // same read cuts the name where its header begins.
    if (const qsizetype header = frame::find(chunk.first(end), frame::kHeader, from); header >= 0)
        end = header;
    Registration registration;
    registration.end = end;
    if (marked >= 0) {
        // Example: marker at 0 and end at 20 give nameStart 9, so the name is chunk[9, 20) and
        // start stays 0, leaving the marker out of the stream.
        const qsizetype nameStart = std::max<qsizetype>(0, end - kMarkedNameLength);
        registration.name = chunk.sliced(nameStart, end - nameStart).toString();
        registration.start = std::min(marked, nameStart);
    } else {
        registration.name = chunk.sliced(from, end - from).toString();
        registration.start = textual;
    }
    return registration;
}

void FrameAssembler::registrationTaken()
{
    m_expectedLineEnd = frame::kCrLf;
}

QStringList FrameAssembler::feed(QStringView chunk)
{
    QStringList frames;
    if (chunk.isEmpty())
        return frames;
    QStringView text = chunk;
    // The expectation is used once: it is cleared first, and a chunk holding only the CR re-arms
    // it for the LF.
    if (!m_expectedLineEnd.isEmpty()) {
        const bool wantsCr = m_expectedLineEnd.startsWith(u'\r');
        m_expectedLineEnd = {};
        if (wantsCr && text.startsWith(u'\r')) {
            text = text.mid(1);
            if (text.isEmpty()) {
                m_expectedLineEnd = u"\n";
                return frames;
            }
        }
        if (text.startsWith(u'\n'))
            text = text.mid(1);
        if (text.isEmpty())
            return frames;
    }
    // Example: 65530 pending plus 10 new exceeds 65536, so all but the last 13 pending characters
    // are counted as dropped.
    if (m_pending.size() + text.size() > kMaxPending && m_pending.size() > kKeptOnOverflow) {
        m_dropped += wireByteCount(QStringView(m_pending).left(m_pending.size() - kKeptOnOverflow));
        m_pending = m_pending.right(kKeptOnOverflow);
    }
    // An "END" wholly inside the earlier text was never at a line end: look only where the
    // new text can complete one.
    qsizetype from = std::max<qsizetype>(0, m_pending.size() - (frame::kEnd.size() - 1));
    m_pending += text;

    for (;;) {
        qsizetype at = frame::find(m_pending, frame::kEnd, from);
        // "END" followed by another character, as in "ENDING", is skipped and the next occurrence
        // tried.
        while (at >= 0) {
            const qsizetype after = at + frame::kEnd.size();
            if (after == m_pending.size() || isLineEnd(m_pending.at(after)))
                break;
            at = frame::find(m_pending, frame::kEnd, at + 1);
        }
        if (at < 0)
            break;
        qsizetype end = at + frame::kEnd.size();
        // "END" at the very end of what arrived closes the frame now rather than waiting for its
        // line end.
        if (end == m_pending.size()) {
            m_expectedLineEnd = frame::kCrLf;
        } else {
            if (m_pending.at(end) == u'\r') {
                ++end;
                if (end == m_pending.size())
                    m_expectedLineEnd = u"\n";
            }
            if (end < m_pending.size() && m_pending.at(end) == u'\n')
                ++end;
        }
        const QStringView candidate = QStringView(m_pending).left(end);
        const qsizetype start = frameStart(candidate);
        // Text before the frame's header line never becomes a frame, so it is counted as dropped.
        m_dropped += wireByteCount(candidate.left(start));
        frames.append(candidate.mid(start).toString());
        m_pending.remove(0, end);
        // The remaining text is searched from its start again, since it may already hold further
        // frames.
        from = 0;
    }
    return frames;
}

} // namespace kelvor

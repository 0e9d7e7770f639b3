#include "datafile.h"

#include "platform/textfile.h"

namespace kelvor::datafile {

namespace {

// A text cell as the file holds it: tabs become commas, LF becomes CR LF, ASCII stays as it
// is and every other character is written in the wire code page, as the DTU sent it.
void appendTextCell(QByteArray& out, const QString& text)
{
    // Nearly every cell is plain ASCII: copy it in one pass and fall back only when not.
    const qsizetype at = out.size();
    const qsizetype n = text.size();
    out.resize(at + n);
    char* dst = out.data() + at;
    const QChar* src = text.constData();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = src[i].unicode();
        if (u >= 128 || u == u'\t' || u == u'\n') {
            out.truncate(at);
            QString copy = text;
            copy.replace(u'\t', u',');
            out.append(textfile::encodeWire(copy));
            return;
        }
        dst[i] = static_cast<char>(u);
    }
}

} // namespace

QByteArray header(const QString& timeStamp)
{
    QByteArray out = "KM-DATA-INFORMATION\r\n";
    appendTextCell(out, timeStamp);
    out.append(",DATA_SAVE\r\nDate,Time,Collector,Channel,Total,NO.,Length,X,Y,T\r\n");
    return out;
}

void appendRow(QByteArray& out, const ListRow& row)
{
    // A row is put together in one piece and added at once: this runs for every sensor of
    // every report while autosaving.
    constexpr qsizetype kNumericRoom = (kListColumns - 4) * (kNumericCellBuffer + 1) + 2;
    char line[1024];
    qsizetype length = 0;
    auto plainText = [&](const QString& text) {
        if (length + text.size() + 1 > qsizetype(sizeof line) - kNumericRoom)
            return false;
        for (QChar c : text) {
            const char16_t u = c.unicode();
            if (u >= 128 || u == u'\t' || u == u'\n')
                return false;
            line[length++] = static_cast<char>(u);
        }
        line[length++] = ',';
        return true;
    };
    const ReportHeader& h = *row.header;
    if (plainText(h.date) && plainText(h.time) && plainText(h.collector) && plainText(h.channel)) {
        for (int column = 4; column < kListColumns; ++column) {
            length += formatNumericCell(row, column, line + length);
            line[length++] = column + 1 < kListColumns ? ',' : '\r';
        }
        line[length++] = '\n';
        out.append(line, length);
        return;
    }
    // Names with characters beyond ASCII, tabs or line feeds: cell by cell.
    appendTextCell(out, h.date);
    out.append(',');
    appendTextCell(out, h.time);
    out.append(',');
    appendTextCell(out, h.collector);
    out.append(',');
    appendTextCell(out, h.channel);
    char buffer[kNumericCellBuffer];
    for (int column = 4; column < kListColumns; ++column) {
        out.append(',');
        out.append(buffer, formatNumericCell(row, column, buffer));
    }
    out.append("\r\n", 2);
}

} // namespace kelvor::datafile

/*
 * Reads and writes the station's 8-bit text files through POSIX descriptors and QFile. Reading
 * yields bytes mapped one to one onto characters, or decoded by WireDecoder; withCrLf then ends
 * every line in CR LF. Writing goes through encodeWith, which turns LF into CR LF and hands runs
 * of high characters to encodeForWire. append, appendIfReadable and write all end in
 * writeAndClose. It loops write() until every byte is out and, for an append that failed part way,
 * truncates the bytes it added.
 */
#include "textfile.h"

#include "errnotext.h"
#include "wirecodec.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kelvor::textfile {

namespace {

// Writes every byte; on failure `written` tells how many got out before it.
bool writeAllBytes(int fd, const QByteArray& bytes, QString* error, qsizetype& written)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    written = 0;
    // write() may take fewer bytes than asked; the loop resumes after them, and EINTR retries the
    // same chunk without counting anything.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = errnoText(errno);
            return false;
        }
        if (n == 0) { // a short write that makes no progress: the disk is full
            if (error)
                *error = errnoText(ENOSPC);
            return false;
        }
        p += n;
        left -= n;
        written += n;
    }
    return true;
}

// Writes to an open descriptor and closes it. An append that fails half way is taken back.
bool writeAndClose(int fd, const QByteArray& bytes, bool appending, QString* error)
{
    qsizetype written = 0;
    bool ok = writeAllBytes(fd, bytes, error, written);
    // Only appends are undone. A file of 1000 bytes that gets 300 of 500 has end 1300 and is cut
    // back to 1000.
    if (!ok && appending && written > 0) {
        // What got out is the end of the file: cut it off again.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        // end >= written keeps the cut inside the file; a failing ftruncate leaves error as the
        // write set it.
        if (end >= written)
            [[maybe_unused]] const int undone = ::ftruncate(fd, end - written);
    }
    // A close failure is reported only when the writes succeeded, so an earlier write error is not
    // overwritten.
    if (::close(fd) != 0 && ok) {
        if (error)
            *error = errnoText(errno);
        ok = false;
    }
    return ok;
}

bool writeFile(const QString& path, const QByteArray& bytes, int flags, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    // O_CLOEXEC keeps the descriptor out of started programs; the mode 0666 is narrowed by the
    // umask.
    const int fd = ::open(native.constData(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    return writeAndClose(fd, bytes, (flags & O_APPEND) != 0, error);
}

std::optional<QByteArray> readBytes(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    // readAll reports no error itself; file.error() after it tells a failed read from an empty
    // file.
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<QString> readAll(const QString& path, QString* error)
{
    const std::optional<QByteArray> bytes = readBytes(path, error);
    if (!bytes)
        return std::nullopt;
    // Latin-1 maps each byte 0-255 to the character of the same code, so encode writes the same
    // bytes back.
    return QString::fromLatin1(*bytes);
}

QStringList splitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    // "a\r\nb\rc\n\nd" gives "a", "b\rc", "" and "d"; a final LF adds no empty last line, and
    // empty text gives no lines.
    while (start < text.size()) {
        qsizetype lf = text.indexOf(u'\n', start);
        if (lf < 0) {
            lines.append(text.mid(start));
            break;
        }
        qsizetype end = lf;
        if (end > start && text.at(end - 1) == u'\r')
            --end;
        lines.append(text.mid(start, end - start));
        start = lf + 1;
    }
    return lines;
}

namespace {

QString withCrLf(const QString& text)
{
    const QStringList lines = splitLines(text);
    QString result;
    // The size is summed first so that result is allocated once.
    qsizetype size = 0;
    for (const QString& line : lines)
        size += line.size() + 2;
    result.reserve(size);
    for (const QString& line : lines) {
        result += line;
        result += u"\r\n";
    }
    return result;
}

// Text to bytes: LF as CR LF, characters from `wireFrom` up in the wire code page, the
// others as one byte each.
QByteArray encodeWith(const QString& textWithLf, char16_t wireFrom)
{
    QByteArray bytes;
    // Room for the text plus a sixteenth for CR bytes and wire sequences; the array grows if more
    // is needed.
    bytes.reserve(textWithLf.size() + textWithLf.size() / 16 + 16);
    const QChar* p = textWithLf.constData();
    const qsizetype n = textWithLf.size();
    qsizetype i = 0;
    while (i < n) {
        const char16_t c = p[i].unicode();
        if (c == u'\n') {
            bytes.append("\r\n", 2);
            ++i;
        } else if (c < wireFrom) {
            bytes.append(static_cast<char>(c));
            ++i;
        } else {
            // A whole run of characters at or above wireFrom goes to encodeForWire in one call,
            // which opens iconv once per run.
            qsizetype j = i + 1;
            while (j < n && p[j].unicode() >= wireFrom && p[j] != u'\n')
                ++j;
            bytes.append(encodeForWire(QString(p + i, j - i)));
            i = j;
        }
    }
    return bytes;
}

} // namespace

std::optional<QString> loadWithCrLf(const QString& path, QString* error)
{
    const std::optional<QString> text = readAll(path, error);
    if (!text)
        return std::nullopt;
    return withCrLf(*text);
}

std::optional<QString> loadWireTextWithCrLf(const QString& path, QString* error)
{
    const std::optional<QByteArray> bytes = readBytes(path, error);
    if (!bytes)
        return std::nullopt;
    WireDecoder decoder;
    return withCrLf(decoder.decode(*bytes, true));
}

QByteArray encode(const QString& textWithLf)
{
    // 256: every character of code 0-255 stays one byte; only what one byte cannot hold is
    // converted.
    return encodeWith(textWithLf, 256);
}

QByteArray encodeWire(const QString& textWithLf)
{
    // 128: only ASCII stays as it is.
    return encodeWith(textWithLf, 128);
}

bool append(const QString& path, const QByteArray& bytes, QString* error)
{
    return writeFile(path, bytes, O_APPEND, error);
}

AppendResult appendIfReadable(const QString& path, const QByteArray& bytes, QString* error)
{
    // Opened without O_CREAT, so a missing file is reported as NotThere rather than made.
    const QByteArray native = QFile::encodeName(path);
    // One open tells both: the file is there, and can be read and written.
    const int fd = ::open(native.constData(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved before access(), which may change it.
        const int code = errno;
        // Readable but not writable: it is there, and the append fails.
        if (code != ENOENT && code != ENOTDIR && code != EISDIR && ::access(native.constData(), R_OK) == 0) {
            if (error)
                *error = errnoText(code);
            return AppendResult::Failed;
        }
        // A missing path, a directory, or a file that access() also finds unreadable all count as
        // NotThere.
        return AppendResult::NotThere;
    }
    return writeAndClose(fd, bytes, true, error) ? AppendResult::Written : AppendResult::Failed;
}

bool write(const QString& path, const QByteArray& bytes, QString* error)
{
    // O_TRUNC empties an existing file first; a failure part way is not undone, since
    // writeAndClose gets appending false.
    return writeFile(path, bytes, O_TRUNC, error);
}

} // namespace kelvor::textfile

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace kelvor {

// Data and parameter files are 8-bit text with CR LF line ends: each byte is the character
// of the same code (0-255) when read. Writing turns each LF into CR LF; a character of code
// 256 or above, which one byte cannot hold, is written as its bytes in the wire code page,
// so a name that a DTU sent appears in the file as the DTU sent it.
namespace textfile {

// Reads the whole file as 8-bit text. Empty optional when it cannot be read; error says why.
std::optional<QString> readAll(const QString& path, QString* error = nullptr);

// Splits text into lines: a line ends at LF, a CR just before the LF is dropped, a CR
// elsewhere stays; a last line without a line end counts as a line.
QStringList splitLines(const QString& text);

// Reads a file and rebuilds its text with every line followed by CR LF.
std::optional<QString> loadWithCrLf(const QString& path, QString* error = nullptr);
// The same for a file in the wire code page, such as a report saved from a DTU's bytes:
// its names read as the DTU meant them.
std::optional<QString> loadWireTextWithCrLf(const QString& path, QString* error = nullptr);

// The bytes that writing this text produces.
QByteArray encode(const QString& textWithLf);
// The bytes of text that came from DTUs, for data files: ASCII as it stands, LF as CR LF,
// every other character in the wire code page, so the file holds the bytes the DTU sent.
QByteArray encodeWire(const QString& textWithLf);

// Appends to the file, creating it when missing and keeping what it holds. False with the
// reason in error when the file cannot be opened or not every byte reached it; an append
// that stops half way (a full disk) is taken back, so the file never ends in half a line.
bool append(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Appends to a file only if it exists and can be read: Written; NotThere when it is missing
// or cannot be read (nothing written); Failed, with the reason in error, when it can be read
// but not every byte could be added.
enum class AppendResult { Written, NotThere, Failed };
AppendResult appendIfReadable(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Creates or truncates the file and writes the bytes.
bool write(const QString& path, const QByteArray& bytes, QString* error = nullptr);

} // namespace textfile
} // namespace kelvor

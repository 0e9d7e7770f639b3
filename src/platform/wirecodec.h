#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace kelvor {

// The 8-bit (or multi-byte) code page that DTUs and collectors speak. GBK unless the
// environment variable KELVOR_WIRE_CODEPAGE names another one that iconv knows.
QByteArray wireCodePageName();

// Decodes one connection's byte stream. A multi-byte character cut by a read boundary is
// kept until its remaining bytes arrive; bytes the code page cannot decode become U+FFFD,
// so a chunk is never dropped for them.
class WireDecoder {
public:
    explicit WireDecoder(QByteArray codePage = wireCodePageName());
    ~WireDecoder();
    WireDecoder(const WireDecoder&) = delete;
    WireDecoder& operator=(const WireDecoder&) = delete;

    // Decodes the bytes that follow what came before. With endOfText, an incomplete
    // character at the end is not kept for later but shown as U+FFFD.
    QString decode(const char* data, qsizetype size, bool endOfText = false);
    QString decode(const QByteArray& bytes, bool endOfText = false)
    {
        return decode(bytes.constData(), bytes.size(), endOfText);
    }
    // Bytes of an incomplete character waiting for the next read.
    qsizetype pendingBytes() const { return m_pending.size(); }
    // Gives up waiting: the bytes of the incomplete character, each as U+FFFD.
    QString takePending();

private:
    QString decodeWithIconv(const char* data, qsizetype size, bool endOfText);

    QByteArray m_codePage;
    bool m_asciiCompatible = false;
    void* m_iconv = nullptr; // iconv_t, opened on the first byte above 0x7F
    QByteArray m_pending;
};

// Encodes text into the wire code page. Characters the code page cannot represent become '?'.
QByteArray encodeForWire(const QString& text, const QByteArray& codePage = wireCodePageName());

// How many bytes of the wire the text decoded from: its length in the code page, where each
// U+FFFD stands for the one byte a WireDecoder could not decode.
qint64 wireByteCount(QStringView text, const QByteArray& codePage = wireCodePageName());

} // namespace kelvor

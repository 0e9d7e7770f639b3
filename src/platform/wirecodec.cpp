/*
 * Converts between the bytes DTUs send and Qt strings through iconv, in a code page taken once
 * from KELVOR_WIRE_CODEPAGE or else GBK. WireDecoder decodes a stream chunk by chunk. In an
 * ASCII-compatible code page, pure-ASCII chunks bypass iconv; others go through an iconv handle
 * opened on first use. A multibyte sequence cut at a chunk's end is kept in m_pending and put
 * before the next chunk. encodeForWire runs the other way, writing '?' for what the code page
 * cannot hold, and wireByteCount uses it to count bytes.
 */
#include "wirecodec.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>

namespace kelvor {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr qsizetype kMaxCharBytes = 8; // longest sequence any code page we accept uses

iconv_t openIconv(const QByteArray& to, const QByteArray& from)
{
    return iconv_open(to.constData(), from.constData());
}

bool codePageUsable(const QByteArray& name)
{
    // The name must open in both directions, since it is used for decoding and for encoding.
    iconv_t in = openIconv("UTF-16LE", name);
    if (in == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(in);
    iconv_t out = openIconv(name, "UTF-16LE");
    if (out == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(out);
    return true;
}

// True when bytes 0x01..0x7F decode to the same ASCII characters, which lets plain ASCII
// chunks (nearly all DTU traffic) skip iconv.
bool isAsciiCompatible(const QByteArray& name)
{
    iconv_t cd = openIconv("UTF-16LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // The probe covers bytes 1 to 127; NUL is left out.
    char in[127];
    for (int i = 0; i < 127; ++i)
        in[i] = static_cast<char>(i + 1);
    char16_t out[256];
    char* inPtr = in;
    size_t inLeft = sizeof in;
    char* outPtr = reinterpret_cast<char*>(out);
    size_t outLeft = sizeof out;
    const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // An error, an unconverted byte, or output other than exactly 127 UTF-16 units each make the
    // code page count as incompatible.
    if (r == static_cast<size_t>(-1) || inLeft != 0 || sizeof out - outLeft != 127 * 2)
        return false;
    for (int i = 0; i < 127; ++i) {
        if (out[i] != i + 1)
            return false;
    }
    return true;
}

bool allAscii(const char* data, qsizetype size)
{
    for (qsizetype i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(data[i]) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

QByteArray wireCodePageName()
{
    // Chosen once per process, so a later change to the variable has no effect.
    static const QByteArray name = [] {
        const QByteArray wanted = qgetenv("KELVOR_WIRE_CODEPAGE").trimmed();
        if (!wanted.isEmpty()) {
            if (codePageUsable(wanted))
                return wanted;
            std::fprintf(stderr, "kelvor: code page \"%s\" is not known to iconv; using GBK\n",
                         wanted.constData());
        }
        return QByteArray("GBK");
    }();
    return name;
}

WireDecoder::WireDecoder(QByteArray codePage)
    : m_codePage(std::move(codePage))
{
    // Every connection has a decoder: ask iconv about the station's own code page once.
    static const QByteArray stationCodePage = wireCodePageName();
    static const bool stationAsciiCompatible = isAsciiCompatible(stationCodePage);
    // A decoder for any other code page probes it with iconv each time one is made.
    m_asciiCompatible = m_codePage == stationCodePage ? stationAsciiCompatible
                                                      : isAsciiCompatible(m_codePage);
}

WireDecoder::~WireDecoder()
{
    if (m_iconv)
        iconv_close(static_cast<iconv_t>(m_iconv));
}

QString WireDecoder::decode(const char* data, qsizetype size, bool endOfText)
{
    // The Latin-1 shortcut applies only with nothing pending, since pending bytes begin a sequence
    // this chunk completes.
    if (m_pending.isEmpty() && m_asciiCompatible && allAscii(data, size))
        return QString::fromLatin1(data, size);
    if (m_pending.isEmpty())
        return decodeWithIconv(data, size, endOfText);
    // Take a two-byte character whose first byte ends one chunk: that call keeps the byte in
    // m_pending and returns nothing for it. The next call decodes it together with the second
    // byte.
    QByteArray joined = m_pending;
    joined.append(data, size);
    m_pending.clear();
    return decodeWithIconv(joined.constData(), joined.size(), endOfText);
}

QString WireDecoder::takePending()
{
    // Each byte still pending becomes one U+FFFD, for a stream that ends with a sequence left
    // open.
    QString lost(m_pending.size(), QChar(kReplacement));
    m_pending.clear();
    return lost;
}

QString WireDecoder::decodeWithIconv(const char* data, qsizetype size, bool endOfText)
{
    if (!m_iconv) {
        iconv_t cd = openIconv("UTF-16LE", m_codePage);
        if (cd == reinterpret_cast<iconv_t>(-1)) // cannot happen for a checked name; read as Latin-1
            return QString::fromLatin1(data, size);
        m_iconv = cd;
    }
    auto cd = static_cast<iconv_t>(m_iconv);
    // Resets the shift state, so each call starts at a sequence boundary.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    // One input byte never yields more than two UTF-16 units.
    QString result(2 * size + 2, Qt::Uninitialized);
    char* inPtr = const_cast<char*>(data);
    size_t inLeft = static_cast<size_t>(size);
    char* outStart = reinterpret_cast<char*>(result.data());
    char* outPtr = outStart;
    size_t outLeft = static_cast<size_t>(result.size()) * 2;

    auto putReplacement = [&] {
        std::memcpy(outPtr, &kReplacement, 2);
        outPtr += 2;
        outLeft -= 2;
    };

    while (inLeft > 0) {
        const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        if (r != static_cast<size_t>(-1))
            break;
        // EINVAL with fewer than kMaxCharBytes bytes left is an incomplete sequence at the end.
        // Unless endOfText, it waits in m_pending for the next chunk; otherwise it is handled as
        // invalid below.
        if (errno == EINVAL && !endOfText && inLeft < static_cast<size_t>(kMaxCharBytes)) {
            m_pending = QByteArray(inPtr, static_cast<qsizetype>(inLeft));
            break;
        }
        // A bad byte becomes one U+FFFD, and decoding resumes at the next byte after a state
        // reset. Three bytes whose middle one is invalid give the first character, U+FFFD, then
        // the third.
        if (errno == EILSEQ || errno == EINVAL) {
            putReplacement();
            ++inPtr;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        break; // E2BIG cannot happen with the room reserved above
    }
    // outPtr advanced in bytes; halving gives the count of UTF-16 units.
    result.truncate(static_cast<qsizetype>((outPtr - outStart) / 2));
    return result;
}

QByteArray encodeForWire(const QString& text, const QByteArray& codePage)
{
    if (text.isEmpty())
        return {};
    iconv_t cd = openIconv(codePage, "UTF-16LE");
    // When the code page cannot be opened, the text is converted as Latin-1 instead.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return text.toLatin1();

    // Four bytes per UTF-16 unit to start. On E2BIG the buffer doubles and the pointers are
    // rebuilt from the used count, since resize may move the data.
    QByteArray result(text.size() * 4 + 4, Qt::Uninitialized);
    char* inPtr = reinterpret_cast<char*>(const_cast<QChar*>(text.constData()));
    size_t inLeft = static_cast<size_t>(text.size()) * 2;
    char* outStart = result.data();
    char* outPtr = outStart;
    size_t outLeft = static_cast<size_t>(result.size());

    while (inLeft > 0) {
        const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        if (r != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            const auto used = outPtr - outStart;
            result.resize(result.size() * 2);
            outStart = result.data();
            outPtr = outStart + used;
            outLeft = static_cast<size_t>(result.size() - used);
            continue;
        }
        // A character the code page cannot hold (or a lone surrogate): one '?' for it.
        if (outLeft == 0) {
            // Room is added only when the '?' itself would not fit.
            const auto used = outPtr - outStart;
            result.resize(result.size() + 16);
            outStart = result.data();
            outPtr = outStart + used;
            outLeft = static_cast<size_t>(result.size() - used);
        }
        *outPtr++ = '?';
        --outLeft;
        // The failing unit is read little-endian from the input. A high surrogate with a unit
        // after it skips both, so a character outside the BMP that the code page lacks gives one
        // '?', not two.
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(inPtr[0])
                                                | static_cast<unsigned char>(inPtr[1]) << 8);
        const size_t skip = (QChar::isHighSurrogate(unit) && inLeft >= 4) ? 4 : 2;
        inPtr += skip;
        inLeft -= skip;
        // Resets the state so the next character converts from a clean start.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    result.truncate(outPtr - outStart);
    return result;
}

qint64 wireByteCount(QStringView text, const QByteArray& codePage)
{
    static const QByteArray stationCodePage = wireCodePageName();
    static const bool stationAsciiCompatible = isAsciiCompatible(stationCodePage);
    const bool asciiCompatible = codePage == stationCodePage ? stationAsciiCompatible : isAsciiCompatible(codePage);
    const bool ascii = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii && asciiCompatible)
        return text.size(); // nearly all text given up: no conversion
    qint64 undecodable = 0;
    QString rest;
    rest.reserve(text.size());
    for (QChar c : text) {
        if (c == QChar(kReplacement))
            ++undecodable;
        else
            rest += c;
    }
    return undecodable + encodeForWire(rest, codePage).size();
}

} // namespace kelvor

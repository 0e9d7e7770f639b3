// The readers of received frames: reply codes, keyed values, line values, lines, numbers.
#include "platform/decimal.h"
#include "protocol/frame.h"

#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Latin-1 turns each byte into one character, so any input becomes text.
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    using namespace kelvor;
    (void)frame::readReplyCode(text);
    for (const char16_t* key : {u"CMD", u"DTU", u"TIME", u"VOL", u"TMP", u"SNR", u"TOTAL"})
        (void)frame::readValue(text, QStringView(key));
    (void)readDecimal(text);
    frame::LineCursor cursor(text);
    // At most 64 lines are taken, however many the text holds.
    for (int i = 0; i < 64; ++i)
        (void)frame::lineValue(cursor.take());
    return 0;
}

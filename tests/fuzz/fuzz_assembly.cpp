// A DTU's byte stream, cut into reads of fuzzed sizes, through decoding, registration and
// frame assembly.
#include "platform/wirecodec.h"
#include "server/frameassembler.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the read size, as TCP would.
    const size_t readSize = 1 + data[0] % 64 * 32;
    data += 1;
    size -= 1;
    kelvor::WireDecoder decoder("GBK");
    kelvor::FrameAssembler assembler;
    for (size_t at = 0; at < size; at += readSize) {
        const size_t n = std::min(readSize, size - at);
        const char* chunk = reinterpret_cast<const char*>(data + at);
        size_t length = 0;
        while (length < n && chunk[length] != 0)
            ++length;
        const QString text = decoder.decode(chunk, static_cast<qsizetype>(length), length < n);
        QStringList frames;
        if (const std::optional<kelvor::Registration> registration = kelvor::findRegistration(text)) {
            if (registration->start < 0 || registration->start > registration->end || registration->end > text.size())
                std::abort();
            // A name never swallows a frame's start.
            if (registration->name.contains(u"KM-INFORMATION"))
                std::abort();
            frames += assembler.feed(QStringView(text).first(registration->start));
            assembler.registrationTaken();
            frames += assembler.feed(QStringView(text).sliced(registration->end));
        } else {
            frames = assembler.feed(text);
        }
        for (const QString& frame : frames) {
            if (!frame.contains(u"END"))
                std::abort();
        }
        if (assembler.pending().size() > kelvor::FrameAssembler::kMaxPending)
            std::abort();
    }
    return 0;
}

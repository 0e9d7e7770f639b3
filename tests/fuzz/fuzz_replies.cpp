// Collector replies as they may arrive: configuration, sensor address, voltage and
// temperature, and the outcome of their codes.
#include "protocol/dturequest.h"
#include "protocol/replies.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kelvor::DtuRequest response;
    // Marking the request as a reply frame means responseCode works on the fuzzed text.
    response.status = kelvor::DtuStatus::ReplyFrame;
    response.text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)kelvor::outcomeForCode(kelvor::responseCode(response));
    kelvor::CollectorParameters params;
    if (kelvor::ReadConfigReply(response.text, params)) {
        for (const kelvor::ChannelParameters& channel : params.channels) {
            // toInt gives 0 for text that is not a number, so only an oversized count aborts.
            const int count = channel.sensorTotal.toInt();
            if (count > kelvor::kSensorsPerChannel)
                std::abort();
        }
    }
    (void)kelvor::readAddressReply(response.text);
    (void)kelvor::readCollectorReply(response.text);
    return 0;
}

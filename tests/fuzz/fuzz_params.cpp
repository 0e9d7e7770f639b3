// Parameter files as an operator may hand them over, and the grid checks on what they hold.
#include "settings/paramfile.h"
#include "settings/validation.h"

#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    kelvor::CollectorParameters params;
    // Text the parser refuses ends the run, so the checks below see only accepted parameters.
    if (!kelvor::ParseParameterText(text, params))
        return 0;
    (void)kelvor::FormatParameterText(params);
    for (const kelvor::ChannelParameters& channel : params.channels) {
        kelvor::SensorGrid grid;
        for (size_t i = 0; i < grid.size(); ++i) {
            // A sensor counts as enabled only when its field is exactly 1.
            grid[i] = {channel.sensors[i].enabled == 1, channel.sensors[i].address,
                       kelvor::lengthForDisplay(channel.sensors[i].length)};
            (void)kelvor::lengthFromEntry(channel.sensors[i].length);
        }
        // A fresh target keeps the grid read apart from the parsed parameters.
        kelvor::ChannelParameters target;
        (void)kelvor::ReadSensorGrid(grid, target);
        // checkIntervalEntry writes into interval, which therefore starts at 0.
        unsigned interval = 0;
        (void)kelvor::checkIntervalEntry(channel.intervalTime, interval);
        (void)kelvor::isValidName(channel.collectorName, u'U');
    }
    return 0;
}

#include "alarmprofile.h"

namespace kelvor {

using namespace alarms;

bool showAlarmLevels(ProfileWindow& window, const AlarmEngine& engine, const analysis::Borehole& borehole)
{
    const BoreholeLevels* levels = engine.levelsOf(borehole);
    const std::optional<qint64> base = engine.baseTimeOf(borehole);
    if (!levels || !base || !window.setBorehole(borehole))
        return false;
    window.setMode(ProfileWindow::Mode::Cumulative);
    window.setChain(levels->chain);
    window.setBase(base);
    const std::array<std::pair<ProfileWindow::Panel, Quantity>, 3> panels{
        {{ProfileWindow::PanelX, Quantity::CumX}, {ProfileWindow::PanelY, Quantity::CumY},
         {ProfileWindow::PanelResultant, Quantity::Resultant}}};
    for (const auto& [panel, quantity] : panels) {
        QList<double> lines;
        for (int l = 0; l < kLimitCount; ++l) {
            const std::optional<double> limit = levels->limit(quantity, Level(l));
            if (!limit)
                continue;
            lines.append(*limit);
            if (quantity != Quantity::Resultant)
                lines.append(-*limit); // |cumulative X| and |Y|: beyond on either side
        }
        window.setLimitLines(panel, lines, Qt::red);
    }
    return true;
}

} // namespace kelvor

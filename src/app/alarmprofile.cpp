#include "alarmprofile.h"

namespace kelvor {

using namespace alarms;

bool showAlarmLevels(ProfileWindow& window, const AlarmEngine& engine, const analysis::Borehole& borehole)
{
    const BoreholeLevels* levels = engine.levelsOf(borehole);
    if (!levels || !window.setBorehole(borehole))
        return false;
    window.setMode(ProfileWindow::Mode::Cumulative);
    window.setChain(levels->chain);
    window.useBaseInForce(); // the base the alarms judge against: both take it from the same rule
    const std::array<std::pair<ProfileWindow::Panel, Quantity>, 3> panels{
        {{ProfileWindow::PanelX, Quantity::CumX}, {ProfileWindow::PanelY, Quantity::CumY},
         {ProfileWindow::PanelResultant, Quantity::Resultant}}};
    // Each level its own colour, darker as it gets more serious, and its name on the line.
    const std::array<QColor, kSeverityCount> colours{QColor(0xd0, 0x80, 0x00), QColor(0xd0, 0x00, 0x00), QColor(0x80, 0x00, 0x60)};
    for (const auto& [panel, quantity] : panels) {
        QList<ProfileWindow::LimitLine> lines;
        for (int l = 0; l < kSeverityCount; ++l) {
            const std::optional<double> limit = levels->limit(quantity, Severity(l));
            if (!limit)
                continue;
            const QString label = QStringLiteral("%1 %2 mm").arg(severityName(Severity(l)), QString::number(*limit));
            lines.append({*limit, label, colours[size_t(l)]});
            if (quantity != Quantity::Resultant)
                lines.append({-*limit, label, colours[size_t(l)]}); // |cumulative X| and |Y|: beyond on either side
        }
        window.setLimitLines(panel, lines);
    }
    return true;
}

} // namespace kelvor

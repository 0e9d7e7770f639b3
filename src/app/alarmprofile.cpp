/*
 * Turns a borehole's alarm levels into the limit lines a profile window draws, and sets a profile
 * window up to show a borehole as the alarm engine judges it. alarmLimitSource wraps
 * alarmLimitLines in a callback that asks the engine for the levels on every call. showAlarmLevels
 * installs that callback only after the window has accepted the borehole.
 */
#include "alarmprofile.h"

#include "alarms/palette.h"

namespace kelvor {

using namespace alarms;

ProfileWindow::LimitLines alarmLimitLines(const BoreholeLevels* levels)
{
    ProfileWindow::LimitLines lines;
    if (!levels)
        return lines;
    // Each panel is paired with the quantity whose limits it draws, so the loop below fills the
    // three panels in one pass.
    const std::array<std::pair<ProfileWindow::Panel, Quantity>, 3> panels{
        {{ProfileWindow::PanelX, Quantity::CumX}, {ProfileWindow::PanelY, Quantity::CumY},
         {ProfileWindow::PanelResultant, Quantity::Resultant}}};
    for (const auto& [panel, quantity] : panels) {
        // Severity levels without a limit for this quantity are skipped, so a panel may get fewer
        // lines than there are levels, or none.
        for (int l = 0; l < kSeverityCount; ++l) {
            const std::optional<double> limit = levels->limit(quantity, Severity(l));
            if (!limit)
                continue;
            const QString label = QStringLiteral("%1 %2 mm").arg(severityName(Severity(l)), QString::number(*limit));
            const QColor colour = QColor::fromRgb(toneColours(toneOf(Severity(l))).strong);
            lines[size_t(panel)].append({*limit, label, colour});
            if (quantity != Quantity::Resultant)
                lines[size_t(panel)].append({-*limit, label, colour}); // beyond on either side
        }
    }
    return lines;
}

ProfileWindow::LimitSource alarmLimitSource(const AlarmEngine& engine)
{
    // The lambda holds only a reference to the engine, so each call reads the levels in force at
    // that moment.
    return [&engine](const analysis::Borehole& borehole) { return alarmLimitLines(engine.levelsOf(borehole)); };
}

bool showAlarmLevels(ProfileWindow& window, const AlarmEngine& engine, const analysis::Borehole& borehole)
{
    const BoreholeLevels* levels = engine.levelsOf(borehole);
    // The levels are checked first, so a borehole without levels never reaches setBorehole and
    // leaves the window untouched.
    if (!levels || !window.setBorehole(borehole))
        return false;
    window.setLimitSource(alarmLimitSource(engine));
    window.setMode(ProfileWindow::Mode::Cumulative);
    window.setChain(levels->chain);
    window.useBaseInForce(); // the base the alarms judge against: both take it from the same rule
    return true;
}

} // namespace kelvor

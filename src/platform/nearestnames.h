#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace kelvor {

// The known names an operator most likely meant by a name that is not among them: those equal
// to it but for case, else those the fewest single-character edits away (case aside), as long
// as that is at most half the longer name, so that a name unlike all gets no suggestion. At
// most `most`, in the order they are known.
QStringList nearestNames(const QString& name, const QStringList& known, int most = 3);

// What a command says of a borehole it does not find among the known ones (collector, channel):
// "no borehole C/P; did you mean SH001/P001?", the nearest named, and no question when none
// is near. Given only a collector or only a channel (a filter of one of them), it speaks of
// that alone: "no collector C; did you mean SH001?".
QString unknownBoreholeText(const std::optional<QString>& collector, const std::optional<QString>& channel,
                            const std::vector<std::pair<QString, QString>>& known);

} // namespace kelvor

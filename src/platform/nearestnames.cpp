/*
 * Finds the known names closest to a name an operator typed, and turns them into the message for
 * an unknown borehole. nearestNames first looks for names equal to the given one but for case.
 * Only when there are none does it rank every known name by edit distance on case-folded text,
 * keeping those tied at the smallest distance. unknownBoreholeText builds the candidate list from
 * the collector/channel pairs, asks nearestNames for at most three, and joins them with
 * alternatives.
 */
#include "nearestnames.h"

#include <algorithm>

namespace kelvor {

namespace {

// Levenshtein distance: insertions, deletions and substitutions each count one.
qsizetype editDistance(QStringView a, QStringView b)
{
    // Only one row of the distance table is kept: row[j] is the distance from the first i
    // characters of a to the first j of b. For the empty prefix of a, row[j] = j.
    std::vector<qsizetype> row(size_t(b.size()) + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[size_t(j)] = j;
    for (qsizetype i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous row's value at j-1, which row[j-1] has already overwritten.
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype above = row[size_t(j)];
            const qsizetype substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1, substitution});
            diagonal = above;
        }
    }
    return row[size_t(b.size())];
}

QString alternatives(const QStringList& names)
{
    // No name gives an empty string and one name gives that name alone; A, B, C gives "A, B or C".
    if (names.size() <= 1)
        return names.join(QString());
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" or ") + names.constLast();
}

} // namespace

QStringList nearestNames(const QString& name, const QStringList& known, int most)
{
    const QString folded = name.toCaseFolded();
    QStringList sameButCase;
    for (const QString& k : known)
        if (k.toCaseFolded() == folded && !sameButCase.contains(k))
            sameButCase.append(k);
    if (!sameButCase.isEmpty())
        return sameButCase.mid(0, most);

    QStringList nearest;
    qsizetype best = -1;
    for (const QString& k : known) {
        const qsizetype d = editDistance(folded, k.toCaseFolded());
        // Skips a name more than half the longer length away, and, once a best distance exists,
        // any worse one. "P01" against "P001": distance 1, 2*1 = 2 ≤ 4, so it is kept.
        if (2 * d > std::max(name.size(), k.size()) || (best >= 0 && d > best))
            continue;
        // A strictly smaller distance starts the list afresh; ties are appended in the order of
        // known.
        if (d < best || best < 0) {
            best = d;
            nearest.clear();
        }
        if (!nearest.contains(k))
            nearest.append(k);
    }
    return nearest.mid(0, most);
}

QString unknownBoreholeText(const std::optional<QString>& collector, const std::optional<QString>& channel,
                            const std::vector<std::pair<QString, QString>>& known)
{
    QString what;
    QString name;
    QStringList names;
    if (collector && channel) {
        what = QStringLiteral("borehole");
        name = *collector + u'/' + *channel;
        for (const auto& [c, p] : known)
            names.append(c + u'/' + p);
    } else {
        what = collector ? QStringLiteral("collector") : QStringLiteral("channel");
        name = collector ? *collector : channel.value_or(QString());
        for (const auto& [c, p] : known)
            names.append(collector ? c : p);
        // Many boreholes share a collector or a channel, so each name is offered once; the
        // collector/channel pairs need no such step.
        names.removeDuplicates();
    }
    QString text = QStringLiteral("no %1 %2").arg(what, name);
    const QStringList nearest = nearestNames(name, names);
    if (!nearest.isEmpty())
        text += QStringLiteral("; did you mean %1?").arg(alternatives(nearest));
    return text;
}

} // namespace kelvor

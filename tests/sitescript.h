#pragma once
// A site registry and its table under a clock the test moves, driven by scripts in the words of the
// station's events; shared by the model's and the site view's tests.
#include "site/dturegistry.h"
#include "site/sitemodel.h"

#include <QStringList>
#include <QtTest>

namespace kelvor::test {

// A site with a clock the test moves. Scripts drive it in the words of the station's events:
//   open ID | reg ID NAME | report ID NAME [FAILED] | close ID
//   wait MINUTES (the clock moves on, then the timer's work runs) | at HH:MM (today)
//   history NAME MINUTES_AGO | quiet MINUTES (the quiet limit) | limit DTUS (the table's limit)
//   pass (the batch pass: records due go, listeners hear of the rest)
struct Site {
    QDateTime now{QDate(2026, 12, 14), QTime(12, 0)};
    DtuRegistry registry{[this] { return now; }};
    SiteModel model{registry};
    QStringList changes; // "NAME old>new" for each stateChanged
    QStringList dropped; // "unreported: A,B" or "limit: C" for each dtusDropped

    Site()
    {
        QObject::connect(&registry, &DtuRegistry::stateChanged, [this](const QString& dtu, DtuState from, DtuState to) {
            changes << QStringLiteral("%1 %2>%3").arg(dtu, dtuStateName(from), dtuStateName(to));
        });
        QObject::connect(&registry, &DtuRegistry::dtusDropped, [this](const QStringList& names, DtuRegistry::DropReason why) {
            dropped << (why == DtuRegistry::DropReason::Limit ? QStringLiteral("limit: ") : QStringLiteral("unreported: "))
                    + names.join(u',');
        });
    }

    qint64 ms() const { return now.toMSecsSinceEpoch(); }

    void report(ConnectionId id, const QString& name, int failed = 0, int total = 16)
    {
        ReceivedReport r;
        r.dtu = name;
        r.receivedMs = ms();
        r.report.collector = QStringLiteral("C") + name;
        r.report.channel = QStringLiteral("P001");
        r.report.total = total;
        for (int i = 0; i < kMaxSensors; ++i)
            r.report.records[static_cast<size_t>(i)] = MeasurementRecord{i + 1, 1500, 10, 20, 5};
        for (int i = 0; i < failed; ++i)
            r.report.records[static_cast<size_t>(i)].y = -kFailedReading;
        registry.reportReceived(id, r);
    }

    void run(const QStringList& script)
    {
        for (const QString& step : script) {
            const QStringList w = step.split(u' ');
            const auto id = [&](int i) { return static_cast<ConnectionId>(w.value(i).toULongLong()); };
            if (w[0] == "open") {
                registry.connectionOpened(id(1), QStringLiteral("10.0.0.%1:4000").arg(w[1]));
            } else if (w[0] == "reg") {
                registry.dtuRegistered(id(1), w[2]);
            } else if (w[0] == "report") {
                report(id(1), w[2], w.value(3).toInt());
            } else if (w[0] == "close") {
                registry.connectionClosed(id(1), QString(), QStringLiteral("peer closed"));
            } else if (w[0] == "wait") {
                now = now.addSecs(w[1].toLongLong() * 60);
                registry.tick();
            } else if (w[0] == "at") {
                now = QDateTime(now.date(), QTime::fromString(w[1], QStringLiteral("HH:mm")));
                registry.tick();
            } else if (w[0] == "history") {
                const KnownDtu known{w[1], now.addSecs(-w[2].toLongLong() * 60).toMSecsSinceEpoch()};
                registry.addKnownDtus({&known, 1});
            } else if (w[0] == "quiet") {
                registry.setQuietLimit(w[1].toLongLong() * 60 * 1000);
            } else if (w[0] == "limit") {
                registry.setDtuLimit(w[1].toInt());
            } else if (w[0] == "pass") {
                registry.announceChanges();
            } else {
                QTest::qFail(qPrintable("unknown step " + step), __FILE__, __LINE__);
            }
        }
    }

    QString cell(const QString& name, int column) const
    {
        const int row = model.rowOf(name);
        return row < 0 ? QStringLiteral("(no row)") : model.text(row, column);
    }
};

// C quiet, B and D offline (D never reported, gone for less than the quiet limit), A and E
// online; E reported last, B's last report had 2 failed readings. Connection 1 is C's, 4 A's,
// 5 E's.
inline QStringList fiveDtus()
{
    return {"open 1", "reg 1 C", "open 3", "reg 3 B", "report 3 B 2", "close 3", "wait 31", "open 2", "reg 2 D",
            "close 2", "open 4", "reg 4 A", "report 4 A", "wait 1", "open 5", "reg 5 E", "report 5 E", "report 5 E"};
}

} // namespace kelvor::test

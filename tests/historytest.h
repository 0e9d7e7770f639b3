#pragma once

#include "measurement/receivedreport.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <vector>

namespace kelvor::test {

// A report as a DTU would send it: sensors 1..n at 1.5 m, X = -(1.000 + n + shift)°,
// Y = (0.500 + n)°, -5 °C.
inline ReceivedReport historyReport(const QString& collector, const QString& channel, const QString& time,
                                    int sensors = 3, int shift = 0, qint64 receivedMs = 0,
                                    const QString& dtu = QStringLiteral("U001"))
{
    ReceivedReport r;
    r.dtu = dtu;
    r.receivedMs = receivedMs;
    r.report.collector = collector;
    r.report.channel = channel;
    r.report.date = QStringLiteral("24/10/27");
    r.report.time = time;
    r.report.total = sensors;
    for (int i = 0; i < sensors; ++i)
        r.report.records[size_t(i)] = MeasurementRecord{i + 1, 1500, -(1000 + i + 1 + shift), 500 + i + 1, -5};
    return r;
}

// Damages a closed history as a failing disk or a stray write would: 1000 bytes turned over
// from the start of the middle one of the pages that hold its reports (the page's header
// among them), so that reading the reports meets the damage. False when the file has too few
// such pages.
inline bool damageMiddlePage(const QString& path)
{
    qint64 page = 0;
    qint64 pageSize = 0;
    const QString name = QStringLiteral("damage-%1").arg(quintptr(&path));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        QSqlQuery q(db);
        std::vector<qint64> pages;
        if (db.open() && q.exec(QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'report' AND pagetype = 'leaf'"
                                               " ORDER BY pageno"))) {
            while (q.next())
                pages.push_back(q.value(0).toLongLong());
        }
        if (q.exec(QStringLiteral("PRAGMA page_size")) && q.next())
            pageSize = q.value(0).toLongLong();
        if (pages.size() >= 5)
            page = pages[pages.size() / 2];
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    QFile file(path);
    if (page == 0 || pageSize == 0 || !file.open(QIODevice::ReadWrite))
        return false;
    const qint64 offset = (page - 1) * pageSize;
    file.seek(offset);
    QByteArray bytes = file.read(1000);
    for (char& c : bytes)
        c = char(~c);
    file.seek(offset);
    return file.write(bytes) == bytes.size();
}

} // namespace kelvor::test

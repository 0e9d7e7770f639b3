/*
 * Gives the data-file tests what a recorded report should turn into, and a station mixin that
 * reaches the files and list that recording produces. A test passes reportText to report(), which
 * hands it to the station's recorder. It then compares the files under dataFolder() with header()
 * followed by expectedRows(), and the list's cells with column(). ListingOf needs its Base to
 * provide moduleDir(), station() and a `now` clock, and advanceClock moves that clock between
 * reports. filler builds bulk rows for filling a list.
 */
#pragma once

// What the data-file tests share: the rows sampleReport's reports give, the header of a data
// file, and a station whose measurement list the test fills.
#include "support/testsupport.h"

#include "measurement/recorder.h"
#include "platform/textfile.h"

#include <QDir>

#include <cstdio>

namespace kelvor::test {

inline const QByteArray kStamp = "20261214165607";

inline QString reportText(int sensors, const QByteArray& collector = "U001", const QByteArray& time = "11:24")
{
    QByteArray text = sampleReport(collector, "P001", sensors);
    // The time changes only where sampleReport's text reads exactly "11:24 = TIME"; anywhere else
    // 11:24 stays.
    text.replace("11:24 = TIME", time + " = TIME");
    return QString::fromLatin1(text);
}

// The data-file lines of sampleReport's rows, formatted with printf.
inline QByteArray expectedRows(int sensors, const QByteArray& collector = "U001")
{
    QByteArray rows;
    for (int i = 1; i <= sensors; ++i) {
        // snprintf cuts a longer line at 255 characters, which could happen with a very long
        // collector.
        char line[256];
        // With 2 sensors, row 1 reads 17/12/01,11:24,U001,P001,2,1,1.5,-1.001,0.501,-5; X and Y
        // are divided in float before being printed to three places.
        std::snprintf(line, sizeof line, "17/12/01,11:24,%s,P001,%d,%d,%.1f,%.3f,%.3f,%d\r\n",
                      collector.constData(), sensors, i, double(1500.0f / 1000.0f),
                      double(float(-(1000 + i)) / 1000.0f), double(float(500 + i) / 1000.0f), -5);
        rows += line;
    }
    return rows;
}

inline QByteArray header(const QByteArray& stamp = kStamp)
{
    // Three CRLF lines: the marker, the stamp with DATA_SAVE, then the column names.
    return "KM-DATA-INFORMATION\r\n" + stamp + ",DATA_SAVE\r\nDate,Time,Collector,Channel,Total,NO.,Length,X,Y,T\r\n";
}

// A test station (Base: TestStation, or StationFixture with its window) and its list.
template <class Base>
struct ListingOf : Base {
    QString dataFolder() const { return this->moduleDir() + "/Sensor_data"; }
    QString dataFile(const QByteArray& stamp = kStamp) const { return dataFolder() + "/" + stamp + ".csv"; }
    // Only plain files are listed, sorted by name.
    QStringList dataFiles() const { return QDir(dataFolder()).entryList(QDir::Files, QDir::Name); }
    void report(int sensors, const QByteArray& collector = "U001") { this->station().recorder().recordReport(reportText(sensors, collector)); }
    void advanceClock(int seconds) { this->now = this->now.addSecs(seconds); }
    QStringList column(int column) const
    {
        QStringList cells;
        for (qsizetype r = 0; r < listModel()->size(); ++r)
            cells.append(listModel()->text(r, column));
        return cells;
    }
    // Const is cast away so that the const helpers such as column() can reach station().
    MeasurementListModel* listModel() const { return const_cast<ListingOf*>(this)->station().recorder().listModel(); }
    QString writeFile(const QString& name, const QByteArray& bytes) const
    {
        const QString path = this->moduleDir() + "/" + name;
        textfile::write(path, bytes);
        return path;
    }
};

inline std::vector<ListRow> filler(int count)
{
    // Every row shares this one header through the shared pointer.
    auto header = std::make_shared<ReportHeader>(ReportHeader{"01/01/26", "00:00", "U000", "P000", 1});
    return std::vector<ListRow>(size_t(count), ListRow{header, MeasurementRecord{}});
}

} // namespace kelvor::test

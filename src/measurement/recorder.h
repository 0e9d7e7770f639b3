#pragma once

#include "measurement/listmodel.h"
#include "measurement/listrow.h"
#include "measurement/report.h"
#include "platform/clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace kelvor {

// What becomes of measurement reports: the current report, the measurement list, autosave
// into data files, File > Save and File > Open (without their dialogs).
//
// Rows that autosave could not write (a full disk, a folder gone) are never lost: they wait,
// in order, and are written before any newer row as soon as writing works again; until then
// the list keeps them, even past its row limit, so File > Save can still keep them.
class MeasurementRecorder : public QObject {
    Q_OBJECT
public:
    struct Settings {
        Clock clock = systemClock();
        QString dataDirectory;                        // "Sensor_data" goes in here
        // Rows waiting for autosave are kept up to this many; past it the oldest are given
        // up (and the warning says how many), so a disk that never comes back cannot eat the
        // memory.
        qsizetype maxUnsavedRows = 1'000'000;
        std::function<void(const QString& line)> log; // one line per file error; null: no log
    };
    explicit MeasurementRecorder(Settings settings, QObject* parent = nullptr);

    static constexpr int kListRowLimit = 20000;
    // While rows wait, writing them is tried again this often even without new reports.
    static constexpr int kRetryMs = 5000;

    MeasurementListModel* listModel() { return &m_model; }
    const MeasurementListModel* listModel() const { return &m_model; }
    const MeasurementReport& currentReport() const { return m_report; }

    bool autosave() const { return m_autosave; }
    void setAutosave(bool on);

    // A completed report frame (or a report file's text): decoded into the current report,
    // its rows put at the top of the list and, with autosave, appended to the data file.
    // False when it is no report to show (no "KM-INFORMATION", or a total above 32).
    bool recordReport(QStringView text);
    // Empties the list; the current data file, the report and waiting rows stay.
    void clear();

    // The data file autosave writes to now (its name is empty before the first).
    QString autosavePath() const;
    // The warning shown while autosaving fails; empty while it works.
    QString autosaveWarning() const { return m_warning; }
    // Rows autosave has not written yet.
    qsizetype unsavedRows() const { return m_unsavedRows; }
    // At a stop: tries once more to write the rows that wait (even with autosave off, as they
    // were meant for a file) and gives how many still wait, which are lost when the station
    // ends. They were meant for autosavePath().
    qsizetype writeWaitingRows();

    // File > Save: whether the list holds rows worth saving (the first row has a time), the
    // rows as they stand, and writing them with a header stamped `stamp` at the end of a
    // file. saveRows gives the operator's failure text ("Save failed: …").
    bool canSave() const;
    std::vector<ListRow> rows() const;
    bool saveRows(const QString& path, std::span<const ListRow> rows, const QString& stamp, QString* failure);

    // File > Open: one report from a text file in the wire code page, in place of the list.
    enum class OpenResult { Loaded, CannotOpen, NotAReport };
    OpenResult openReportFile(const QString& path);

signals:
    void autosaveFailing(const QString& warning);
    void autosaveRecovered();

private:
    void showReportRows();
    void autosaveRows(std::span<const ListRow> rows);
    bool writeUnsaved(QString* path, QString* error);
    void dropOldestUnsaved();
    void logLine(const QString& line) const
    {
        if (m_settings.log)
            m_settings.log(line);
    }

    Settings m_settings;
    MeasurementListModel m_model;
    MeasurementReport m_report;
    bool m_autosave = false;
    QString m_autosaveName; // time stamp naming the current data file

    // Lines not yet in a data file, oldest first, with the rows and bytes of each report.
    struct Batch {
        qsizetype rows;
        qsizetype bytes;
    };
    QByteArray m_unsaved;
    std::deque<Batch> m_unsavedBatches;
    qsizetype m_unsavedRows = 0;
    qsizetype m_droppedRows = 0;
    // How many rows at the top of the list reach down to the oldest row not yet written:
    // the row limit may empty the list only below them.
    qsizetype m_unsavedSpan = 0;
    QString m_warning;
    QTimer m_retry;
};

} // namespace kelvor

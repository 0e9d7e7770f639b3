#include "recorder.h"

#include "measurement/datafile.h"
#include "measurement/decoder.h"
#include "platform/errnotext.h"
#include "platform/textfile.h"
#include "protocol/frame.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace kelvor {

MeasurementRecorder::MeasurementRecorder(Settings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    m_retry.setInterval(kRetryMs);
    connect(&m_retry, &QTimer::timeout, this, [this] { autosaveRows({}); });
}

void MeasurementRecorder::setAutosave(bool on)
{
    m_autosave = on;
    if (!on)
        m_retry.stop();
    else if (m_unsavedRows > 0)
        m_retry.start();
}

bool MeasurementRecorder::recordReport(QStringView text)
{
    if (!DecodeMeasurementReport(text, m_report))
        return false;
    showReportRows();
    return true;
}

void MeasurementRecorder::showReportRows()
{
    const std::vector<ListRow> rows = reportRows(m_report);
    if (rows.empty())
        return;
    m_model.insertAtTop(rows);
    if (m_unsavedSpan > 0)
        m_unsavedSpan = std::min(m_unsavedSpan + static_cast<qsizetype>(rows.size()), m_settings.maxUnsavedRows);

    const qsizetype count = m_model.size();
    if (m_autosave) {
        if (count == static_cast<qsizetype>(rows.size())) // the list held nothing before: a new file
            m_autosaveName = timeStamp14(m_settings.clock());
        autosaveRows(rows);
    }
    // The limit lets go only of rows that are in a data file.
    if (count >= kListRowLimit)
        m_model.keepTop(m_unsavedSpan);
    // Row 0 comes into view when the view is told about the new rows.
}

void MeasurementRecorder::clear()
{
    m_model.clear();
    m_unsavedSpan = 0;
}

QString MeasurementRecorder::autosavePath() const
{
    return QDir(m_settings.dataDirectory)
        .filePath(QString::fromLatin1(datafile::kAutosaveFolder) + u'/' + m_autosaveName + QStringLiteral(".csv"));
}

void MeasurementRecorder::autosaveRows(std::span<const ListRow> rows)
{
    // Rows without a time are shown but never saved.
    if (!rows.empty() && rows.front().header->time.isEmpty())
        return;
    if (!rows.empty()) {
        const qsizetype before = m_unsaved.size();
        for (const ListRow& row : rows)
            datafile::appendRow(m_unsaved, row);
        m_unsavedBatches.push_back({static_cast<qsizetype>(rows.size()), m_unsaved.size() - before});
        m_unsavedRows += static_cast<qsizetype>(rows.size());
    }
    if (m_unsavedRows == 0)
        return;

    QString path;
    QString error;
    if (writeUnsaved(&path, &error)) {
        const qsizetype written = m_unsavedRows;
        m_unsaved.truncate(0); // keeps its capacity for the next report
        m_unsavedBatches.clear();
        m_unsavedRows = 0;
        m_droppedRows = 0;
        m_unsavedSpan = 0;
        m_retry.stop();
        if (!m_warning.isEmpty()) {
            m_warning.clear();
            logLine(QStringLiteral("autosave %1: %2 rows written again; none wait")
                        .arg(QDir::toNativeSeparators(path), QString::number(written)));
            emit autosaveRecovered();
        }
        return;
    }
    // The rows wait, and stay in the list; the next report, or the retry, tries again.
    if (m_unsavedSpan == 0)
        m_unsavedSpan = static_cast<qsizetype>(rows.size());
    dropOldestUnsaved();
    QString warning = QStringLiteral("Autosave failed: %1: %2").arg(QDir::toNativeSeparators(path), error);
    warning += QStringLiteral(" (%1 rows wait to be written)").arg(m_unsavedRows);
    if (m_droppedRows > 0)
        warning += QStringLiteral("; the oldest %1 rows were given up").arg(m_droppedRows);
    if (m_autosave && !m_retry.isActive())
        m_retry.start();
    if (warning == m_warning)
        return; // a retry that met the same fault: nothing new to say
    m_warning = warning;
    logLine(m_warning);
    emit autosaveFailing(m_warning);
}

bool MeasurementRecorder::writeUnsaved(QString* path, QString* error)
{
    // The current file goes on while it is there and can be read; otherwise a new one starts.
    *path = autosavePath();
    textfile::AppendResult result = textfile::AppendResult::NotThere;
    if (!m_autosaveName.isEmpty())
        result = textfile::appendIfReadable(*path, m_unsaved, error);
    if (result == textfile::AppendResult::NotThere) {
        const QString folder = QDir(m_settings.dataDirectory).filePath(QString::fromLatin1(datafile::kAutosaveFolder));
        m_autosaveName = timeStamp14(m_settings.clock());
        *path = autosavePath();
        // The folder's own failure says why (a read-only file system); the file's would only
        // say that the folder is not there. Something else in its place shows when the file
        // cannot be written.
        if (!QFileInfo(folder).isDir() && ::mkdir(QFile::encodeName(folder).constData(), 0777) != 0) {
            const int code = errno;
            if (code != EEXIST) {
                *error = errnoText(code);
                *path = folder;
                return false;
            }
        }
        return textfile::append(*path, datafile::header(m_autosaveName) + m_unsaved, error);
    }
    return result == textfile::AppendResult::Written;
}

qsizetype MeasurementRecorder::writeWaitingRows()
{
    if (m_unsavedRows > 0)
        autosaveRows({});
    m_retry.stop();
    return m_unsavedRows;
}

void MeasurementRecorder::dropOldestUnsaved()
{
    qsizetype bytes = 0;
    while (m_unsavedRows > m_settings.maxUnsavedRows) {
        const Batch oldest = m_unsavedBatches.front();
        m_unsavedBatches.pop_front();
        m_unsavedRows -= oldest.rows;
        m_droppedRows += oldest.rows;
        bytes += oldest.bytes;
    }
    if (bytes > 0)
        m_unsaved.remove(0, bytes);
}

bool MeasurementRecorder::canSave() const
{
    return m_model.size() > 0 && !m_model.text(0, 1).isEmpty();
}

std::vector<ListRow> MeasurementRecorder::rows() const
{
    std::vector<ListRow> rows;
    const qsizetype count = m_model.size();
    rows.reserve(static_cast<size_t>(count));
    for (qsizetype r = 0; r < count; ++r)
        rows.push_back(m_model.at(r));
    return rows;
}

bool MeasurementRecorder::saveRows(const QString& path, std::span<const ListRow> rows, const QString& stamp,
                                   QString* failure)
{
    QByteArray bytes = datafile::header(stamp);
    for (const ListRow& row : rows)
        datafile::appendRow(bytes, row);
    QString error;
    if (textfile::append(path, bytes, &error))
        return true;
    const QString text = QStringLiteral("Save failed: %1\n%2").arg(QDir::toNativeSeparators(path), error);
    logLine(QString(text).replace(u'\n', QStringLiteral(": ")));
    if (failure)
        *failure = text;
    return false;
}

MeasurementRecorder::OpenResult MeasurementRecorder::openReportFile(const QString& path)
{
    const std::optional<QString> text = textfile::loadWireTextWithCrLf(path);
    if (!text)
        return OpenResult::CannotOpen;
    if (!text->contains(frame::kHeader))
        return OpenResult::NotAReport;
    clear();
    recordReport(*text);
    return OpenResult::Loaded;
}

} // namespace kelvor

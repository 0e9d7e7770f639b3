// The measurement list of the main window, its data files and report text files.
#include "app/kelvordlg.h"
#include "measurement/datafile.h"
#include "measurement/decoder.h"
#include "platform/textfile.h"
#include "protocol/frame.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>

#include <vector>

using kelvor::MessageIcon;

namespace {

QString timeStamp(const kelvor::Clock& clock)
{
    return kelvor::timeStamp14(clock());
}

} // namespace

bool CKelvorDlg::OnMeasurementReport(const QString& frame)
{
    if (!kelvor::DecodeMeasurementReport(frame, m_report))
        return false;
    ShowReportRows();
    return true;
}

void CKelvorDlg::ShowReportRows()
{
    const std::vector<kelvor::ListRow> rows = kelvor::reportRows(m_report);
    if (rows.empty())
        return;
    m_model->insertAtTop(rows);

    const qsizetype count = m_model->size();
    if (m_checkAutosave->isChecked()) {
        if (count == static_cast<qsizetype>(rows.size())) // the list held nothing before: a new file
            m_autosaveName = timeStamp(m_ctx.clock);
        AutosaveReportRows(rows);
    }
    if (count >= kListRowLimit)
        m_model->clear();
    // Row 0 comes into view when the view is told about the new rows.
}

QString CKelvorDlg::autosavePath() const
{
    return QDir(GetModuleDirectory()).filePath(QString::fromLatin1(kelvor::datafile::kAutosaveFolder)
                                               + u'/' + m_autosaveName + QStringLiteral(".csv"));
}

QString CKelvorDlg::autosaveWarning() const
{
    return m_labelAutosaveWarning->isHidden() ? QString() : m_labelAutosaveWarning->text();
}

void CKelvorDlg::AutosaveReportRows(std::span<const kelvor::ListRow> reportRows)
{
    if (reportRows.empty() || reportRows.front().header->time.isEmpty())
        return;
    QByteArray rows;
    for (const kelvor::ListRow& row : reportRows)
        kelvor::datafile::appendRow(rows, row);

    // The current file goes on while it is there and can be read; otherwise a new one starts.
    QString path = autosavePath();
    QString error;
    kelvor::textfile::AppendResult result = kelvor::textfile::AppendResult::NotThere;
    if (!m_autosaveName.isEmpty())
        result = kelvor::textfile::appendIfReadable(path, rows, &error);
    if (result == kelvor::textfile::AppendResult::NotThere) {
        const QString folder = QDir(GetModuleDirectory()).filePath(QString::fromLatin1(kelvor::datafile::kAutosaveFolder));
        if (!QFileInfo(folder).isDir())
            QDir().mkdir(folder); // a failure shows when the file cannot be written
        m_autosaveName = timeStamp(m_ctx.clock);
        path = autosavePath();
        const bool written = kelvor::textfile::append(path, kelvor::datafile::header(m_autosaveName) + rows, &error);
        result = written ? kelvor::textfile::AppendResult::Written : kelvor::textfile::AppendResult::Failed;
    }

    if (result == kelvor::textfile::AppendResult::Written) {
        if (!m_labelAutosaveWarning->isHidden()) {
            m_labelAutosaveWarning->hide();
            m_labelAutosaveWarning->clear();
        }
        return;
    }
    // The rows stay in the list; the next report tries again.
    m_labelAutosaveWarning->setText(QStringLiteral("Autosave failed: %1: %2").arg(QDir::toNativeSeparators(path), error));
    m_labelAutosaveWarning->setToolTip(m_labelAutosaveWarning->text());
    m_labelAutosaveWarning->show();
    logEvent([&] { return m_labelAutosaveWarning->text(); });
}

void CKelvorDlg::OnFileSave()
{
    const qsizetype count = m_model->size();
    if (count == 0 || m_model->text(0, 1).isEmpty()) {
        showMessage(QStringLiteral("Noting in the list box!"), MessageIcon::Warning);
        return;
    }
    // The rows are those of the list when the command began: reports that arrive while the
    // dialog is open neither push older rows out of the file nor get in twice.
    std::vector<kelvor::ListRow> rows;
    rows.reserve(static_cast<size_t>(count));
    for (qsizetype r = 0; r < count; ++r)
        rows.push_back(m_model->at(r));
    const QString stamp = timeStamp(m_ctx.clock);

    kelvor::FileDialogRequest request;
    request.mode = kelvor::FileDialogRequest::Mode::Save;
    request.filter = QStringLiteral("txt Files(*.csv) | *.csv |");
    request.proposedName = stamp;
    request.defaultSuffix = QStringLiteral("csv");
    request.confirmOverwrite = true;
    const std::optional<QString> path = m_ctx.desktop.chooseFile(this, request);
    if (!path)
        return;

    QByteArray bytes = kelvor::datafile::header(stamp);
    for (const kelvor::ListRow& row : rows)
        kelvor::datafile::appendRow(bytes, row);
    QString error;
    if (!kelvor::textfile::append(*path, bytes, &error)) {
        const QString failure = QStringLiteral("Save failed: %1\n%2").arg(QDir::toNativeSeparators(*path), error);
        logEvent([&] { return QString(failure).replace(u'\n', QStringLiteral(": ")); });
        showMessage(failure, MessageIcon::Warning);
        return;
    }
    showMessage(QStringLiteral("Save OK!"), MessageIcon::None);
}

void CKelvorDlg::OnFileOpen()
{
    kelvor::FileDialogRequest request;
    request.mode = kelvor::FileDialogRequest::Mode::Open;
    request.filter = QStringLiteral("文件 (*.txt)|*.txt||");
    const std::optional<QString> path = m_ctx.desktop.chooseFile(this, request);
    if (!path)
        return;
    const std::optional<QString> text = kelvor::textfile::loadWithCrLf(*path);
    if (!text) {
        showMessage(QStringLiteral("can not open file!"), MessageIcon::Warning);
        return;
    }
    if (!text->contains(kelvor::frame::kHeader)) {
        showMessage(QStringLiteral("不是有效文件"), MessageIcon::Warning);
        return;
    }
    m_model->clear();
    OnMeasurementReport(*text);
}

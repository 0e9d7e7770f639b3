/*
 * Puts up the station's modal message boxes, file dialogs and one-line questions. Each first hands
 * the call to its hook when one is installed, and then no window opens. Filters in the station's
 * pipe-separated form are turned into Qt's form before they reach the file dialog.
 */
#include "services.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace kelvor {

void DesktopServices::showMessage(QWidget* owner, const QString& text, MessageIcon icon) const
{
    // An installed hook replaces the box entirely; nothing is shown and there is nothing to wait
    // for.
    if (messageHook) {
        messageHook(text, icon);
        return;
    }
    QMessageBox box(owner);
    box.setWindowTitle(QCoreApplication::applicationName());
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    // Error is shown with Qt's Critical icon, and None shows no icon at all.
    switch (icon) {
    case MessageIcon::None: box.setIcon(QMessageBox::NoIcon); break;
    case MessageIcon::Information: box.setIcon(QMessageBox::Information); break;
    case MessageIcon::Question: box.setIcon(QMessageBox::Question); break;
    case MessageIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case MessageIcon::Error: box.setIcon(QMessageBox::Critical); break;
    }
    box.exec();
}

QString qtFileFilter(const QString& filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList entries;
    // Parts are taken in description-and-pattern pairs, and an odd part left at the end is
    // ignored. For example, "txt Files(*.csv) | *.csv |" splits into three parts: the first two
    // make a pair, and the empty third is dropped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString description = parts.at(i).trimmed();
        const QString pattern = parts.at(i + 1).trimmed();
        if (description.isEmpty() && pattern.isEmpty())
            continue;
        QString entry = description;
        // A description without its own parenthesised pattern gets one appended, so "Text|*.txt|"
        // gives "Text (*.txt)". One that already holds the pattern is cut at its '(' and rebuilt,
        // so "txt Files(*.csv)" becomes "txt Files (*.csv)".
        if (!entry.contains(u'(') || !entry.contains(pattern))
            entry += QStringLiteral(" (%1)").arg(pattern);
        else
            entry = QStringLiteral("%1 (%2)").arg(description.left(description.indexOf(u'(')).trimmed(), pattern);
        entries.append(entry);
    }
    // Qt's dialogs separate filters with ";;".
    return entries.join(QStringLiteral(";;"));
}

std::optional<QString> DesktopServices::chooseFile(QWidget* owner, const FileDialogRequest& request) const
{
    if (fileDialogHook)
        return fileDialogHook(request);
    QFileDialog dialog(owner);
    dialog.setWindowTitle(QCoreApplication::applicationName());
    dialog.setNameFilter(qtFileFilter(request.filter));
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (!request.initialFolder.isEmpty())
        dialog.setDirectory(request.initialFolder);
    if (request.mode == FileDialogRequest::Mode::Open) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // The overwrite question appears only when the request asks for it.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
        if (!request.defaultSuffix.isEmpty())
            dialog.setDefaultSuffix(request.defaultSuffix);
    }
    if (!request.proposedName.isEmpty())
        dialog.selectFile(request.proposedName);
    // A cancelled dialog, or an accepted one with no selection, gives nothing. Both modes allow
    // one file, so the first selection is the answer.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> DesktopServices::askText(QWidget* owner, const QString& question, const QString& proposed) const
{
    if (textHook)
        return textHook(question, proposed);
    bool ok = false;
    const QString text = QInputDialog::getText(owner, QCoreApplication::applicationName(), question, QLineEdit::Normal,
                                               proposed, &ok);
    // Only a cancel gives nothing; text accepted empty is returned as an empty string.
    if (!ok)
        return std::nullopt;
    return text;
}

} // namespace kelvor

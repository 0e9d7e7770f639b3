#pragma once

#include "ui/messageicon.h"

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kelvor {

struct FileDialogRequest {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    QString filter;          // e.g. "txt Files(*.csv) | *.csv |"
    QString proposedName;    // file name put in the name box
    QString initialFolder;   // empty: the platform's choice
    QString defaultSuffix;   // added to a name typed without one (save only)
    bool confirmOverwrite = false;
};

// Modal message boxes, file dialogs and one-line questions. Tests install hooks in place of
// the modal windows: the message hook records what would have been shown, the file and text
// hooks answer a dialog.
class DesktopServices {
public:
    using MessageHook = std::function<void(const QString& text, MessageIcon icon)>;
    using FileDialogHook = std::function<std::optional<QString>(const FileDialogRequest&)>;
    using TextHook = std::function<std::optional<QString>(const QString& question, const QString& proposed)>;

    // One OK button; the application's name as title.
    void showMessage(QWidget* owner, const QString& text, MessageIcon icon) const;
    // The chosen full path, or nothing when the operator cancels.
    std::optional<QString> chooseFile(QWidget* owner, const FileDialogRequest& request) const;
    // Asks for one line of text (`proposed` already typed in); nothing when the operator cancels.
    std::optional<QString> askText(QWidget* owner, const QString& question, const QString& proposed) const;

    MessageHook messageHook;
    FileDialogHook fileDialogHook;
    TextHook textHook;
};

// Turns a filter in the station's "description|pattern|" form into the one Qt's file
// dialogs take ("description (pattern)").
QString qtFileFilter(const QString& filter);

} // namespace kelvor

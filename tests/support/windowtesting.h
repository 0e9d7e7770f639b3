#pragma once

// What the tests of the windows share, on top of the widget-free support.
#include "support/testsupport.h"

#include "app/kelvordlg.h"
#include "ui/services.h"

#include <QMenuBar>

#include <deque>
#include <optional>

namespace kelvor::test {

struct ShownMessage {
    QString text;
    MessageIcon icon;
};

// Records the message boxes that would have been shown and answers file dialogs from a
// queue (an empty answer is a cancel).
struct DesktopRecorder {
    std::vector<ShownMessage> messages;
    std::deque<std::optional<QString>> fileAnswers;
    std::vector<FileDialogRequest> fileRequests;
    // Runs while a file dialog is "open", as reports may arrive then.
    std::function<void()> whileFileDialogOpen;

    void install(DesktopServices& services);
    QStringList texts() const;
    void clear() { messages.clear(); }
};

// A test station and its main window: recorded dialogs besides the settable clock and the
// temporary folder.
class StationFixture : public TestStation {
public:
    // adjust may change the station's settings before it is made.
    explicit StationFixture(const std::function<void(StationConfig&)>& adjust = {});
    ~StationFixture();

    CKelvorDlg& dlg() { return *m_dlg; }
    // Opens the server on a free loopback port through the window's port field and button,
    // and returns the port (0 on failure).
    quint16 openServer();
    void setPortText(const QString& text);

    DesktopRecorder desktop;

private:
    std::unique_ptr<CKelvorDlg> m_dlg;
};

// A menu or button text as it is shown: the mnemonic's "&" gone, "&&" shown as "&".
QString shownText(const QString& text);

// What keeps a menu bar from being used with the keyboard: a command without a mnemonic, or
// two commands of one menu with the same one. Empty when there is nothing.
QString mnemonicProblems(const QMenuBar* bar);

// What keeps a window from being used with the keyboard and a screen reader: a control that
// cannot be reached with Tab, or one a screen reader has no name for. Empty when there is nothing.
QStringList keyboardProblems(const QWidget* window);

// Text a screen reader does not say: a label shown in the window whose accessible name leaves
// out the text it shows (a fixed name would hide a status line). Empty when there is nothing.
QStringList unsaidCaptions(const QWidget* window);

} // namespace kelvor::test

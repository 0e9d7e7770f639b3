#pragma once

#include "app/kelvordlg.h"
#include "app/stationcontext.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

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

    void install(DesktopServices& services);
    QStringList texts() const;
    void clear() { messages.clear(); }
};

// A main window set up for tests: recorded dialogs, a settable clock and a temporary folder
// standing in for the executable's folder.
class StationFixture {
public:
    StationFixture();
    ~StationFixture();

    CKelvorDlg& dlg() { return *m_dlg; }
    QString moduleDir() const { return m_dir.path(); }
    // Opens the server on a free loopback port and returns it (0 on failure).
    quint16 openServer();
    void setPortText(const QString& text);

    DesktopRecorder desktop;
    QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(16, 56, 7));

private:
    QTemporaryDir m_dir;
    std::unique_ptr<CKelvorDlg> m_dlg;
};

// A port that nothing listens on at the moment of asking.
quint16 freePort();

} // namespace kelvor::test

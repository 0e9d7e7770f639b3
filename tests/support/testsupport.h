#pragma once

#include "app/kelvordlg.h"
#include "station/station.h"
#include "ui/services.h"

#include <QDateTime>
#include <QMenuBar>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <deque>
#include <functional>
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
    // Runs while a file dialog is "open", as reports may arrive then.
    std::function<void()> whileFileDialogOpen;

    void install(DesktopServices& services);
    QStringList texts() const;
    void clear() { messages.clear(); }
};

// A station and its main window set up for tests: recorded dialogs, a settable clock and a
// temporary folder standing in for the executable's folder.
class StationFixture {
public:
    // adjust may change the station's settings before it is made.
    explicit StationFixture(const std::function<void(StationConfig&)>& adjust = {});
    ~StationFixture();

    Station& station() { return *m_station; }
    CKelvorDlg& dlg() { return *m_dlg; }
    QString moduleDir() const { return m_dir.path(); }
    // Opens the server on a free loopback port and returns it (0 on failure).
    quint16 openServer();
    void setPortText(const QString& text);

    DesktopRecorder desktop;
    QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(16, 56, 7));

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Station> m_station;
    std::unique_ptr<CKelvorDlg> m_dlg;
};

// A port that nothing listens on at the moment of asking.
quint16 freePort();

// Stands in for the settings dialog: keeps every command outcome the station gives.
class ResponseSink {
public:
    ~ResponseSink() { detach(); }
    void attach(Station& station);
    void detach();
    std::vector<DtuRequest> responses;
    std::vector<int> statuses() const;

private:
    QMetaObject::Connection m_connection;
};

// The DTU end of a connection, driven by the test.
class DtuClient {
public:
    // Connects to the station on the loopback address; check connected() afterwards.
    explicit DtuClient(quint16 port);
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void send(const QByteArray& bytes);
    void registerName(const QByteArray& name) { send("DTU_NAME:" + name); }
    // Waits until the station has sent at least `size` bytes; returns all received so far.
    QByteArray waitForBytes(qsizetype size, int timeoutMs = 5000);
    QTcpSocket& socket() { return m_socket; }
    // Called with each piece the station sends, after it is kept.
    std::function<void(const QByteArray&)> onBytes;

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// Sends a command to a DTU through the station, as the settings dialog does.
void postRequest(Station& station, const QString& dtuName, const QString& text);

// Makes a folder read-only for the life of the object. Root ignores file modes, so as root
// the thread also gives up its right to override them until the object goes.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    QString m_path;
    bool m_droppedCapabilities = false;
};

// Reads a whole file's bytes; empty when it cannot be read.
QByteArray fileBytes(const QString& path);

// A measurement report as a collector sends it, every line ending in CR LF.
QByteArray sampleReport(const QByteArray& collector = "U001", const QByteArray& channel = "P001",
                        int sensors = 3);

// A collector's reply to a command: the frame head with the reply code, the extra lines, END.
QByteArray replyFrame(int code, const QByteArray& extra = {});

// The text with every LF turned into CR LF.
QString crlf(QString text);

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

#pragma once

// What tests of the core, the station and the services share: no widgets, so a test that
// links only this links no Qt Widgets (the windows' tests add support/windowtesting.h).
#include "station/station.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace kelvor::test {

// A station set up for tests without a window: a settable clock, a temporary folder standing
// in for the executable's folder and a short reply interval.
class TestStation {
public:
    // adjust may change the station's settings before it is made.
    explicit TestStation(const std::function<void(StationConfig&)>& adjust = {});
    TestStation(const TestStation&) = delete;
    TestStation& operator=(const TestStation&) = delete;

    Station& station() { return *m_station; }
    QString moduleDir() const { return m_dir.path(); }
    // Opens the server on a free loopback port and returns it (0 on failure).
    quint16 openServer();

    QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(16, 56, 7));

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Station> m_station;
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

// Writes an executable shell script ("#!/bin/sh" and the body) for the station to run, as an
// alarm program or a broker's stand-in. Returns the path; empty when it cannot be written.
QString writeScript(const QString& path, const QByteArray& body);

// A measurement report as a collector sends it, every line ending in CR LF.
QByteArray sampleReport(const QByteArray& collector = "U001", const QByteArray& channel = "P001",
                        int sensors = 3);

// A collector's reply to a command: the frame head with the reply code, the extra lines, END.
QByteArray replyFrame(int code, const QByteArray& extra = {});

// The text with every LF turned into CR LF.
QString crlf(QString text);

} // namespace kelvor::test

#pragma once

#include "analysis/demosite.h"
#include "analysis/shearmodel.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QRandomGenerator>
#include <QSet>
#include <QString>
#include <QTcpSocket>

#include <memory>
#include <vector>

// What the simulator is asked to do.
struct SimOptions {
    enum class Split { None, HeaderEnd, Three, Bytes, Random };

    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 8000;
    int dtus = 1;
    QString namePrefix;       // default "U" (textual) or "1380000" (marked)
    bool marked = false;      // register with CR TAB 0x01 and an 11-character name
    int reports = 10;         // per DTU; 0: none, stay connected answering commands
    int intervalMs = 1000;    // between reports of one DTU
    int sensors = 16;
    QString channel = QStringLiteral("P001");
    Split split = Split::None;
    int splitBytes = 0;       // for Split::Bytes
    int merge = 1;            // reports per write
    double faultRate = 0.0;   // share of sensors reporting ±88888
    quint32 seed = 1;
    QString expectCsv;        // where to write the data-file rows the station must produce
    QSet<int> failCodes;      // commands answered with their failure code
    bool silent = false;      // never answer commands
    bool garbage = false;     // every fourth DTU misbehaves
    int registerWaitMs = 300; // pause between registering and the first report
    int pieceDelayMs = 2;     // pause between the pieces of a split write
    int lingerMs = 1000;      // stay connected this long after the last report
    // A borehole with a shear plane developing.
    std::optional<kelvor::analysis::ShearPlane> shear;
    bool random = false; // uniform readings (±20°, -10 to 40 °C) instead of a string at rest
    // The demonstration site's boreholes that report (analysis/demosite.h), one per DTU, their
    // readings those of the moment; its history ends at siteEndMs (default: now).
    bool site = false;
    std::optional<qint64> siteEndMs;
};

class Simulator;

// One DTU with its collector.
class SimulatedDtu : public QObject {
    Q_OBJECT
public:
    SimulatedDtu(Simulator& sim, int index);
    void start();

signals:
    void done();

private:
    void connected();
    void sendReports();
    void writePieces(const QList<QByteArray>& pieces);
    void writeNextPiece();
    void received();
    void answer(const QByteArray& frame);
    void misbehave();
    void finish();
    QByteArray report();
    QList<QByteArray> split(const QByteArray& bytes);

    Simulator& m_sim;
    int m_index;
    QString m_name;
    QByteArray m_collector; // its collector's and channel's names as sent
    QByteArray m_channel;
    bool m_misbehaving;
    QRandomGenerator m_random;
    QTcpSocket m_socket;
    QByteArray m_inbound;
    QList<QByteArray> m_pending; // pieces still to write
    int m_sent = 0;
    bool m_finished = false;
    std::vector<std::pair<int, int>> m_steadyTilt; // per sensor: resting X and Y
    std::vector<int> m_steadyTemperature;          // per sensor
    const kelvor::analysis::demosite::Borehole* m_site = nullptr; // with --site
    int m_shearReports = 0;                        // reports made with --shear so far
    // What the collector was last set to, for its answer to a configuration read.
    QByteArray m_interval = "5";
    QByteArray m_channelLines[2];
    int m_address = 1;
};

class Simulator : public QObject {
    Q_OBJECT
public:
    explicit Simulator(SimOptions options);
    bool start(QString* error);
    const SimOptions& options() const { return m_options; }
    void countReport(int reports, int rows, qint64 bytes);
    void countFailure() { ++m_failures; }
    int failures() const { return m_failures; }
    void countBytes(qint64 bytes) { m_bytes += bytes; }
    void countReply() { ++m_replies; }
    void expectRows(const QByteArray& rows);
    void summary() const;

signals:
    void finished();

private:
    void dtuDone();

    SimOptions m_options;
    std::vector<std::unique_ptr<SimulatedDtu>> m_dtus;
    std::unique_ptr<QFile> m_expect;
    QElapsedTimer m_clock;
    int m_reports = 0;
    qint64 m_rows = 0;
    qint64 m_bytes = 0;
    int m_replies = 0;
    int m_done = 0;
    int m_failures = 0;
};

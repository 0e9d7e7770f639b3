// The web view over real loopback HTTP: a station with its services and history in a temporary
// folder, its web view with a fixed table of sessions, requests written on raw sockets so that
// malformed and slow ones can be sent too, and the built kelvor and dtu-sim where the command
// line's numbers and live reports are compared.

#include "support/stationprocess.h"
#include "support/testsupport.h"

#include "history/historystore.h"
#include "metrics/metricsaddress.h"
#include "services/stationservices.h"
#include "web/webview.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace kelvor;
using namespace kelvor::test;
using web::Role;

namespace {

// An answer as it came off the wire.
struct Answer {
    // Stays 0 when no status line could be read, for example when the server closed without
    // answering or the exchange timed out on a connection that never got an answer, so a test
    // comparing statuses then fails rather than matching by chance.
    int status = 0;
    // Kept in the order received, duplicates included, so header() below finds the first of a
    // repeated name.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Matches names without regard to case, as HTTP header names are compared, and returns an
    // empty array when the header is absent, which tests use to check that a header is not sent at
    // all.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
};

// Splits on the first blank line: the head before it gives the status and headers, and everything
// after it is the body, taken raw without undoing any chunked encoding.
Answer parseAnswer(const QByteArray& bytes)
{
    Answer a;
    // Without a blank line the whole input is treated as head and the body stays empty, as happens
    // when a connection is closed halfway through the headers.
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    // Lines are split on the line feed alone, so each keeps its carriage return until it is
    // trimmed.
    const QList<QByteArray> lines = bytes.left(end < 0 ? bytes.size() : end).split('\n');
    if (lines.isEmpty())
        return a;
    // The status is the second word of the first line: "HTTP/1.1 404 Not Found" gives 404, and
    // input with no second word gives 0.
    a.status = lines.front().split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // Splitting at the first colon keeps later colons in the value, so "Host: a:1" gives the
        // key "Host" and the value "a:1". A line without a colon, or one starting with a colon, is
        // dropped.
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            a.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    if (end >= 0)
        a.body = bytes.mid(end + 4);
    return a;
}

// Sends the bytes and reads until the server closes (every answer closes), letting the
// station's thread run meanwhile.
QByteArray exchange(QTcpSocket& socket, quint16 port, const QByteArray& bytes, int timeoutMs = 20000)
{
    // A socket that is already connected is used as it is, which lets the HTTPS test pass in a
    // socket that has already been through the encrypted handshake.
    if (socket.state() != QAbstractSocket::ConnectedState)
        socket.connectToHost(QHostAddress::LocalHost, port);
    // An empty result on a failed connection parses to status 0.
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(bytes);
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    // The web view runs on this thread's event loop, so a blocking read would starve it. Instead
    // the loop alternates between handling events and waiting at most 20 ms for bytes, until the
    // server closes the connection or the timeout ends. On a timeout whatever partial answer
    // arrived is returned.
    while (clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents();
        socket.waitForReadyRead(20);
        got += socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    // Picks up any bytes that arrived together with the close.
    return got + socket.readAll();
}

QByteArray requestText(const QByteArray& method, const QByteArray& path, const QByteArray& cookie = {},
                       const QByteArray& csrf = {}, const QByteArray& body = {})
{
    // For example, ("GET", "/api/v1/dtus") with nothing else gives just the request line, the Host
    // header and the blank line.
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookie.isEmpty())
        text += "Cookie: theme=dark; kelvor_session=" + cookie + "\r\n";
    if (!csrf.isEmpty())
        text += "X-CSRF-Token: " + csrf + "\r\n";
    // A POST always gets a Content-Length, even for an empty body, so the server knows where the
    // request ends and does not wait for more.
    if (!body.isEmpty() || method == "POST")
        text += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The sessions of the tests: a cookie value per role.
std::optional<web::Session> sessionOf(const QByteArray& cookie)
{
    // The third member of each session is the token a POST must send in X-CSRF-Token. Any other
    // cookie, including "stale", gives no session and so takes the unauthenticated path.
    if (cookie == "viewer-cookie")
        return web::Session{QStringLiteral("vera"), Role::Viewer, "viewer-token"};
    if (cookie == "operator-cookie")
        return web::Session{QStringLiteral("otto"), Role::Operator, "operator-token"};
    if (cookie == "admin-cookie")
        return web::Session{QStringLiteral("ada"), Role::Admin, "admin-token"};
    return std::nullopt;
}

// A station with its history in a temporary folder, listening for DTUs, and its web view.
class WebStation {
public:
    // adjust changes the web configuration before the view is built, for example to lower the
    // event-stream cap or add a certificate. started is true only when the services start, the DTU
    // listener opens on a free port and the web view starts listening.
    explicit WebStation(std::function<void(web::WebConfig&)> adjust = {})
    {
        ServicesConfig config;
        config.alarms.levelsPath = dir.filePath("alarms.json");
        StationConfig stationConfig;
        stationConfig.dataDirectory = dir.path();
        services = std::make_unique<StationServices>(config, stationConfig);
        QString failure;
        started = services->start(&failure) && services->station().open(int(freePort()));
        web::WebConfig webConfig;
        webConfig.address.host = QHostAddress(QHostAddress::LocalHost);
        // Port 0 lets the system choose a free port, which port() then reads back from the view.
        webConfig.address.port = 0;
        webConfig.sessions = sessionOf;
        if (adjust)
            adjust(webConfig);
        view = std::make_unique<web::WebView>(*services, webConfig);
        // The actions of the API are added one line each, as this echo of what a handler gets.
        view->addRoute({"POST", "/api/v1/echo/*/*", Role::Operator, [](const web::Request& r) {
                            return web::Response::json(QJsonDocument(QJsonArray{r.captures[0], r.captures[1],
                                                                                QString::fromUtf8(r.body),
                                                                                r.session->user})
                                                           .toJson(QJsonDocument::Compact));
                        }});
        // An action runs on the station's thread, the handler waiting for its answer.
        view->addRoute({"POST", "/api/v1/act", Role::Operator, [this](const web::Request&) {
                            return view->act([] {
                                const bool stations = QThread::currentThread() == QCoreApplication::instance()->thread();
                                return web::Response::json(stations ? "\"station's thread\"" : "\"another\"", 202);
                            });
                        }});
        started = started && view->start(&failure);
        if (!started)
            qWarning("%s", qPrintable(failure));
    }
    // The view, which was built on the services, is destroyed before the services stop, so no
    // request can reach them while they shut down.
    ~WebStation()
    {
        view.reset();
        services->stop();
    }

    quint16 port() const { return view->port(); }
    // This is the port the station opened for DTUs in the constructor, and it is what dtu-sim
    // connects to.
    quint16 dtuPort() { return services->station().listeningPort(); }
    // Opens a new connection for each request because every answer closes its connection. The
    // cookie defaults to the viewer's, and an empty cookie sends no session.
    Answer get(const QByteArray& path, const QByteArray& cookie = "viewer-cookie")
    {
        QTcpSocket socket;
        return parseAnswer(exchange(socket, port(), requestText("GET", path, cookie)));
    }

    // Declared first, so it is destroyed last: the folder holding the history and alarm levels is
    // removed only after the services and view are gone.
    QTemporaryDir dir;
    std::unique_ptr<StationServices> services;
    std::unique_ptr<web::WebView> view;
    bool started = false;
};

// Runs dtu-sim against the station to its end, the station's thread running meanwhile.
bool simulate(quint16 port, const QStringList& extra)
{
    // The path to dtu-sim comes from the KELVOR_DTU_SIM environment variable. The remaining
    // arguments come from the caller, for example the number of DTUs, reports and sensors.
    QProcess sim;
    sim.start(qEnvironmentVariable("KELVOR_DTU_SIM"),
              QStringList{"--port", QString::number(port), "--interval", "20", "--register-wait", "50", "--linger", "100"}
                  + extra);
    QElapsedTimer clock;
    clock.start();
    // The DTUs are accepted on this thread, so events are handled while waiting up to 60 s for the
    // simulator to finish. It succeeds only on a normal exit with code 0.
    while (sim.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
        QCoreApplication::processEvents();
        sim.waitForFinished(20);
    }
    return sim.exitStatus() == QProcess::NormalExit && sim.exitCode() == 0;
}

QByteArray runKelvor(const QStringList& args)
{
    QProcess process;
    // The station binary comes from KELVOR_STATION. On a timeout or a non-zero exit the text
    // starts with "failed: " followed by standard error, so the output is visible when the
    // comparison that follows fails.
    process.start(qEnvironmentVariable("KELVOR_STATION"), args);
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return "failed: " + process.readAllStandardError();
    return process.readAllStandardOutput();
}

// Whether the JSON rows say what the CSV says: the header's names as keys in its order, an
// empty field null, valid a boolean, every other field the same number (or text).
void compareRows(const QByteArray& csv, const QJsonArray& rows)
{
    // The first line holds the column names and each later line is one row, so at least one data
    // row is required.
    QList<QByteArray> lines = csv.trimmed().split('\n');
    QVERIFY(lines.size() > 1);
    const QList<QByteArray> names = lines.takeFirst().split(',');
    QCOMPARE(rows.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(',');
        const QJsonObject row = rows[i].toObject();
        // Requiring the same number of keys as columns means the JSON row holds no field that the
        // CSV lacks.
        QCOMPARE(row.size(), names.size());
        for (qsizetype c = 0; c < names.size(); ++c) {
            const QString name = QString::fromLatin1(names[c]);
            const QJsonValue value = row.value(name);
            // A missing trailing field counts as empty and so must be null. For example, with the
            // header "depth,valid" and the line "1.5,1", the row must be
            // {"depth":1.5,"valid":true}.
            const QByteArray field = fields.value(c);
            if (field.isEmpty())
                QVERIFY2(value.isNull(), qPrintable(name));
            else if (name == "valid" || name == "estimated")
                QCOMPARE(value.toBool(), field == "1");
            else if (name == "time")
                QCOMPARE(value.toString(), QString::fromLatin1(field));
            else
                QCOMPARE(value.toDouble(), field.toDouble());
        }
    }
}

QString makeCertificate(const QTemporaryDir& dir)
{
    QProcess openssl;
    // Makes a self-signed certificate for localhost and an unencrypted key (-nodes) in the given
    // folder. The result is empty when openssl succeeds and holds its standard error when it
    // fails.
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.filePath("key.pem"), "-out",
                              dir.filePath("cert.pem"), "-days", "2", "-subj", "/CN=localhost"});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return openssl.readAllStandardError();
    return {};
}

} // namespace

// Cases that need their own limits, a history of their own, or TLS build a separate WebStation so
// the shared one stays untouched.
class TestWeb : public QObject {
    Q_OBJECT
    // The station most cases share: they only read, or act through the echo route.
    std::unique_ptr<WebStation> m_station;
private slots:
    void initTestCase()
    {
        m_station = std::make_unique<WebStation>();
        QVERIFY(m_station->started);
    }
    void cleanupTestCase() { m_station.reset(); }
    void listenAddress_data();
    void listenAddress();
    void answers_data();
    void answers();
    void segmentsSplitBeforeDecoding_data();
    void segmentsSplitBeforeDecoding();
    void nothingOutsideThePages_data();
    void nothingOutsideThePages();
    void limits_data();
    void limits();
    void connectionsBeyondTheLimit();
    void liveEventStreamsCapped();
    void profileAndTrendAreTheCommandsRows();
    void liveReportEvent();
    void https();
    void commandLine_data();
    void commandLine();
};

void TestWeb::listenAddress_data()
{
    QTest::addColumn<QString>("text");
    // Each row's text is parsed with IPv6 and every-address forms allowed, as --web parses its
    // value.
    QTest::addColumn<QString>("host"); // empty: refused; "*": every address
    QTest::addColumn<int>("port");
    // A bare port binds to loopback only. Listening on every address needs an explicit leading
    // colon, as in ":8080".
    QTest::newRow("port alone stays on loopback") << "8080" << "127.0.0.1" << 8080;
    QTest::newRow("IPv4 and port") << "127.0.0.1:8080" << "127.0.0.1" << 8080;
    QTest::newRow("IPv6 in brackets") << "[::1]:8080" << "::1" << 8080;
    QTest::newRow("every address") << ":8080" << "*" << 8080;
    QTest::newRow("localhost") << "localhost:8080" << "127.0.0.1" << 8080;
    // Without brackets the colons of IPv6 can't be told apart from the port separator, so this
    // form is refused.
    QTest::newRow("IPv6 without brackets") << "::1:8080" << "" << 0;
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]:8080" << "" << 0;
    QTest::newRow("brackets without port") << "[::1]" << "" << 0;
    QTest::newRow("a host name") << "web.example:8080" << "" << 0;
    // Port 0 is refused here even though WebStation uses it internally to let the system choose a
    // port.
    QTest::newRow("port 0") << ":0" << "" << 0;
    QTest::newRow("no port") << "127.0.0.1:" << "" << 0;
}

void TestWeb::listenAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString error;
    // The option name is passed in so that error messages begin with --web and the quoted text,
    // the same message the command-line case "a bad address" looks for in standard error.
    const std::optional<ListenAddress> a = parseListenAddress(text, "--web", {.ipv6 = true, .everyAddress = true}, &error);
    QCOMPARE(a.has_value(), !host.isEmpty());
    if (!a) {
        QVERIFY2(error.startsWith("--web \""), qPrintable(error));
        return;
    }
    QCOMPARE(a->everyAddress ? QString("*") : a->host.toString(), host);
    QCOMPARE(int(a->port), port);
}

void TestWeb::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // part of it
    // Its two segments become the captures C and P.
    const QByteArray echo = "/api/v1/echo/C/P";
    // Without a session every API path gets 401, whether or not the path exists, so a client
    // without a session can't learn which API paths are there.
    QTest::newRow("API without a session") << requestText("GET", "/api/v1/dtus") << 401
                                           << QByteArray(R"({"error":"login required"})");
    QTest::newRow("API with an unknown session") << requestText("GET", "/api/v1/dtus", "stale") << 401
                                                 << QByteArray("login required");
    QTest::newRow("unknown API path without a session") << requestText("GET", "/api/v1/nothing") << 401
                                                        << QByteArray("login required");
    QTest::newRow("unknown API path") << requestText("GET", "/api/v1/nothing", "viewer-cookie") << 404
                                      << QByteArray("not found");
    // Only the opening bracket is checked, because the list of DTUs depends on the station's
    // state.
    QTest::newRow("DTUs") << requestText("GET", "/api/v1/dtus", "viewer-cookie") << 200 << QByteArray("[");
    QTest::newRow("alarms") << requestText("GET", "/api/v1/alarms", "viewer-cookie") << 200 << QByteArray("[");
    QTest::newRow("boreholes of an empty history") << requestText("GET", "/api/v1/boreholes", "viewer-cookie") << 200
                                                   << QByteArray("[]");
    // A profile needs both collector and channel. A well-formed request for an unknown borehole
    // gets 404 and names the borehole in its message.
    QTest::newRow("profile without a borehole") << requestText("GET", "/api/v1/profile", "viewer-cookie") << 400
                                                << QByteArray("collector and channel");
    QTest::newRow("profile of an unknown borehole")
        << requestText("GET", "/api/v1/profile?collector=U9&channel=P9", "viewer-cookie") << 404
        << QByteArray("no borehole U9/P9");
    QTest::newRow("profile at a malformed time")
        << requestText("GET", "/api/v1/profile?collector=U9&channel=P9&at=yesterday", "viewer-cookie") << 400
        << QByteArray("not an ISO 8601 time");
    QTest::newRow("trend without a sensor") << requestText("GET", "/api/v1/trend?collector=U&channel=P", "viewer-cookie")
                                            << 400 << QByteArray("sensor");
    // %zz is not a valid percent escape, so the whole query is refused before any parameter is
    // read.
    QTest::newRow("malformed query") << requestText("GET", "/api/v1/profile?collector=%zz", "viewer-cookie") << 400
                                     << QByteArray("malformed query");
    // The path exists, so a method it doesn't support gets 405 rather than 404.
    QTest::newRow("wrong method") << requestText("DELETE", "/api/v1/dtus", "viewer-cookie") << 405 << QByteArray();
    QTest::newRow("POST without a session") << requestText("POST", echo, {}, {}, "x") << 401 << QByteArray();
    // The token must equal the session's own token. "operator-tokem" differs by one letter, and
    // the viewer's token belongs to another session, so both are refused like a missing token.
    QTest::newRow("POST without a token") << requestText("POST", echo, "operator-cookie", {}, "x") << 403
                                          << QByteArray("X-CSRF-Token");
    QTest::newRow("POST with a wrong token") << requestText("POST", echo, "operator-cookie", "operator-tokem", "x") << 403
                                             << QByteArray("X-CSRF-Token");
    QTest::newRow("POST with another session's token")
        << requestText("POST", echo, "operator-cookie", "viewer-token", "x") << 403 << QByteArray("X-CSRF-Token");
    // The body "{}" is echoed back as text alongside the captures and the user, otto.
    QTest::newRow("POST with the session's token")
        << requestText("POST", echo, "operator-cookie", "operator-token", "{}") << 200
        << QByteArray(R"(["C","P","{}","otto"])");
    QTest::newRow("a higher role may") << requestText("POST", echo, "admin-cookie", "admin-token", "x") << 200
                                       << QByteArray("ada");
    // The role check comes after the token check: the viewer's token is correct here, and the
    // refusal names the role that is required.
    QTest::newRow("a viewer may not act") << requestText("POST", echo, "viewer-cookie", "viewer-token", "x") << 403
                                          << QByteArray("operator");
    QTest::newRow("an action on the station's thread")
        << requestText("POST", "/api/v1/act", "operator-cookie", "operator-token", "{}") << 202
        << QByteArray("\"station's thread\"");
    QTest::newRow("the site page") << requestText("GET", "/", "viewer-cookie") << 200 << QByteArray("<html lang=");
    // Pages send a browser without a session to the log-in form, while the API answers 401. Static
    // files and unknown pages answer without a session.
    QTest::newRow("a page without a session: to the log-in form") << requestText("GET", "/") << 303 << QByteArray();
    // %2F is decoded inside its segment, so the collector named "U/1" still matches the
    // two-segment page path.
    QTest::newRow("a borehole's page") << requestText("GET", "/borehole/U%2F1/P001", "viewer-cookie") << 200
                                       << QByteArray("/static/borehole.js");
    QTest::newRow("a script") << requestText("GET", "/static/common.js") << 200 << QByteArray("/api/v1/");
    QTest::newRow("an unknown page") << requestText("GET", "/nothing.html") << 404 << QByteArray();
    // Pages are served only by their routes: asking for the same file under /static gives 404.
    QTest::newRow("a page by its file") << requestText("GET", "/static/nothing.html") << 404 << QByteArray();
}

void TestWeb::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    WebStation& station = *m_station;
    QTcpSocket socket;
    // Each row uses its own connection on the shared station.
    const Answer a = parseAnswer(exchange(socket, station.port(), request));
    QCOMPARE(a.status, status);
    QVERIFY2(a.body.contains(body), a.body.constData());
    // These three headers are expected on every answer, errors and redirects included.
    QCOMPARE(a.header("Content-Security-Policy"), QByteArray("default-src 'self'"));
    QCOMPARE(a.header("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(a.header("X-Frame-Options"), QByteArray("DENY"));
    // Whether the request is for the API is read from its request line.
    const bool api = request.contains(" /api/");
    QCOMPARE(a.header("Cache-Control"), api ? QByteArray("no-store") : QByteArray());
    // JSON is expected for the API and for page errors. For example, "an unknown page" with 404
    // must be JSON, while the 303 redirect and pages served with 200 must not be.
    QCOMPARE(a.header("Content-Type").startsWith("application/json"), api || (status != 200 && status != 303));
    if (status == 303)
        QCOMPARE(a.header("Location"), QByteArray("/login"));
    // The declared length must match the bytes actually received, since the parser takes
    // everything after the head as body.
    QCOMPARE(a.header("Content-Length").toInt(), a.body.size());
}

void TestWeb::segmentsSplitBeforeDecoding_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("collector");
    QTest::addColumn<QString>("channel");
    // The path is split into segments before percent-decoding, so an encoded character stays
    // inside its own segment.
    QTest::newRow("plain") << QByteArray("/api/v1/echo/U001/P001") << 200 << "U001" << "P001";
    QTest::newRow("an encoded slash stays in its segment") << QByteArray("/api/v1/echo/A%2FB/P%2F1") << 200 << "A/B"
                                                           << "P/1";
    // %20 decodes to a space and %2B to a plus sign, not to a space as in form encoding. The bytes
    // are then read as UTF-8.
    QTest::newRow("UTF-8 and a blank") << QByteArray("/api/v1/echo/%E5%8C%97%20%E5%9D%A1/P%2B1") << 200 << "北 坡"
                                       << "P+1";
    // Decoded dots are only a name in a capture here; they are never resolved as a step up.
    QTest::newRow("encoded dots are a name") << QByteArray("/api/v1/echo/%2E%2E/P") << 200 << ".." << "P";
    // Three segments match no echo route, so with no session the answer is 401, for the reason
    // given on the next lines.
    QTest::newRow("an unencoded slash is a segment") << QByteArray("/api/v1/echo/A/B/P") << 401 << "" << "";
    // A segment that fails to decode refuses the whole request with 400: invalid UTF-8, a percent
    // escape cut short, or an encoded NUL.
    QTest::newRow("bytes that are not UTF-8") << QByteArray("/api/v1/echo/%FF/P") << 400 << "" << "";
    QTest::newRow("a stray percent") << QByteArray("/api/v1/echo/A%2/P") << 400 << "" << "";
    QTest::newRow("an encoded NUL") << QByteArray("/api/v1/echo/A%00/P") << 400 << "" << "";
}

void TestWeb::segmentsSplitBeforeDecoding()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QString, collector);
    QFETCH(QString, channel);
    WebStation& station = *m_station;
    QTcpSocket socket;
    // Without a session an unknown path says only that a session is needed.
    const QByteArray cookie = status == 401 ? QByteArray() : QByteArray("operator-cookie");
    // The token goes along even on rows sent without a cookie. With no session the server answers
    // 401 regardless.
    const Answer a = parseAnswer(exchange(socket, station.port(), requestText("POST", path, cookie, "operator-token", "b")));
    QCOMPARE(a.status, status);
    if (status == 200) {
        const QJsonArray echo = QJsonDocument::fromJson(a.body).array();
        QCOMPARE(echo[0].toString(), collector);
        QCOMPARE(echo[1].toString(), channel);
    }
}

// Every row tries to reach something other than the served pages: a system file, a Qt resource, or
// the API by way of dot segments. Each must be refused, whether by percent-encoding, backslashes,
// double encoding or an embedded NUL.
void TestWeb::nothingOutsideThePages_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("dots") << QByteArray("/../../../../etc/passwd");
    QTest::newRow("encoded dots") << QByteArray("/%2e%2e/%2e%2e/%2e%2e/etc/passwd");
    QTest::newRow("upper-case encoded dots") << QByteArray("/%2E%2E/%2E%2E/etc/passwd");
    QTest::newRow("encoded slashes") << QByteArray("/..%2f..%2f..%2fetc%2fpasswd");
    QTest::newRow("everything encoded") << QByteArray("/%2e%2e%2f%2e%2e%2fetc%2fpasswd");
    QTest::newRow("backslashes") << QByteArray("/..%5c..%5cetc%5cpasswd");
    QTest::newRow("twice encoded") << QByteArray("/%252e%252e/%252e%252e/etc/passwd");
    QTest::newRow("an absolute path") << QByteArray("//etc/passwd");
    QTest::newRow("up from a page") << QByteArray("/index.html/../../etc/passwd");
    QTest::newRow("another resource") << QByteArray("/../qt-project.org/qmime/freedesktop.org.xml");
    QTest::newRow("a resource path") << QByteArray("/:/web/static/index.html");
    QTest::newRow("a resource path encoded") << QByteArray("/%3A/web/static/index.html");
    QTest::newRow("a script with a NUL") << QByteArray("/static/common.js%00.txt");
    QTest::newRow("a dot segment") << QByteArray("/./static/index.html");
    QTest::newRow("up from the scripts") << QByteArray("/static/%2e%2e/%2e%2e/etc/passwd");
    QTest::newRow("up from the scripts, encoded slash") << QByteArray("/static/..%2Findex.html");
    QTest::newRow("the API by dots") << QByteArray("/x/../api/v1/dtus");
}

void TestWeb::nothingOutsideThePages()
{
    QFETCH(QByteArray, path);
    WebStation& station = *m_station;
    // Sent with no session. A page that was served would come back as a 303 redirect, which the
    // 404-or-400 check rejects.
    const Answer a = station.get(path, {});
    QVERIFY2(a.status == 404 || a.status == 400, qPrintable(QString::number(a.status)));
    // Each of these markers would show that content was served: a password-file line, an HTML
    // page, or the MIME database among Qt's resources.
    QVERIFY(!a.body.contains("root:"));
    QVERIFY(!a.body.contains("<html"));
    QVERIFY(!a.body.contains("mime-info"));
    // index.html does exist under /static, so the refusals above come from the path checks, not
    // from a missing file.
    QCOMPARE(station.get("/static/index.html", {}).status, 200); // what the table refuses is there
}

void TestWeb::limits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // The echo route needs a session and a valid token, so a body that is accepted reaches it and
    // gets 200.
    const QByteArray api = "POST /api/v1/echo/C/P HTTP/1.1\r\nHost: x\r\nCookie: kelvor_session=operator-cookie\r\n"
                           "X-CSRF-Token: operator-token\r\n";
    // The limit includes exactly 65536 bytes. One more byte gives 413.
    QTest::newRow("a body of 64 KB") << api + "Content-Length: 65536\r\n\r\n" + QByteArray(65536, 'a') << 200;
    QTest::newRow("a body over 64 KB") << api + "Content-Length: 65537\r\n\r\n" + QByteArray(65537, 'a') << 413;
    // The length alone exceeds the limit, so the answer must be 413 without waiting for the body.
    // If the server waited instead, the result would be the 408 of an unfinished body.
    QTest::newRow("a body far over 64 KB, not sent") << api + "Content-Length: 100000000\r\n\r\n" << 413;
    // The chunk size is written in hex (70000 is 11170). The limit applies to the decoded length,
    // even though no Content-Length is sent.
    QTest::newRow("a chunked body over 64 KB")
        << api + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(70000, 16) + "\r\n" + QByteArray(70000, 'a')
               + "\r\n0\r\n\r\n"
        << 413;
    // Requests a static file so that 200 needs no session. The padding keeps the head under the
    // header limit, while 17000 bytes of padding exceed it.
    QTest::newRow("headers under 16 KB") << "GET /static/app.css HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(15000, 'a') + "\r\n\r\n"
                                         << 200;
    QTest::newRow("headers over 16 KB") << "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(17000, 'a') + "\r\n\r\n"
                                        << 431;
    QTest::newRow("headers far over 16 KB")
        << "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(200000, 'a') + "\r\n\r\n" << 431;
    // These requests stop partway, so only the server's read timeout ends them. That is why
    // limits() waits 40 s rather than the default.
    QTest::newRow("a request never finished") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << 408;
    QTest::newRow("a body never finished") << api + "Content-Length: 10\r\n\r\nabc" << 408;
}

void TestWeb::limits()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    WebStation& station = *m_station;
    QTcpSocket socket;
    // The limit of 40 s must exceed the server's read timeout for the 408 rows.
    const Answer a = parseAnswer(exchange(socket, station.port(), request, 40000));
    QCOMPARE(a.status, status);
    QCOMPARE(a.header("X-Frame-Options"), QByteArray("DENY"));
    // Every answer, including the refusals, closes the connection.
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState); // and closed
}

void TestWeb::connectionsBeyondTheLimit()
{
    // A separate station is used so the 256 held connections don't block the cases that share the
    // other one.
    WebStation station;
    QVERIFY(station.started);
    // 256 connections that send nothing yet, each held by a worker.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 256; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, station.port());
        QVERIFY(held.back()->waitForConnected(5000));
    }
    // Connections are accepted on this thread's event loop, so QTRY_COMPARE handles events until
    // the server counts all 256.
    QTRY_COMPARE(station.view->server()->connections(), 256);
    QTcpSocket extra;
    // The 257th connection is answered 503 at once and closed, without waiting for its request.
    const Answer refused = parseAnswer(exchange(extra, station.port(), requestText("GET", "/")));
    QCOMPARE(refused.status, 503);
    QCOMPARE(extra.state(), QAbstractSocket::UnconnectedState);
    // Those held are served.
    held.front()->write(requestText("GET", "/static/app.css"));
    QVERIFY(held.front()->waitForDisconnected(5000));
    QCOMPARE(parseAnswer(held.front()->readAll()).status, 200);
}

void TestWeb::liveEventStreamsCapped()
{
    // The cap is set to 3 so a few sockets fill it.
    WebStation station([](web::WebConfig& c) { c.maxEventClients = 3; });
    QVERIFY(station.started);
    std::vector<std::unique_ptr<QTcpSocket>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket& s = *streams.back();
        s.connectToHost(QHostAddress::LocalHost, station.port());
        QVERIFY(s.waitForConnected(5000));
        s.write(requestText("GET", "/api/v1/events", "viewer-cookie"));
        // Retries, handling events between tries, until the head of the answer has arrived.
        QTRY_VERIFY(s.bytesAvailable() > 0 || s.waitForReadyRead(10));
        const QByteArray head = s.readAll();
        QVERIFY2(head.startsWith("HTTP/1.1 200"), head.constData());
        QVERIFY(head.contains("Content-Type: text/event-stream"));
        QVERIFY(head.contains("Cache-Control: no-store"));
        // A stream stays open with no end, so it has no Content-Length.
        QVERIFY(!head.contains("Content-Length"));
    }
    // A fourth stream is refused while the other API routes still answer.
    QCOMPARE(station.get("/api/v1/events").status, 503);
    QCOMPARE(station.get("/api/v1/dtus").status, 200); // the API still answers
    streams.pop_back();
    // Closing one stream frees a slot. The request is retried until it gets 401, which a request
    // refused for the cap would not give. Sending it without a session leaves no new stream
    // holding the slot.
    QTRY_COMPARE(station.get("/api/v1/events", {}).status, 401);
}

void TestWeb::profileAndTrendAreTheCommandsRows()
{
    WebStation station;
    QVERIFY(station.started);
    // A fixed seed makes the simulator's faults, at a rate of 0.2, the same on every run. One DTU
    // sends 4 reports from 6 sensors.
    QVERIFY(simulate(station.dtuPort(), {"--dtus", "1", "--reports", "4", "--sensors", "6", "--fault-rate", "0.2",
                                         "--seed", "7"}));
    // Waits until the only borehole has all 4 reports stored.
    QTRY_COMPARE(station.get("/api/v1/boreholes").body.count("\"reports\":4"), 1);
    // The kelvor command runs in another process and reads the data folder, so the history is
    // written out first.
    station.services->history()->flush();
    const QStringList borehole{"--data-dir", station.dir.path(), "--collector", "U001", "--channel", "P001"};

    const QByteArray profileCsv = runKelvor(QStringList{"profile"} + borehole);
    const Answer profile = station.get("/api/v1/profile?collector=U001&channel=P001");
    QCOMPARE(profile.status, 200);
    const QJsonObject p = QJsonDocument::fromJson(profile.body).object();
    // QJsonObject keeps its keys sorted, so this compares the set of keys, listed alphabetically.
    QCOMPARE(p.keys(), (QStringList{"at", "base", "base_source", "channel", "collector", "fixed", "rows"}));
    compareRows(profileCsv, p.value("rows").toArray());
    QCOMPARE(p.value("fixed").toString(), "bottom");
    QVERIFY(!p.value("at").toString().isEmpty());

    // Against the report in force at the profile's own time, absolute, and from the top.
    const QString at = QString::fromUtf8(QUrl::toPercentEncoding(p.value("at").toString()));
    // Each web parameter is paired with the command-line options that must give the same rows.
    for (const auto& [query, args] :
         std::vector<std::pair<QString, QStringList>>{{"&base=absolute&fixed=top", {"--absolute", "--fixed", "top"}},
                                                      {"&base=" + at, {"--base", p.value("at").toString()}},
                                                      {"&reverse=1", {"--reverse"}}}) {
        const Answer other = station.get(("/api/v1/profile?collector=U001&channel=P001" + query).toUtf8());
        QCOMPARE(other.status, 200);
        compareRows(runKelvor(QStringList{"profile"} + borehole + args),
                    QJsonDocument::fromJson(other.body).object().value("rows").toArray());
    }

    const QByteArray trendCsv = runKelvor(QStringList{"trend", "--sensor", "3"} + borehole);
    const Answer trend = station.get("/api/v1/trend?collector=U001&channel=P001&sensor=3");
    QCOMPARE(trend.status, 200);
    compareRows(trendCsv, QJsonDocument::fromJson(trend.body).object().value("rows").toArray());
    // gaps=none and rate_window as the command line's --gaps none and --rate-window.
    const Answer strict = station.get("/api/v1/trend?collector=U001&channel=P001&sensor=3&gaps=none&rate_window=24");
    QCOMPARE(strict.status, 200);
    compareRows(runKelvor(QStringList{"trend", "--sensor", "3", "--gaps", "none", "--rate-window", "24"} + borehole),
                QJsonDocument::fromJson(strict.body).object().value("rows").toArray());

    const QJsonArray boreholes = QJsonDocument::fromJson(station.get("/api/v1/boreholes").body).array();
    QCOMPARE(boreholes.size(), 1);
    const QJsonObject b = boreholes[0].toObject();
    QCOMPARE(b.keys(), (QStringList{"alarm", "base", "base_source", "channel", "collector", "first", "last", "reports",
                                    "sensors"}));
    // These values come from the simulation: 6 sensors, and no alarm levels set.
    QCOMPARE(b.value("sensors").toInt(), 6);
    QCOMPARE(b.value("alarm").toString(), "none");
    const QByteArray baseShow = runKelvor({"base", "show", "--data-dir", station.dir.path()});
    // The base source is expected inside the CSV output of "base show", directly after a comma.
    QVERIFY2(baseShow.contains(("," + b.value("base_source").toString()).toUtf8()), baseShow.constData());

    const QJsonArray dtus = QJsonDocument::fromJson(station.get("/api/v1/dtus").body).array();
    QCOMPARE(dtus.size(), 1);
    QCOMPARE(dtus[0].toObject().keys(),
             (QStringList{"alarm", "channel", "collector", "connected_since", "dtu", "failed", "last_report", "peer",
                          "reconnects_today", "reports_today", "sensors", "state"}));
    // All 4 reports from the simulation count toward today.
    QCOMPARE(dtus[0].toObject().value("reports_today").toInt(), 4);
}

void TestWeb::liveReportEvent()
{
    WebStation station;
    QVERIFY(station.started);
    QTcpSocket stream;
    stream.connectToHost(QHostAddress::LocalHost, station.port());
    QVERIFY(stream.waitForConnected(5000));
    // The stream is opened before the DTU reports, so the event is sent live rather than read back
    // from history.
    stream.write(requestText("GET", "/api/v1/events", "viewer-cookie"));
    QByteArray got;
    // Each try adds what has arrived to the bytes so far, until the end of the head shows the
    // stream is open.
    QTRY_VERIFY((got += stream.readAll()).contains("\r\n\r\n"));
    QVERIFY(simulate(station.dtuPort(), {"--dtus", "1", "--reports", "1", "--sensors", "4"}));
    QTRY_VERIFY((got += stream.readAll()).contains("event: report\n"));
    const qsizetype at = got.indexOf("event: report\ndata: ");
    // Takes the line after "event: report" and drops its six-character "data: " prefix, leaving
    // the JSON.
    const QByteArray data = got.mid(at).split('\n').value(1).mid(6);
    const QJsonObject report = QJsonDocument::fromJson(data).object();
    QCOMPARE(report.keys(), (QStringList{"channel", "collector", "dtu", "time"}));
    QCOMPARE(report.value("collector").toString(), "U001");
    // After the report, a dtu event follows whose JSON starts with the alarm state.
    QTRY_VERIFY((got += stream.readAll()).contains("event: dtu\ndata: {\"alarm\":\"none\""));
}

void TestWeb::https()
{
    QTemporaryDir certificates;
    const QString failed = makeCertificate(certificates);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // Setting both files makes the view serve HTTPS on the same port.
    WebStation station([&](web::WebConfig& c) {
        c.certificateFile = certificates.filePath("cert.pem");
        c.keyFile = certificates.filePath("key.pem");
    });
    QVERIFY(station.started);
    QVERIFY(station.view->server()->isHttps());
    for (const QByteArray& path : {QByteArray("/"), QByteArray("/api/v1/dtus")}) {
        QSslSocket socket;
        // The certificate is self-signed, so verification is turned off.
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted("127.0.0.1", station.port());
        QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
        // exchange keeps the socket that is already encrypted instead of connecting again.
        const Answer a = parseAnswer(exchange(socket, station.port(), requestText("GET", path, "viewer-cookie")));
        QCOMPARE(a.status, 200);
    }
    // Plain HTTP is not answered there.
    QTcpSocket plain;
    // A plain request to the TLS port gets no HTTP answer within 3 s, so no status can be read.
    QCOMPARE(parseAnswer(exchange(plain, station.port(), requestText("GET", "/"), 3000)).status, 0);
}

void TestWeb::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");   // -1: runs
    QTest::addColumn<QByteArray>("log"); // part of standard error
    // Rows with a status of 2 must exit with that code and print the given text to standard error.
    // Rows with -1 must keep running and log the given text.
    QTest::newRow("no history") << QStringList{"--web", "8080", "--no-history"} << 2
                                << QByteArray("the web view needs the history");
    QTest::newRow("a certificate without --web") << QStringList{"--web-cert", "c.pem", "--web-key", "k.pem"} << 2
                                                 << QByteArray("need --web");
    QTest::newRow("a certificate without its key") << QStringList{"--web", "8080", "--web-cert", "c.pem"} << 2
                                                   << QByteArray("go together");
    QTest::newRow("a bad address") << QStringList{"--web", "web.example:80"} << 2 << QByteArray("--web \"web.example:80\"");
    QTest::newRow("loopback") << QStringList{"--web", "127.0.0.1:PORT"} << -1 << QByteArray("web view on 127.0.0.1 port");
    QTest::newRow("every address warns") << QStringList{"--web", ":PORT"} << -1 << QByteArray("warning: the web view is "
                                                                                             "served over plain HTTP");
}

void TestWeb::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, log);
    const QString port = QString::number(freePort());
    // PORT in a row is replaced by a free port before the arguments are used.
    args.replaceInStrings("PORT", port);
    StationProcess station;
    station.setHeadless(true);
    if (status >= 0) {
        station.start(args);
        QVERIFY(station.process().waitForFinished(20000));
        QCOMPARE(station.process().exitCode(), status);
        QVERIFY2(station.log().contains(log), station.log().constData());
        return;
    }
    QVERIFY2(station.startListening(args), station.log().constData());
    QVERIFY2(station.waitForLog(log), station.log().constData());
    QCOMPARE(station.log().contains("warning: the web view"), args.contains(":" + port));
    QVERIFY(acceptsConnections(port.toUShort()));
    QVERIFY(station.terminate());
}

// QCoreApplication's thread runs the tests, the station and the web view together, which is the
// thread the act route checks for.
QTEST_GUILESS_MAIN(TestWeb)
#include "test_web.moc"

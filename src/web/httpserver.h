#pragma once

#include "metrics/metricsaddress.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

struct mg_connection;
struct mg_context;

namespace kelvor::web {

// Who may use a route: anyone, or a session of at least this role. A viewer sees everything,
// an operator also acts on alarms and bases, an admin also reads the audit log.
enum class Role { Public, Viewer, Operator, Admin };

// "viewer", "operator", "admin" ("public" for a route anyone may use).
QString roleName(Role role);
std::optional<Role> roleFromName(const QString& name);

// A signed-in person, as the session check finds them from the session cookie.
struct Session {
    QString user;
    Role role = Role::Viewer;
    QByteArray csrf; // what every POST, PUT and DELETE must send in X-CSRF-Token
};

// Finds the session a cookie value names; nothing when there is none (or it expired). Called on
// the server's threads.
using SessionCheck = std::function<std::optional<Session>(const QByteArray& cookieValue)>;

// The name of the session cookie.
inline constexpr char kSessionCookie[] = "kelvor_session";

// What a handler is given: the request, read whole (a body of at most kMaxBodyBytes).
struct Request {
    QByteArray method;
    QByteArray path;               // as sent: percent-encoded, without the query
    QList<QString> captures;       // the route's "*" segments, each decoded on its own
    QList<QPair<QString, QString>> query; // decoded, in order
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString remoteAddress;
    std::optional<Session> session; // set for every route but a public one

    // The first value of a query parameter; nothing when it is not given.
    std::optional<QString> queryValue(const QString& name) const;
    // A header's value (the name in any case); empty when it is not given.
    QByteArray header(const QByteArray& name) const;
};

// A streamed answer's connection: write() is false once the peer has gone.
class Stream {
public:
    virtual ~Stream() = default;
    virtual bool write(const QByteArray& bytes) = 0;
};

struct Response {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // besides those every answer carries
    // A streamed answer (live events): the status line and headers go out, then this runs on
    // the connection's thread until it returns; body is not sent.
    std::function<void(Stream&)> stream;

    // UTF-8 JSON.
    static Response json(QByteArray body, int status = 200);
    // {"error":"message"}
    static Response error(int status, const QString& message);
};

using Handler = std::function<Response(const Request&)>;

// One line of the route table. A pattern's segments are literal, or "*" for one segment that
// the handler gets decoded in Request::captures (so a name may hold "/" as %2F).
struct Route {
    QByteArray method;
    QByteArray pattern;
    Role role = Role::Viewer;
    Handler handler;
};

// What the server is asked for.
struct ServerConfig {
    ListenAddress address;
    QString certificateFile; // both given: HTTPS
    QString keyFile;
    SessionCheck sessions;   // null: no session is known
    // Whether anyone can log in; null: yes. Without a user every path but /static/ answers 503
    // with how to add one, and nothing else.
    std::function<bool()> hasUsers;
    std::function<void(const QString& line)> log;
    int maxConnections = 256;
};

// The web view's HTTP server (civetweb): a route table over its worker threads, with the
// limits and headers every answer needs. Paths under /api/ answer JSON and need a session;
// the pages' routes and /static/ answer what is compiled into the program (Qt resources under
// :/web/static), never a file of the file system. Handlers run on the server's threads: they read what the station published
// and hand actions to its thread, never touching its objects directly.
//
// Limits: a body over kMaxBodyBytes is answered 413, request headers over kMaxHeaderBytes 431,
// a request not read whole within kRequestTimeoutMs 408, connections beyond maxConnections
// 503; each of these closes the connection.
class HttpServer {
public:
    static constexpr int kMaxBodyBytes = 64 * 1024;
    static constexpr int kMaxHeaderBytes = 16 * 1024;
    static constexpr int kRequestTimeoutMs = 10'000;

    explicit HttpServer(std::vector<Route> routes);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens as the config says. False with the reason when it cannot.
    bool start(const ServerConfig& config, QString* error);
    // Stops listening and waits for the worker threads; streamed answers must have returned.
    void stop();
    quint16 port() const;
    bool isHttps() const { return m_https; }
    // Connections held now.
    int connections() const { return m_connections.load(); }

    // A file compiled into the program, by its name under :/web ("static/index.html"); 404
    // when there is none.
    static Response resource(const QString& name);

private:
    static int onBeginRequest(mg_connection* conn);
    static int onHttpError(mg_connection* conn, int status, const char* message);
    static int onInitConnection(const mg_connection* conn, void** data);
    static void onConnectionClose(const mg_connection* conn);
    static int onLogMessage(const mg_connection* conn, const char* message);
    static int onInitTls(void* context, void* self);

    int handle(mg_connection* conn);
    void answer(mg_connection* conn, const Response& response, bool api);
    Response dispatch(Request& request, bool& api);
    Response staticFile(const QList<QByteArray>& segments) const;

    std::vector<Route> m_routes;
    std::vector<QList<QByteArray>> m_patterns; // each route's pattern, split
    ServerConfig m_config;
    mg_context* m_context = nullptr;
    bool m_https = false;
    std::atomic<int> m_connections{0};
};

// The session cookie's value of a request; empty when it has none.
QByteArray sessionCookie(const Request& request);

// Percent-decodes one path segment as UTF-8; nothing when it is malformed (a stray %, a bad
// escape, bytes that are not UTF-8, or a NUL).
std::optional<QString> decodeSegment(const QByteArray& segment);
// Splits a query string at & and =, decoding + and %XX; nothing when it is malformed.
std::optional<QList<QPair<QString, QString>>> decodeQuery(const QByteArray& query);

} // namespace kelvor::web

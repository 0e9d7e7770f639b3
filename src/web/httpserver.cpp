/*
 * Serves the station's web interface through civetweb. start turns a ServerConfig into the
 * library's options and callbacks. Each request then arrives on a library worker thread at
 * onBeginRequest. handle bounds and reads the request's head, query and body into a Request.
 * dispatch decodes the path, matches it against the route table, and checks the session, CSRF
 * token and role before calling the route's handler. answer writes the Response with fixed
 * security headers and closes the connection.
 */
#include "httpserver.h"

#include "platform/hexdigit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <civetweb.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include <dlfcn.h>

namespace kelvor::web {

namespace {

// Workers beyond the connection limit: they answer 503 to the connections past it rather
// than leaving them queued behind held streams.
constexpr int kSpareWorkers = 16;

// The prefix is compared with the raw path, so "/api" without its trailing slash is not treated as
// an API path.
const QByteArray kApiPrefix("/api/");

// What every answer carries: no script, frame or style from elsewhere, no guessing of types,
// no framing by another site.
const QList<QPair<QByteArray, QByteArray>> kSecurityHeaders = {
    {"Content-Security-Policy", "default-src 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
};

// Each %XY becomes one byte, and a '%' without two hex digits after it fails the whole text. For
// example, "a%2Fb" gives "a/b" while "50%" fails. With plusIsSpace, used for query strings, '+'
// becomes a space.
std::optional<QByteArray> percentDecode(const QByteArray& text, bool plusIsSpace)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += char(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Rejects bytes holding a NUL, which a %00 can produce, and bytes that are not valid UTF-8.
// Because the decoder is stateless, a multi-byte sequence cut off at the end counts as an error.
std::optional<QString> utf8(const QByteArray& bytes)
{
    if (bytes.contains('\0'))
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Equal without telling by its time how much of a secret matched.
bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    // An empty secret never matches, not even another empty one. Only a difference in length
    // returns early; otherwise every byte is compared.
    if (a.isEmpty() || a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}


// Loads the two libraries that give Debian's civetweb the TLS library under the names it asks
// for (see tls/peercertificate.cpp), once: from lib/kelvor beside the programs' folder.
bool loadTlsNames(QString* error)
{
    // The lambda runs once per process, and its result, success or failure, is reused by every
    // later start.
    static const QString problem = [] {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/kelvor");
        // Crypto first: the other needs it. Kept loaded for the life of the process.
        for (const QString& name : {QStringLiteral("/libcrypto.so"), QStringLiteral("/libssl.so")}) {
            const QString path = QDir::cleanPath(dir + name);
            // RTLD_GLOBAL makes the loaded symbols available to libraries loaded afterwards.
            if (!dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_GLOBAL))
                return QStringLiteral("cannot load %1: %2").arg(path, QString::fromLocal8Bit(dlerror()));
        }
        return QString();
    }();
    if (error)
        *error = problem;
    return problem.isEmpty();
}

// Monotonic milliseconds: connection ages measured with it do not jump when the wall clock is
// changed.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Any method other than these gets its body read in handle and needs the CSRF token in dispatch.
bool changesState(const QByteArray& method)
{
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The type is chosen by suffix, case-insensitively, and an unknown suffix is sent as a byte
// stream.
QByteArray typeOf(const QString& file)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("js"))
        return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css; charset=utf-8";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("txt"))
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Hands a streamed response the connection to write to.
class ConnectionStream : public Stream {
public:
    explicit ConnectionStream(mg_connection* conn) : m_conn(conn) {}
    bool write(const QByteArray& bytes) override
    {
        // The first short or failed write latches m_ok to false; every later write then returns
        // false without touching the connection.
        return m_ok && (m_ok = mg_write(m_conn, bytes.constData(), size_t(bytes.size())) == int(bytes.size()));
    }

private:
    mg_connection* m_conn;
    bool m_ok = true;
};

} // namespace

// The value of the session cookie among the Cookie headers; empty when there is none.
QByteArray sessionCookie(const Request& request)
{
    // Every Cookie header is searched, and within each one the ';'-separated items in order. The
    // first item whose name equals kSessionCookie wins, and its value is returned undecoded. An
    // item that starts with '=' has no name and is skipped.
    for (const auto& [name, value] : request.headers) {
        if (name.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& part : value.split(';')) {
            const QByteArray item = part.trimmed();
            const qsizetype equals = item.indexOf('=');
            if (equals > 0 && item.left(equals) == kSessionCookie)
                return item.mid(equals + 1);
        }
    }
    return {};
}

// Admin falls through to the final return, so every path through the switch returns a name.
QString roleName(Role role)
{
    switch (role) {
    case Role::Public:
        return QStringLiteral("public");
    case Role::Viewer:
        return QStringLiteral("viewer");
    case Role::Operator:
        return QStringLiteral("operator");
    case Role::Admin:
        break;
    }
    return QStringLiteral("admin");
}

std::optional<Role> roleFromName(const QString& name)
{
    // Public is not among the candidates, so "public", like any unknown name, gives nothing.
    for (Role role : {Role::Viewer, Role::Operator, Role::Admin})
        if (name == roleName(role))
            return role;
    return std::nullopt;
}

// Paths are only percent-decoded, so a '+' in a path stays a '+'.
std::optional<QString> decodeSegment(const QByteArray& segment)
{
    const std::optional<QByteArray> bytes = percentDecode(segment, false);
    return bytes ? utf8(*bytes) : std::nullopt;
}

// Empty parts, as in "a=1&&b=2", are skipped, and a part without '=' gets an empty value. Any part
// that fails to decode fails the whole query. Repeated names are all kept in order.
std::optional<QList<QPair<QString, QString>>> decodeQuery(const QByteArray& query)
{
    QList<QPair<QString, QString>> items;
    for (const QByteArray& part : query.split('&')) {
        if (part.isEmpty())
            continue;
        const qsizetype equals = part.indexOf('=');
        const std::optional<QByteArray> name = percentDecode(equals < 0 ? part : part.left(equals), true);
        const std::optional<QByteArray> value = percentDecode(equals < 0 ? QByteArray() : part.mid(equals + 1), true);
        const std::optional<QString> nameText = name ? utf8(*name) : std::nullopt;
        const std::optional<QString> valueText = value ? utf8(*value) : std::nullopt;
        if (!nameText || !valueText)
            return std::nullopt;
        items.append({*nameText, *valueText});
    }
    return items;
}

// The first item with the name wins when it is repeated.
std::optional<QString> Request::queryValue(const QString& name) const
{
    for (const auto& [key, value] : query)
        if (key == name)
            return value;
    return std::nullopt;
}

// The first header whose name matches case-insensitively wins; an absent header and an empty one
// both give empty bytes.
QByteArray Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

Response Response::json(QByteArray body, int status)
{
    Response r;
    r.status = status;
    r.contentType = "application/json; charset=utf-8";
    r.body = std::move(body);
    return r;
}

// The body is a compact JSON object with a single "error" member.
Response Response::error(int status, const QString& message)
{
    return json(QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact), status);
}

// Each pattern is split the way dispatch splits paths, so "/api/x" gives "", "api", "x", with an
// empty first part.
HttpServer::HttpServer(std::vector<Route> routes) : m_routes(std::move(routes))
{
    for (const Route& route : m_routes)
        m_patterns.push_back(route.pattern.split('/'));
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(const ServerConfig& config, QString* error)
{
    // Any running context is stopped first, so a second start replaces it. m_config is stored
    // before the library starts, because onInitTls and the other callbacks read it.
    stop();
    m_config = config;
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const ListenAddress& a = config.address;
    // Feature 8 is the library's IPv6 support and feature 2 its TLS support; a build without one
    // is refused here rather than failing later in mg_start.
    if (!a.everyAddress && a.host.protocol() == QAbstractSocket::IPv6Protocol && mg_check_feature(8) == 0)
        return fail(QStringLiteral("this build's HTTP server cannot listen on IPv6: give an IPv4 address"));
    // A certificate file is what turns HTTPS on; the key file is checked alongside it only in that
    // case.
    m_https = !config.certificateFile.isEmpty();
    if (m_https && mg_check_feature(2) == 0)
        return fail(QStringLiteral("this build's HTTP server has no HTTPS"));
    QString tlsProblem;
    if (m_https && !loadTlsNames(&tlsProblem))
        return fail(tlsProblem);
    for (const QString& file : {config.certificateFile, config.keyFile}) {
        if (m_https && !QFileInfo(file).isReadable())
            return fail(QStringLiteral("cannot read %1").arg(file));
    }
    QByteArray ports;
    if (a.everyAddress)
        ports = QByteArray::number(a.port);
    else if (a.host.protocol() == QAbstractSocket::IPv6Protocol)
        ports = '[' + a.host.toString().toLatin1() + "]:" + QByteArray::number(a.port);
    else
        ports = a.host.toString().toLatin1() + ':' + QByteArray::number(a.port);
    if (m_https)
        ports += 's';
    // For example, 32 connections give 48 worker threads.
    const QByteArray threads = QByteArray::number(config.maxConnections + kSpareWorkers);
    const QByteArray timeout = QByteArray::number(kRequestTimeoutMs);
    const QByteArray headerBytes = QByteArray::number(kMaxHeaderBytes);
    const QByteArray certificate = QFile::encodeName(config.certificateFile);
    std::vector<const char*> options = {
        "listening_ports", ports.constData(),
        "num_threads", threads.constData(),
        "request_timeout_ms", timeout.constData(),
        "max_request_size", headerBytes.constData(),
        "enable_keep_alive", "no",
        // The path as sent: split into segments before they are decoded, so that an encoded
        // slash stays inside its segment.
        "decode_url", "no",
        // No document_root: nothing of the file system is served, every path goes through the
        // route table.
    };
    // TLS 1.2 and later; the certificate and its key are loaded by onInitTls.
    if (m_https)
        options.insert(options.end(), {"ssl_certificate", certificate.constData(), "ssl_protocol_version", "4"});
    // The library reads name and value pairs up to a null entry.
    options.push_back(nullptr);

    mg_callbacks callbacks{};
    callbacks.begin_request = &HttpServer::onBeginRequest;
    callbacks.http_error = &HttpServer::onHttpError;
    callbacks.init_connection = &HttpServer::onInitConnection;
    callbacks.connection_close = &HttpServer::onConnectionClose;
    callbacks.log_message = &HttpServer::onLogMessage;
    callbacks.init_ssl = &HttpServer::onInitTls;
    mg_init_library(m_https ? 2 : 0);
    // this becomes the context's user data, which every static callback fetches back with
    // mg_get_user_data.
    m_context = mg_start(&callbacks, this, options.data());
    // The message names the port string the library could not open, and for HTTPS also mentions
    // the certificate and key, because onInitTls failing also makes mg_start fail.
    if (!m_context)
        return fail(QStringLiteral("cannot listen on %1%2").arg(QString::fromLatin1(ports),
                                                                 m_https ? QStringLiteral(" (or the certificate and key "
                                                                                          "cannot be used)")
                                                                         : QString()));
    return true;
}

void HttpServer::stop()
{
    if (m_context) {
        // Clearing the context makes a second stop, and the one in the destructor, do nothing.
        mg_stop(m_context);
        m_context = nullptr;
    }
}

quint16 HttpServer::port() const
{
    if (!m_context)
        return 0;
    // Only the first of the listening ports is reported; 0 means the server is not running or
    // reports no port.
    mg_server_port ports[4]{};
    const int n = mg_get_server_ports(m_context, 4, ports);
    return n > 0 ? static_cast<quint16>(ports[0].port) : 0;
}

// Returning 1 tells the library the TLS context is already set up, so it does not load
// ssl_certificate itself; -1 makes the start fail.
int HttpServer::onInitTls(void* context, void* self)
{
    // The library reads a certificate and its key from one file; the station takes them as two.
    // The TLS library is the one the HTTP library loaded: its functions are found in it, so the
    // station does not link a second copy.
    using UseChain = int (*)(void*, const char*);
    using UseKey = int (*)(void*, const char*, int);
    using CheckKey = int (*)(const void*);
    // RTLD_NOLOAD only finds a library that is already loaded; nothing new is loaded here. The
    // unversioned name is tried first, then the ".so.3" one.
    void* library = dlopen("libssl.so", RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        library = dlopen("libssl.so.3", RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return -1;
    const auto useChain = reinterpret_cast<UseChain>(dlsym(library, "SSL_CTX_use_certificate_chain_file"));
    const auto useKey = reinterpret_cast<UseKey>(dlsym(library, "SSL_CTX_use_PrivateKey_file"));
    const auto checkKey = reinterpret_cast<CheckKey>(dlsym(library, "SSL_CTX_check_private_key"));
    const ServerConfig& config = static_cast<HttpServer*>(self)->m_config;
    // Each step runs only if the one before it succeeded. The last one checks that the key belongs
    // to the certificate.
    const bool ok = useChain && useKey && checkKey
        && useChain(context, QFile::encodeName(config.certificateFile).constData()) == 1
        && useKey(context, QFile::encodeName(config.keyFile).constData(), 1 /* PEM */) == 1 && checkKey(context) == 1;
    // This releases only the reference taken by the dlopen above, so the library stays loaded.
    dlclose(library);
    return ok ? 1 : -1;
}

// The connection's opening time, in steady milliseconds, is kept in the library's per-connection
// slot as a pointer-sized integer. handle and onHttpError read it back to measure how long the
// connection has been open.
int HttpServer::onInitConnection(const mg_connection* conn, void** data)
{
    *data = reinterpret_cast<void*>(intptr_t(steadyMs()));
    auto* self = static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)));
    // This counts every open connection, including the one about to be handled, so handle's limit
    // check sees it too.
    ++self->m_connections;
    return 0;
}

void HttpServer::onConnectionClose(const mg_connection* conn)
{
    auto* self = static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)));
    --self->m_connections;
}

int HttpServer::onLogMessage(const mg_connection* conn, const char* message)
{
    auto* self = static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)));
    // Returning 1 tells the library the message was dealt with, so it does not log the message
    // itself.
    if (self->m_config.log)
        self->m_config.log(QStringLiteral("web: ") + QString::fromUtf8(message).trimmed());
    return 1;
}

int HttpServer::onHttpError(mg_connection* conn, int status, const char* message)
{
    // The library's own refusals: a request it could not read. Its 413 is for the request's
    // head (bodies are ours to read), which is 431; they all close the connection.
    auto* self = static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)));
    // The library says "Malformed message" both when the head outgrew kMaxHeaderBytes and when
    // it was not whole within kRequestTimeoutMs: the time the connection has been open tells
    // them apart (one request per connection).
    if (status == 413 || (status == 400 && std::strcmp(message, "Malformed message") == 0)) {
        // A connection open for at least kRequestTimeoutMs less one second is taken as having
        // timed out and gets 408. Anything sooner means the head was too large, which gets 431.
        const qint64 openedMs = qint64(reinterpret_cast<intptr_t>(mg_get_user_connection_data(conn)));
        status = steadyMs() - openedMs >= kRequestTimeoutMs - 1000 ? 408 : 431;
    }
    Response response = Response::error(status, QString::fromLatin1(mg_get_response_code_text(nullptr, status)));
    // These are answered as pages (api false), so no Cache-Control is added.
    self->answer(conn, response, false);
    return 0;
}

int HttpServer::onBeginRequest(mg_connection* conn)
{
    auto* self = static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)));
    // handle returns the status it wrote, which tells the library the request was answered and
    // must not be served again.
    return self->handle(conn);
}

int HttpServer::handle(mg_connection* conn)
{
    const mg_request_info* info = mg_get_request_info(conn);
    Request request;
    request.method = info->request_method;
    request.remoteAddress = QString::fromLatin1(info->remote_addr);
    QByteArray uri = info->request_uri ? QByteArray(info->request_uri) : QByteArray();
    // The path is cut at '?', and the query is taken from the library's query_string instead.
    const qsizetype question = uri.indexOf('?');
    QByteArray query = info->query_string ? QByteArray(info->query_string) : QByteArray();
    if (question >= 0)
        uri.truncate(question);
    request.path = uri;
    // Decided on the raw path, this flag picks JSON error bodies and Cache-Control: no-store for
    // the early refusals below.
    const bool api = uri.startsWith(kApiPrefix);

    // The count includes this connection, so with a limit of 32 the 33rd open connection gets 503
    // from one of the spare workers.
    if (m_connections.load() > m_config.maxConnections) {
        answer(conn, Response::error(503, QStringLiteral("too many connections")), api);
        return 503;
    }
    for (int i = 0; i < info->num_headers; ++i)
        request.headers.append({QByteArray(info->http_headers[i].name), QByteArray(info->http_headers[i].value)});

    // A malformed query is refused before any body is read.
    const std::optional<QList<QPair<QString, QString>>> items = decodeQuery(query);
    if (!items) {
        answer(conn, Response::error(400, QStringLiteral("malformed query")), api);
        return 400;
    }
    request.query = *items;

    if (changesState(request.method)) {
        // The body, at most kMaxBodyBytes: refused at once when its length says more, else read
        // up to one byte beyond the limit.
        if (info->content_length > kMaxBodyBytes) {
            answer(conn, Response::error(413, QStringLiteral("request body too large")), api);
            return 413;
        }
        // The whole request within kRequestTimeoutMs of the connection's opening: a body sent
        // a byte at a time does not hold a worker for ever.
        const qint64 openedMs = qint64(reinterpret_cast<intptr_t>(mg_get_user_connection_data(conn)));
        char buffer[8192];
        // mg_read returns 0 once the announced length is read or the peer closes, and a negative
        // value on error; either ends the loop.
        while (steadyMs() - openedMs < kRequestTimeoutMs) {
            const int n = mg_read(conn, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.body.append(buffer, n);
            if (request.body.size() > kMaxBodyBytes) {
                answer(conn, Response::error(413, QStringLiteral("request body too large")), api);
                return 413;
            }
        }
        // The peer stopped sending (for the request timeout) before the length it announced.
        if (info->content_length >= 0 && request.body.size() < info->content_length) {
            answer(conn, Response::error(408, QStringLiteral("request body not complete")), api);
            return 408;
        }
    }

    bool isApi = api;
    const Response response = dispatch(request, isApi);
    answer(conn, response, isApi);
    return response.status;
}

Response HttpServer::dispatch(Request& request, bool& api)
{
    // Split before decoding: an encoded slash stays inside its segment.
    if (!request.path.startsWith('/'))
        return Response::error(400, QStringLiteral("malformed path"));
    // For example, "/api/a%2Fb" splits into "api" and "a%2Fb", and the second decodes to "a/b" in
    // one segment. "/" gives a single empty segment.
    const QList<QByteArray> raw = request.path.mid(1).split('/');
    QList<QString> segments;
    for (const QByteArray& part : raw) {
        const std::optional<QString> segment = decodeSegment(part);
        if (!segment)
            return Response::error(400, QStringLiteral("malformed path"));
        segments.append(*segment);
    }

    const Route* found = nullptr;
    bool pathKnown = false;
    QList<QString> captures;
    for (size_t r = 0; r < m_routes.size() && !found; ++r) {
        const QList<QByteArray>& pattern = m_patterns[r];
        if (pattern.size() != segments.size() + 1) // the pattern's first part is before its leading /
            continue;
        QList<QString> caught;
        bool match = true;
        for (qsizetype i = 0; i < segments.size() && match; ++i) {
            const QByteArray& want = pattern[i + 1];
            // "*" captures the decoded segment. A literal must equal both the decoded and the raw
            // segment, so "%61pi" does not match "api".
            if (want == "*")
                caught.append(segments[i]);
            else
                match = segments[i] == QString::fromUtf8(want) && raw[i] == want;
        }
        if (!match)
            continue;
        // pathKnown records that the path matched some route, so a wrong method gets 405 instead
        // of 404. The first route with the right method wins.
        pathKnown = true;
        if (m_routes[r].method == request.method) {
            found = &m_routes[r];
            captures = caught;
        }
    }

    // The session is looked up only for API paths and non-public routes, so public pages and
    // static files never call the session store.
    if (api || (found && found->role != Role::Public)) {
        const QByteArray cookie = sessionCookie(request);
        if (!cookie.isEmpty() && m_config.sessions)
            request.session = m_config.sessions(cookie);
    }
    // While hasUsers reports no users, every path except those under /static/ gets 503: API paths
    // in JSON, pages as a plain-text hint.
    if (m_config.hasUsers && !m_config.hasUsers() && !(segments.size() >= 2 && segments.front() == QLatin1String("static"))) {
        if (api)
            return Response::json(R"({"error":"no web user"})", 503);
        Response none;
        none.status = 503;
        none.contentType = "text/plain; charset=utf-8";
        none.body = "no web user: add one with kelvor user add\n";
        return none;
    }
    if (!found) {
        // An API path without a session always gets 401, whether or not a route exists for it.
        if (api && !request.session)
            return Response::error(401, QStringLiteral("login required"));
        if (pathKnown)
            return Response::error(405, QStringLiteral("method not allowed"));
        if (api)
            return Response::error(404, QStringLiteral("not found"));
        // A non-API path no route knows falls to the static files for GET, and any other method
        // gets 405.
        if (request.method != "GET")
            return Response::error(405, QStringLiteral("method not allowed"));
        return staticFile(raw);
    }
    if (found->role != Role::Public) {
        // Pages without a session are sent to /login with 303; API calls get 401 instead.
        if (!request.session && !api) { // a page: to the log-in form
            Response login;
            login.status = 303;
            login.headers.append(qMakePair(QByteArray("Location"), QByteArray("/login")));
            return login;
        }
        if (!request.session)
            return Response::error(401, QStringLiteral("login required"));
        // The token comes in a header from the pages' scripts, or as the field csrf of a form.
        QByteArray token = request.header("X-CSRF-Token");
        // A form field is used only when the header is absent and the body is URL-encoded. If csrf
        // appears more than once, the last one wins.
        if (token.isEmpty() && request.header("Content-Type").startsWith("application/x-www-form-urlencoded")) {
            if (const auto fields = decodeQuery(request.body)) {
                for (const auto& [name, value] : *fields)
                    if (name == QLatin1String("csrf"))
                        token = value.toUtf8();
            }
        }
        // Only state-changing methods need the token; a GET needs only the session and the role.
        if (changesState(request.method) && !sameSecret(token, request.session->csrf))
            return Response::error(403, QStringLiteral("missing or wrong X-CSRF-Token"));
        // Roles are compared by their enum values, so the order in which Role declares them is the
        // ranking.
        if (int(request.session->role) < int(found->role))
            return Response::error(403, QStringLiteral("the %1 role is needed").arg(roleName(found->role)));
    }
    // Captures are handed over only once every check has passed.
    request.captures = captures;
    return found->handler(request);
}

Response HttpServer::staticFile(const QList<QByteArray>& raw) const
{
    // Only what is compiled into the program under /static/, and no segment that could climb
    // out of it once decoded.
    QStringList parts;
    for (const QByteArray& part : raw) {
        const std::optional<QString> segment = decodeSegment(part);
        // Empty segments (from "//" or a trailing slash), "." and "..", and any segment whose
        // decoding contains '/', '\\' or ':' give 404. For example, "/static/a%2F..%2Fb" decodes
        // to "a/../b" and is refused.
        if (!segment || segment->isEmpty() || *segment == QLatin1String("..") || *segment == QLatin1String(".")
            || segment->contains(u'/') || segment->contains(u'\\') || segment->contains(u':'))
            return Response::error(404, QStringLiteral("not found"));
        parts.append(*segment);
    }
    if (parts.size() < 2 || parts.front() != QLatin1String("static"))
        return Response::error(404, QStringLiteral("not found"));
    // For example, "/static/app.js" becomes "static/app.js", which resource looks up as
    // ":/web/static/app.js".
    return resource(parts.join(u'/'));
}

Response HttpServer::resource(const QString& name)
{
    const QString path = QStringLiteral(":/web/") + name;
    QFile file(path);
    // The ":/web/" prefix looks only in the program's compiled-in resources. isFile keeps resource
    // folders from being opened.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return Response::error(404, QStringLiteral("not found"));
    Response r;
    r.contentType = typeOf(path);
    r.body = file.readAll();
    return r;
}

void HttpServer::answer(mg_connection* conn, const Response& response, bool api)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
        + mg_get_response_code_text(nullptr, response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    // A streamed response has no length, so its end is the connection closing, which Connection:
    // close below announces.
    if (!response.stream)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    for (const auto& [name, value] : kSecurityHeaders)
        head += name + ": " + value + "\r\n";
    if (api)
        head += "Cache-Control: no-store\r\n";
    // Route headers come after the fixed ones, so a route can add headers but cannot remove the
    // security headers.
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    // Every answer closes the connection, which matches enable_keep_alive "no" and the
    // one-request-per-connection timing in onHttpError.
    head += "Connection: close\r\n\r\n";
    mg_write(conn, head.constData(), size_t(head.size()));
    // The head has already been written; the stream callback writes the body through
    // ConnectionStream until it returns.
    if (response.stream) {
        ConnectionStream stream(conn);
        response.stream(stream);
    } else if (!response.body.isEmpty()) {
        mg_write(conn, response.body.constData(), size_t(response.body.size()));
    }
}

} // namespace kelvor::web

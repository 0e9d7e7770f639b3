/*
 * Links the web server to the account service: it turns the service's sessions into the server's
 * Session values, supplies the log-in, log-out and session routes, and sets or clears the session
 * cookie. Audit entries the service produces go to the given audit trail, or are dropped when
 * there is none. start() polls the watch once and then starts it.
 */
#include "webaccounts.h"

#include "history/audit.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kelvor::web {

namespace {

// Any role that is neither Admin nor Operator maps to Viewer, the least a session can hold.
Role webRole(kelvor::Role role)
{
    switch (role) {
    case kelvor::Role::Admin: return Role::Admin;
    case kelvor::Role::Operator: return Role::Operator;
    case kelvor::Role::Viewer: break;
    }
    return Role::Viewer;
}

// Secure is added only over HTTPS, so the cookie still works over plain HTTP; ending adds
// Max-Age=0, which makes the browser drop the cookie.
QByteArray cookie(const QByteArray& value, bool https, bool ending)
{
    // HttpOnly: no script reads it; SameSite=Strict: no other site's page sends it.
    QByteArray text = QByteArray(kSessionCookie) + '=' + value + "; HttpOnly; SameSite=Strict; Path=/";
    if (https)
        text += "; Secure";
    if (ending)
        text += "; Max-Age=0";
    return text;
}

Response seeOther(const QByteArray& where)
{
    Response r;
    r.status = 303;
    r.headers.append(qMakePair(QByteArray("Location"), where));
    return r;
}

} // namespace

// A missing login.html comes back as its own error response; the message is HTML-escaped and only
// appears if the page holds the <!--message--> marker.
Response loginPage(int status, const QString& message)
{
    Response page = HttpServer::resource(QStringLiteral("static/login.html"));
    if (page.status != 200)
        return page;
    page.status = status;
    if (!message.isEmpty()) {
        const QByteArray line = "<p class=\"error\" role=\"alert\">" + message.toHtmlEscaped().toUtf8() + "</p>";
        page.body.replace("<!--message-->", line);
    }
    return page;
}

WebAccounts::WebAccounts(const QString& historyPath, AuditTrail* audit, bool https)
    : m_https(https)
    , m_service([audit](const AuditEntry& entry) {
        if (audit)
            audit->record(entry);
    })
    , m_watch(historyPath, m_service)
{
}

WebAccounts::~WebAccounts() = default;

void WebAccounts::start()
{
    m_watch.poll();
    m_watch.start();
}

SessionCheck WebAccounts::sessionCheck()
{
    // Captures this, so the check must not outlive this object; it runs on the server's threads.
    return [this](const QByteArray& id) -> std::optional<Session> {
        const std::optional<accounts::Session> s = m_service.session(id);
        if (!s)
            return std::nullopt;
        return Session{s->user, webRole(s->role), s->csrf};
    };
}

std::vector<Route> WebAccounts::routes()
{
    return {
        {"GET", "/login", Role::Public, [](const Request&) { return loginPage(200); }},
        {"POST", "/login", Role::Public, [this](const Request& r) { return logIn(r); }},
        {"POST", "/logout", Role::Viewer, [this](const Request& r) { return logOut(r); }},
        {"GET", "/api/v1/session", Role::Viewer,
         [](const Request& r) {
             // A Viewer route always has a session, so dereferencing it here holds.
             return Response::json(QJsonDocument(QJsonObject{{QStringLiteral("user"), r.session->user},
                                                             {QStringLiteral("role"), roleName(r.session->role)},
                                                             {QStringLiteral("csrf"), QString::fromLatin1(r.session->csrf)}})
                                       .toJson(QJsonDocument::Compact));
         }},
    };
}

Response WebAccounts::logIn(const Request& request)
{
    QString user;
    QString password;
    // A malformed body leaves both fields empty, and the attempt still goes to the service; a
    // repeated field keeps its last value.
    if (const auto fields = decodeQuery(request.body)) {
        for (const auto& [name, value] : *fields) {
            if (name == QLatin1String("user"))
                user = value;
            else if (name == QLatin1String("password"))
                password = value;
        }
    }
    const accounts::AccountService::Login login = m_service.logIn(user, password, request.remoteAddress);
    switch (login.status) {
    case accounts::AccountService::LoginStatus::LoggedIn: {
        // A 303 makes the browser follow with a GET, so reloading the page does not resend the
        // form.
        Response r = seeOther("/");
        r.headers.append(qMakePair(QByteArray("Set-Cookie"), cookie(login.sessionId, m_https, false)));
        return r;
    }
    case accounts::AccountService::LoginStatus::TooMany:
        return loginPage(429, QStringLiteral("Too many failed log-ins: try again in 15 minutes."));
    case accounts::AccountService::LoginStatus::Busy:
        return loginPage(503, QStringLiteral("The station is busy: try again in a moment."));
    case accounts::AccountService::LoginStatus::Wrong: break;
    }
    // Wrong, and any status not handled above, answers 401.
    return loginPage(401, QStringLiteral("Wrong user or password."));
}

Response WebAccounts::logOut(const Request& request)
{
    // The cookie is cleared even when the service knows no such session.
    m_service.logOut(sessionCookie(request), request.remoteAddress);
    Response r = seeOther("/login");
    r.headers.append(qMakePair(QByteArray("Set-Cookie"), cookie({}, m_https, true)));
    return r;
}

} // namespace kelvor::web

#pragma once

#include "httpserver.h"

#include "accounts/accountservice.h"
#include "accounts/userwatch.h"

#include <functional>
#include <memory>
#include <vector>

namespace kelvor {
class AuditTrail;
}

namespace kelvor::web {

// The web view's accounts: the users of the history (watched, so that a change made with
// `kelvor user` is seen within seconds), the log-in form and its answers, the session cookie,
// log-out and /api/v1/session. Every call comes from the server's threads.
class WebAccounts {
public:
    // audit: where log-ins and log-outs are recorded (thread-safe); https: the cookie is Secure.
    WebAccounts(const QString& historyPath, AuditTrail* audit, bool https);
    ~WebAccounts();

    // Reads the users once, then watches them on a thread of its own.
    void start();
    bool hasUsers() { return m_service.hasUsers(); }
    SessionCheck sessionCheck();
    std::vector<Route> routes();

private:
    Response logIn(const Request& request);
    Response logOut(const Request& request);

    bool m_https = false;
    accounts::AccountService m_service;
    accounts::UserWatch m_watch;
};

// The log-in form, with a line that says why it is shown again (a fixed text, never the
// request's).
Response loginPage(int status, const QString& message = {});

} // namespace kelvor::web

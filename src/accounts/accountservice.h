#pragma once

#include "passwords.h"
#include "sessions.h"
#include "throttle.h"

#include "history/audit.h"
#include "history/users.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kelvor::accounts {

// Where the service's audit entries go: the station's AuditTrail (thread-safe), a test's list.
using AuditSink = std::function<void(const AuditEntry&)>;

// The web view's accounts as one service for its workers: the users known (from the history,
// handed over by a UserWatch), log-in with its throttle and the password hashes' slots, the
// sessions, and the audit of it all. Widget-free and socket-free; every call is thread-safe
// and may block for a hash (up to the hasher's wait and a hash's time): call it from a worker,
// never from the event loop.
class AccountService {
public:
    struct Options {
        MsClock clock = systemMsClock();
        int hashesAtOnce = PasswordHasher::kDefaultAtOnce;
        int hashWaitMs = PasswordHasher::kDefaultWaitMs;
        PasswordHasher::Limits limits = PasswordHasher::interactive();
    };

    explicit AccountService(AuditSink audit, Options options);
    explicit AccountService(AuditSink audit);

    // The users as the history holds them now. The sessions of a user who is gone, or whose
    // role or password changed, end. The names whose sessions ended.
    std::vector<QString> setUsers(const std::vector<StoredUser>& users);
    // Whether anyone can log in: without users the web view serves only a word on how to add one.
    bool hasUsers();

    enum class LoginStatus {
        LoggedIn,
        Wrong,   // "Wrong user or password.", the same for an unknown user
        TooMany, // refused by the throttle: not tried (429)
        Busy,    // no hash could be computed in time (503)
    };
    struct Login {
        LoginStatus status = LoginStatus::Wrong;
        QByteArray sessionId; // LoggedIn: for the cookie
        Session session;      // LoggedIn
    };
    Login logIn(const QString& user, const QString& password, const QString& address);
    // Ends the session of the id (audited when there was one); false when there was none.
    bool logOut(QByteArrayView sessionId, const QString& address);
    // The session of a request's id; an event stream looks without touching it.
    std::optional<Session> session(QByteArrayView sessionId, SessionBook::Touch touch = SessionBook::Touch::Yes);

    SessionBook& sessions() { return m_sessions; }
    PasswordHasher& hasher() { return m_hasher; }

private:
    void record(const QString& user, const QString& address, QLatin1StringView action, const QString& detail = {});

    AuditSink m_audit;
    MsClock m_clock;
    PasswordHasher m_hasher;
    LoginThrottle m_throttle;
    SessionBook m_sessions;
    std::mutex m_mutex;
    std::map<QString, StoredUser> m_users;
};

} // namespace kelvor::accounts

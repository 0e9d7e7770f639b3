#pragma once

#include "history/users.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace kelvor::accounts {

// Now, in milliseconds since the epoch (UTC); injectable so that tests set the time.
using MsClock = std::function<qint64()>;
MsClock systemMsClock();

// A logged-in user's session, as a request sees it.
struct Session {
    QString user;
    Role role = Role::Viewer;
    QByteArray csrf; // the token every POST of the session carries
    qint64 createdMs = 0;
    qint64 lastUsedMs = 0;
};

// The sessions of the web view, in memory (a restart logs everyone out). A session is named by
// a random 256-bit id, 64 hex digits, that only its browser knows: the book keeps a digest of
// it, never the id. A session not used for 12 hours ends. Thread-safe: the web server's
// workers call it at once.
class SessionBook {
public:
    static constexpr qint64 kIdleMs = 12 * 3600 * 1000;
    // One user's sessions beyond this end, the least recently used first: logging in again and
    // again cannot fill memory.
    static constexpr int kPerUserLimit = 32;

    explicit SessionBook(MsClock clock = systemMsClock());

    struct Created {
        QByteArray id; // for the cookie; kept nowhere else
        Session session;
    };
    Created create(const QString& user, Role role);

    // Whether a lookup counts as use: a live-event stream asks without touching, so that an
    // open page alone does not keep a session alive.
    enum class Touch { Yes, No };
    // The session of an id, unless it has ended.
    std::optional<Session> find(QByteArrayView id, Touch touch = Touch::Yes);
    // Ends a session; false when there was none.
    bool end(QByteArrayView id);
    // Ends every session of a user (removed, or their role or password changed); how many.
    int endUser(const QString& user);
    int count();

    // Whether a request's token is the session's, compared in constant time.
    static bool csrfMatches(const Session& session, QByteArrayView token);

private:
    using Key = QByteArray; // the id's digest
    static std::optional<Key> keyOf(QByteArrayView id);
    void dropIdle(qint64 now);

    MsClock m_clock;
    std::mutex m_mutex;
    std::map<Key, Session> m_sessions;
};

// count random bytes as lower-case hex.
QByteArray randomHex(int count);

} // namespace kelvor::accounts

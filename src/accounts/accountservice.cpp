/*
 * Runs the log-in path over the hasher, the throttle, the session book and a user map kept under
 * one mutex. logIn asks the throttle first, copies the user under the mutex, and verifies the
 * password outside it, so a slow hash holds no lock. It then checks the user again under the mutex
 * before creating a session. setUsers swaps the map first and ends the sessions of changed users
 * afterwards; together with that second check, a session cannot outlive a removal or a password
 * change.
 */
#include "accountservice.h"

namespace kelvor::accounts {

AccountService::AccountService(AuditSink audit, Options options)
    : m_audit(std::move(audit))
    , m_clock(options.clock)
    , m_hasher(options.hashesAtOnce, options.hashWaitMs, options.limits)
    , m_throttle(options.clock)
    , m_sessions(options.clock)
{
}

AccountService::AccountService(AuditSink audit)
    : AccountService(std::move(audit), Options{})
{
}

std::vector<QString> AccountService::setUsers(const std::vector<StoredUser>& users)
{
    // emplace keeps the first entry for a name, so later duplicates in users are dropped.
    std::map<QString, StoredUser> fresh;
    for (const StoredUser& user : users)
        fresh.emplace(user.name, user);
    std::vector<QString> ended;
    {
        const std::lock_guard lock(m_mutex);
        for (const auto& [name, old] : m_users) {
            const auto now = fresh.find(name);
            // A user counts as changed when missing or when role, hash or creation time differs: a
            // user removed and re-added with the same password gets a new createdMs and so loses
            // their sessions.
            if (now == fresh.end() || now->second.role != old.role || now->second.hash != old.hash
                || now->second.createdMs != old.createdMs)
                ended.push_back(name);
        }
        m_users = std::move(fresh);
    }
    // Ended after m_mutex is released, so the book's lock is never taken while this one is held
    // here.
    for (const QString& name : ended)
        m_sessions.endUser(name);
    return ended;
}

bool AccountService::hasUsers()
{
    const std::lock_guard lock(m_mutex);
    return !m_users.empty();
}

void AccountService::record(const QString& user, const QString& address, QLatin1StringView action, const QString& detail)
{
    // Without a sink, nothing is recorded and no clock reading is taken.
    if (m_audit)
        m_audit(AuditEntry{m_clock(), user, address, QString(action), detail});
}

AccountService::Login AccountService::logIn(const QString& user, const QString& password, const QString& address)
{
    if (m_throttle.refused(user, address))
        return {LoginStatus::TooMany, {}, {}};
    std::optional<StoredUser> known;
    {
        const std::lock_guard lock(m_mutex);
        if (const auto it = m_users.find(user); it != m_users.end())
            known = it->second;
    }
    const PasswordHasher::Check check =
        m_hasher.verify(known ? std::optional<QByteArray>(known->hash) : std::nullopt, password);
    if (check == PasswordHasher::Check::Busy)
        return {LoginStatus::Busy, {}, {}};
    if (check == PasswordHasher::Check::Wrong) {
        // Counted under both the typed name and the address, even when the name is nobody's.
        m_throttle.failed(user, address);
        // What was typed as a name is kept only when it is a user's: a password typed into the
        // name's field never reaches the audit.
        if (known)
            record(user, address, audit::kLoginFailed, QStringLiteral("wrong password"));
        else
            record({}, address, audit::kLoginFailed, QStringLiteral("unknown user"));
        return {LoginStatus::Wrong, {}, {}};
    }
    // Clears the name's failures unless it is locked; the address's failures stay.
    m_throttle.succeeded(user);
    SessionBook::Created made;
    {
        // Made only while the user is still as checked: a removal or a new password that
        // came meanwhile either finds the session and ends it, or is found here.
        const std::lock_guard lock(m_mutex);
        const auto it = m_users.find(user);
        // known is set here, because verify answers Right only for a stored hash, which exists
        // only when the user was found.
        if (it == m_users.end() || it->second.hash != known->hash || it->second.role != known->role)
            return {LoginStatus::Wrong, {}, {}};
        made = m_sessions.create(known->name, known->role);
    }
    record(known->name, address, audit::kLogin, roleName(known->role));
    return {LoginStatus::LoggedIn, std::move(made.id), std::move(made.session)};
}

bool AccountService::logOut(QByteArrayView sessionId, const QString& address)
{
    // Looked up without touching, only to name the user in the audit before the session ends.
    const std::optional<Session> ending = m_sessions.find(sessionId, SessionBook::Touch::No);
    // False also when another call ended the same session between the lookup and this end.
    if (!ending || !m_sessions.end(sessionId))
        return false;
    record(ending->user, address, audit::kLogout);
    return true;
}

std::optional<Session> AccountService::session(QByteArrayView sessionId, SessionBook::Touch touch)
{
    return m_sessions.find(sessionId, touch);
}

} // namespace kelvor::accounts

/*
 * Keeps sessions in memory in a map keyed by a BLAKE2b digest of the id. keyOf turns a
 * 64-character id into that key and refuses any other length; create, find and end all go through
 * it. Idle sessions are pruned lazily: create and count sweep the whole map, while find drops only
 * the stale session it finds.
 */
#include "sessions.h"

#include "passwords.h"

#include <QDateTime>

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace kelvor::accounts {

namespace {

// 32 random bytes give 64 hex digits, the only id length keyOf accepts.
constexpr int kIdBytes = 32; // 256 bits

} // namespace

MsClock systemMsClock()
{
    return [] { return QDateTime::currentMSecsSinceEpoch(); };
}

QByteArray randomHex(int count)
{
    // Makes sure libsodium is ready before randombytes_buf.
    sodiumReady();
    QByteArray bytes(count, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(count));
    QByteArray hex = bytes.toHex();
    // The raw bytes are wiped; only the hex copy leaves.
    sodium_memzero(bytes.data(), size_t(bytes.size()));
    return hex;
}

SessionBook::SessionBook(MsClock clock)
    : m_clock(std::move(clock))
{
    sodiumReady();
}

std::optional<SessionBook::Key> SessionBook::keyOf(QByteArrayView id)
{
    // Only what create() hands out can name a session; anything else is not looked for.
    if (id.size() != 2 * kIdBytes)
        return std::nullopt;
    Key key(crypto_generichash_BYTES, Qt::Uninitialized);
    // Unkeyed, with libsodium's default digest length.
    crypto_generichash(reinterpret_cast<unsigned char*>(key.data()), size_t(key.size()),
                       reinterpret_cast<const unsigned char*>(id.data()), size_t(id.size()), nullptr, 0);
    return key;
}

void SessionBook::dropIdle(qint64 now)
{
    // The bound is inclusive, as in find: a session last used at 0 is dropped when now is
    // 43,200,000.
    std::erase_if(m_sessions, [now](const auto& entry) { return now - entry.second.lastUsedMs >= kIdleMs; });
}

SessionBook::Created SessionBook::create(const QString& user, Role role)
{
    const qint64 now = m_clock();
    // Two separate random values: the id, for the cookie, and the csrf token, kept in the session.
    Created made{randomHex(kIdBytes), Session{user, role, randomHex(kIdBytes), now, now}};
    // Safe to dereference: the id just made always has 2 * kIdBytes characters.
    const Key key = *keyOf(made.id);
    const std::lock_guard lock(m_mutex);
    dropIdle(now);
    std::vector<std::map<Key, Session>::iterator> own;
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->second.user == user)
            own.push_back(it);
    }
    if (own.size() >= size_t(kPerUserLimit)) {
        std::sort(own.begin(), own.end(), [](auto a, auto b) { return a->second.lastUsedMs < b->second.lastUsedMs; });
        // With 32 own sessions, one is erased (i = 0), leaving 31 plus the new one; map erase
        // leaves the other saved iterators valid.
        for (size_t i = 0; i + size_t(kPerUserLimit) <= own.size(); ++i)
            m_sessions.erase(own[i]);
    }
    m_sessions.emplace(key, made.session);
    return made;
}

std::optional<Session> SessionBook::find(QByteArrayView id, Touch touch)
{
    const std::optional<Key> key = keyOf(id);
    if (!key)
        return std::nullopt;
    const qint64 now = m_clock();
    const std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(*key);
    if (it == m_sessions.end())
        return std::nullopt;
    // A stale session is erased even when touch is No.
    if (now - it->second.lastUsedMs >= kIdleMs) {
        m_sessions.erase(it);
        return std::nullopt;
    }
    if (touch == Touch::Yes)
        it->second.lastUsedMs = std::max(it->second.lastUsedMs, now);
    return it->second;
}

bool SessionBook::end(QByteArrayView id)
{
    const std::optional<Key> key = keyOf(id);
    const std::lock_guard lock(m_mutex);
    // A malformed id still takes the lock and answers false.
    return key && m_sessions.erase(*key) > 0;
}

int SessionBook::endUser(const QString& user)
{
    const std::lock_guard lock(m_mutex);
    return int(std::erase_if(m_sessions, [&user](const auto& entry) { return entry.second.user == user; }));
}

int SessionBook::count()
{
    const qint64 now = m_clock();
    const std::lock_guard lock(m_mutex);
    dropIdle(now);
    return int(m_sessions.size());
}

bool SessionBook::csrfMatches(const Session& session, QByteArrayView token)
{
    // An empty token never matches, not even an empty csrf; sizes are compared first because
    // sodium_memcmp compares a fixed length.
    return !session.csrf.isEmpty() && token.size() == session.csrf.size()
        && sodium_memcmp(session.csrf.constData(), token.data(), size_t(token.size())) == 0;
}

} // namespace kelvor::accounts

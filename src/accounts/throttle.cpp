#include "throttle.h"

namespace kelvor::accounts {

namespace {

// The books are swept when they grow past this: a stream of addresses that each fail once
// leaves nothing behind for long.
constexpr size_t kSweepSize = 4096;
// A name or address longer than this is counted by its start: what a client sends cannot make
// the books large.
constexpr qsizetype kKeyLength = 256;

QString keyOf(const QString& text)
{
    return text.size() > kKeyLength ? text.left(kKeyLength) : text;
}

} // namespace

LoginThrottle::LoginThrottle(MsClock clock)
    : m_clock(std::move(clock))
{
}

bool LoginThrottle::isLocked(Book& book, const QString& key, qint64 now)
{
    const auto it = book.find(key);
    if (it == book.end() || it->second.lockedUntil == 0)
        return false;
    if (now < it->second.lockedUntil)
        return true;
    book.erase(it); // the lock is over: its failures with it
    return false;
}

void LoginThrottle::count(Book& book, const QString& key, qint64 now)
{
    if (book.size() >= kSweepSize)
        forgetOld(book, now);
    Record& record = book[key];
    while (!record.failures.empty() && now - record.failures.front() >= kWindowMs)
        record.failures.pop_front();
    record.failures.push_back(now);
    if (int(record.failures.size()) >= kFailures)
        record.lockedUntil = now + kLockMs;
}

void LoginThrottle::forgetOld(Book& book, qint64 now)
{
    std::erase_if(book, [now](const auto& entry) {
        const Record& r = entry.second;
        return r.lockedUntil != 0 ? now >= r.lockedUntil : now - r.failures.back() >= kWindowMs;
    });
}

bool LoginThrottle::refused(const QString& user, const QString& address)
{
    const qint64 now = m_clock();
    const std::lock_guard lock(m_mutex);
    const bool byUser = isLocked(m_users, keyOf(user), now);
    const bool byAddress = isLocked(m_addresses, keyOf(address), now);
    return byUser || byAddress;
}

void LoginThrottle::failed(const QString& user, const QString& address)
{
    const qint64 now = m_clock();
    const std::lock_guard lock(m_mutex);
    count(m_users, keyOf(user), now);
    count(m_addresses, keyOf(address), now);
}

void LoginThrottle::succeeded(const QString& user)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_users.find(keyOf(user));
    if (it != m_users.end() && it->second.lockedUntil == 0)
        m_users.erase(it);
}

} // namespace kelvor::accounts

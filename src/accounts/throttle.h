#pragma once

#include "sessions.h"

#include <QString>

#include <deque>
#include <map>
#include <mutex>

namespace kelvor::accounts {

// Guessing passwords made slow: after 5 failed log-ins for one user, or from one address,
// within 15 minutes, that user's or address's attempts are refused for 15 minutes. A refused
// attempt is not tried and does not count again. Thread-safe.
class LoginThrottle {
public:
    static constexpr int kFailures = 5;
    static constexpr qint64 kWindowMs = 15 * 60 * 1000;
    static constexpr qint64 kLockMs = 15 * 60 * 1000;

    explicit LoginThrottle(MsClock clock = systemMsClock());

    // Whether an attempt for the user from the address is refused now.
    bool refused(const QString& user, const QString& address);
    // An attempt was tried and failed.
    void failed(const QString& user, const QString& address);
    // The user logged in: their own failures are forgotten (the address's are not, so that
    // one known password does not open the way to guessing others).
    void succeeded(const QString& user);

private:
    struct Record {
        std::deque<qint64> failures; // within the window, oldest first
        qint64 lockedUntil = 0;
    };
    using Book = std::map<QString, Record>;
    bool isLocked(Book& book, const QString& key, qint64 now);
    void count(Book& book, const QString& key, qint64 now);
    static void forgetOld(Book& book, qint64 now);

    MsClock m_clock;
    std::mutex m_mutex;
    Book m_users;
    Book m_addresses;
};

} // namespace kelvor::accounts

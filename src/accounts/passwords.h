#pragma once

#include <QByteArray>
#include <QSemaphore>
#include <QString>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvor::accounts {

// Passwords as libsodium's Argon2id strings (crypto_pwhash_str: the salt and the limits are in
// the string). Each hash takes about 64 MiB and a good part of a second, so at most a few are
// computed at once: one more waits a little for a slot, then is told the hasher is busy (the
// web answers 503). Thread-safe.
class PasswordHasher {
public:
    struct Limits {
        unsigned long long operations;
        std::size_t memoryBytes;
    };
    // libsodium's interactive limits: what the station uses.
    static Limits interactive();
    // libsodium's least limits: for hashes that guard nothing (tests of what surrounds them).
    static Limits least();

    static constexpr int kDefaultAtOnce = 2;
    static constexpr int kDefaultWaitMs = 2000;

    explicit PasswordHasher(int atOnce = kDefaultAtOnce, int waitMs = kDefaultWaitMs, Limits limits = interactive());

    // One of the hashes computed at once, held while it is computed.
    class Slot {
    public:
        explicit Slot(QSemaphore& semaphore)
            : m_semaphore(&semaphore)
        {
        }
        Slot(Slot&& other) noexcept
            : m_semaphore(std::exchange(other.m_semaphore, nullptr))
        {
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot()
        {
            if (m_semaphore)
                m_semaphore->release();
        }

    private:
        QSemaphore* m_semaphore;
    };
    // A slot, after waiting up to the wait; nothing when none came free.
    std::optional<Slot> acquire();

    // The string to store, or nothing when the hasher is busy (or out of memory).
    std::optional<QByteArray> hash(const QString& password);

    enum class Check { Right, Wrong, Busy };
    // Checks a password against a stored string. Without one (an unknown user) it checks
    // against a hash of its own, so that the answer takes as long as for a known user.
    Check verify(const std::optional<QByteArray>& stored, const QString& password);

private:
    std::optional<QByteArray> hashHolding(const QByteArray& utf8);

    QSemaphore m_slots;
    int m_waitMs;
    Limits m_limits;
    std::once_flag m_dummyMade;
    QByteArray m_dummy;
};

// Readies libsodium (once per process); false when it cannot be used.
bool sodiumReady();

} // namespace kelvor::accounts

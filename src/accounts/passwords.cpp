/*
 * Hashes and checks passwords with libsodium's Argon2id string functions, under a counting
 * semaphore of atOnce permits. acquire waits up to waitMs and returns a Slot whose destructor
 * gives the permit back, so the permit is held for the whole hash or verify. Both paths wipe their
 * UTF-8 copy of the password after use.
 */
#include "passwords.h"

#include <sodium.h>

#include <array>

namespace kelvor::accounts {

bool sodiumReady()
{
    // A function-local static: sodium_init runs once even with concurrent callers, and its result
    // is remembered.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

PasswordHasher::Limits PasswordHasher::interactive()
{
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordHasher::Limits PasswordHasher::least()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

PasswordHasher::PasswordHasher(int atOnce, int waitMs, Limits limits)
    : m_slots(atOnce)
    , m_waitMs(waitMs)
    , m_limits(limits)
{
    sodiumReady();
}

std::optional<PasswordHasher::Slot> PasswordHasher::acquire()
{
    if (!m_slots.tryAcquire(1, m_waitMs))
        return std::nullopt;
    // The Slot is built inside the optional and takes ownership of the permit just acquired.
    return std::optional<Slot>(std::in_place, m_slots);
}

std::optional<QByteArray> PasswordHasher::hashHolding(const QByteArray& utf8)
{
    // Zero-filled and sized by crypto_pwhash_STRBYTES, the room for the string and its NUL; the
    // QByteArray below copies up to that NUL.
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str(out.data(), utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                          m_limits.operations, m_limits.memoryBytes)
        != 0)
        return std::nullopt;
    return QByteArray(out.data());
}

std::optional<QByteArray> PasswordHasher::hash(const QString& password)
{
    const std::optional<Slot> slot = acquire();
    // A libsodium that cannot start reads as busy; the slot's destructor still returns the permit.
    if (!slot || !sodiumReady())
        return std::nullopt;
    QByteArray utf8 = password.toUtf8();
    std::optional<QByteArray> result = hashHolding(utf8);
    sodium_memzero(utf8.data(), size_t(utf8.size()));
    return result;
}

PasswordHasher::Check PasswordHasher::verify(const std::optional<QByteArray>& stored, const QString& password)
{
    const std::optional<Slot> slot = acquire();
    if (!slot || !sodiumReady())
        return Check::Busy;
    // The stand-in for an unknown user: a hash of a random password with the same limits,
    // made once (under the slot, like every other hash).
    std::call_once(m_dummyMade, [this] {
        std::array<unsigned char, 32> random{};
        // The random bytes are kept nowhere, so no known password hashes to the dummy.
        randombytes_buf(random.data(), random.size());
        m_dummy = hashHolding(QByteArray(reinterpret_cast<const char*>(random.data()), qsizetype(random.size())))
                      .value_or(QByteArray());
    });
    const QByteArray& against = stored ? *stored : m_dummy;
    QByteArray utf8 = password.toUtf8();
    // The string must end in its NUL: QByteArray keeps one past its size.
    const bool right = !against.isEmpty()
        && crypto_pwhash_str_verify(against.constData(), utf8.constData(), static_cast<unsigned long long>(utf8.size()))
            == 0;
    sodium_memzero(utf8.data(), size_t(utf8.size()));
    // Right needs a stored hash: even a match against the dummy answers Wrong.
    return stored && right ? Check::Right : Check::Wrong;
}

} // namespace kelvor::accounts

// The web view's accounts: `kelvor user` as an administrator runs it (the real kelvor, passwords
// piped), password checks with the real Argon2id hashes, the log-in throttle and the sessions on
// a clock the test sets, a change made by the command seen by a running service, the audit
// written with the history's passes and exported, and an older history brought forward.
#include "accounts/accountservice.h"
#include "accounts/userwatch.h"
#include "history/audit.h"
#include "history/historycli.h"
#include "history/historyreader.h"
#include "history/historystore.h"
#include "history/schema.h"
#include "history/storedbases.h"
#include "history/users.h"
#include "historytest.h"
#include "platform/isotime.h"
#include "support/stationprocess.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QtTest>

#include <ctime>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelvor;
using namespace kelvor::accounts;
using namespace kelvor::test;

namespace {

// Twenty-one characters, above the 12 the command asks for; several tests give it to bob as well.
const QString kAnnPassword = QStringLiteral("correct horse battery");
// Put in SUDO_USER for each command run; userCommand expects it as the user of the audit entries
// the command writes.
const QString kOperator = QStringLiteral("field-engineer");

// The file the command uses under --data-dir, so the helpers below read and write the same history
// the command does.
QString historyIn(const QTemporaryDir& dir)
{
    return dir.filePath("Sensor_data/history.sqlite");
}

// kelvor user with the words, the input piped, run by kOperator through sudo.
CommandRun runUserCommand(const QStringList& words, const QTemporaryDir& dir, const QByteArray& input = {})
{
    // The child gets the test's whole environment, the TZ set in main included, with SUDO_USER
    // added; the words always end with --data-dir and the folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SUDO_USER", kOperator);
    return runStationCommand(QStringList{"user"} + words + QStringList{"--data-dir", dir.path()}, input, env);
}

// A file that will not open and a reader that gives no list both come out as no users, so a
// history the command never wrote reads as empty.
std::vector<StoredUser> usersOf(const QString& path)
{
    HistoryReader reader;
    if (!reader.open(path))
        return {};
    return reader.users().value_or(std::vector<StoredUser>{});
}

std::optional<StoredUser> userOf(const QString& path, const QString& name)
{
    // The first user of that name, or nullopt when there is none or the file cannot be read.
    for (const StoredUser& user : usersOf(path)) {
        if (user.name == name)
            return user;
    }
    return std::nullopt;
}

std::vector<AuditEntry> auditOf(const QString& path)
{
    HistoryReader reader;
    if (!reader.open(path))
        return {};
    // From 0 to the largest qint64, so every entry whatever its time.
    return reader.audit(0, std::numeric_limits<qint64>::max()).value_or(std::vector<AuditEntry>{});
}

// A user stored as `kelvor user add` stores one, with a real hash of the least cost.
bool addUser(const QString& path, const QString& name, Role role, const QString& password, qint64 timeMs = 1000)
{
    // The least cost keeps these hashes quick; hashes the command makes carry the full parameters
    // that initTestCase checks.
    PasswordHasher hasher(2, 2000, PasswordHasher::least());
    const std::optional<QByteArray> hash = hasher.hash(password);
    QString error;
    UserChange change;
    change.kind = UserChange::Add;
    change.name = name;
    change.role = role;
    change.hash = hash.value_or(QByteArray());
    // timeMs defaults to 1000, the created time userListShowsTheLastLogin expects in its listing.
    change.timeMs = timeMs;
    change.by = QStringLiteral("test");
    // A failed hash stops before storeUserChange, so nothing is stored and the warning prints an
    // empty error.
    const bool done = hash && storeUserChange(path, change, &error) == UserChangeResult::Done;
    if (!done)
        qWarning() << error;
    return done;
}

// A clock the test moves.
struct TestClock {
    // Milliseconds; the tests only use differences from this start.
    qint64 now = 1'800'000'000'000;
    MsClock clock()
    {
        // The lambda reads now at each call, so moving now moves every clock taken from it; the
        // TestClock must outlive whatever holds the clock.
        return [this] { return now; };
    }
};

constexpr qint64 kMinute = 60 * 1000;
constexpr qint64 kHour = 60 * kMinute;

// The audit entries an AccountService gives, kept in order.
struct AuditList {
    // The sink may be called from whichever thread drives the service, so adding and reading
    // entries share this lock.
    std::mutex mutex;
    std::vector<AuditEntry> entries;
    AuditSink sink()
    {
        return [this](const AuditEntry& e) {
            const std::lock_guard lock(mutex);
            entries.push_back(e);
        };
    }
    QStringList actions()
    {
        const std::lock_guard lock(mutex);
        QStringList out;
        for (const AuditEntry& e : entries)
            out.append(e.action + u' ' + e.user);
        return out;
    }
};

// kelvor user with the words on a terminal of its own (a pseudo-terminal): each line of
// answers is typed once the output shows its prompt. Gives the exit status (-1 when it did not
// end in time) and everything the terminal showed.
std::pair<int, QByteArray> onTerminal(const QStringList& words, const QList<QPair<QByteArray, QByteArray>>& answers)
{
    // The program under test comes from KELVOR_STATION; when it is unset execv fails and the child
    // exits with 127.
    const QByteArray program = qEnvironmentVariable("KELVOR_STATION").toLocal8Bit();
    std::vector<QByteArray> args{program, "user"};
    for (const QString& word : words)
        args.push_back(word.toLocal8Bit());
    // argv points into the QByteArrays of args, so args must not change until execv has run.
    std::vector<char*> argv;
    for (QByteArray& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int master = -1;
    // forkpty gives the child a new terminal as its standard input, output and error, so the
    // command sees a terminal and prompts; master is the test's end, where answers are typed and
    // the shown output comes back.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        execv(argv[0], argv.data());
        // _exit leaves the copied exit handlers and buffers of the parent alone when exec fails.
        _exit(127);
    }
    if (child < 0)
        return {-1, {}};
    // shown gathers all the terminal showed, any echo of typed text included, which is what
    // passwordOnATerminal searches.
    QByteArray shown;
    qsizetype next = 0;
    // One deadline of 20 s for the whole run, answers included.
    QDeadlineTimer deadline(20000);
    for (;;) {
        // Answers go strictly in order, at most one per pass, each once its prompt has shown up
        // anywhere in the output so far.
        if (next < answers.size() && shown.contains(answers[next].first)) {
            const QByteArray& line = answers[next++].second;
            if (::write(master, line.constData(), size_t(line.size())) != line.size())
                break;
        }
        pollfd p{master, POLLIN, 0};
        // The 100 ms poll lets the loop look at the deadline and at pending answers even when
        // nothing new arrives; a poll error or the deadline ends it.
        if (::poll(&p, 1, 100) < 0 || deadline.hasExpired())
            break;
        if (p.revents & (POLLIN | POLLHUP)) {
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break; // the child is gone and the terminal with it
            shown.append(buffer, n);
        }
    }
    int status = 0;
    // Past the deadline the child is not waited for: WNOHANG returns at once, and a child still
    // running is killed and reaped, giving -1.
    if (::waitpid(child, &status, deadline.hasExpired() ? WNOHANG : 0) != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        status = -1;
    }
    ::close(master);
    // A child ended by a signal also gives -1, since only a normal exit has an exit status.
    return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

} // namespace

// m_annDir is filled once in initTestCase; each userCommand row works on a copy of its history, so
// no row sees another's changes.
class TestAccounts : public QObject {
    Q_OBJECT
    QTemporaryDir m_annDir; // a history holding ann, made by the command
private slots:
    void initTestCase();
    void userCommand_data();
    void userCommand();
    void passwordOnATerminal_data();
    void passwordOnATerminal();
    void userListShowsTheLastLogin();
    void passwordCheck_data();
    void passwordCheck();
    void busyHasherRefusesAtOnce();
    void throttle_data();
    void throttle();
    void sessions_data();
    void sessions();
    void logInAndOutAreAudited();
    void changeByTheCommandEndsSessions_data();
    void changeByTheCommandEndsSessions();
    void watchOnItsOwnThread();
    void auditTrailWritesWithThePass();
    void auditExport_data();
    void auditExport();
    void version4HistoryIsBroughtForward();
};

void TestAccounts::initTestCase()
{
    // The real command with the password piped and its line ended by LF; it writes the history in
    // m_annDir that the rows below copy.
    const CommandRun added = runUserCommand({"add", "ann", "--role", "operator"}, m_annDir, kAnnPassword.toUtf8() + '\n');
    QCOMPARE(added.status, 0);
    // The station's own limits (libsodium's interactive ones), in the string stored.
    const std::optional<StoredUser> ann = userOf(historyIn(m_annDir), "ann");
    QVERIFY(ann);
    QVERIFY2(ann->hash.startsWith("$argon2id$v=19$m=65536,t=2,p=1$"), ann->hash.constData());
}

// Each row starts from a history holding ann (operator, kAnnPassword), added by the command.
void TestAccounts::userCommand_data()
{
    // Status 0 is success, 1 a refusal by what is stored (a duplicate, a missing user), 2 a usage
    // error, which must also print the usage line.
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");       // on standard error, or standard output when it worked
    QTest::addColumn<QString>("users");         // name:role of each user afterwards
    QTest::addColumn<QString>("audited");       // the audit entry it added, empty for none

    // said is looked for as a part of the output, so short pieces such as "added" suffice.
    QTest::newRow("add") << QStringList{"add", "bob", "--role", "viewer"} << QByteArray("a long password\n") << 0
                         << QByteArray("user bob added as viewer") << "ann:operator bob:viewer" << "user-add bob as viewer";
    // A CR before the LF is accepted as part of the line end.
    QTest::newRow("add, CR LF line") << QStringList{"add", "bob", "--role", "admin"} << QByteArray("a long password\r\n")
                                     << 0 << QByteArray("added") << "ann:operator bob:admin" << "user-add bob as admin";
    // A name in Chinese characters goes through in UTF-8 to the stored name and the audit detail.
    QTest::newRow("add, a name of another script")
        << QStringList{"add", QString::fromUtf8("王工"), "--role", "operator"} << QByteArray("twelve chars\n") << 0
        << QByteArray("added") << QString::fromUtf8("ann:operator 王工:operator") << QString::fromUtf8("user-add 王工 as operator");
    QTest::newRow("duplicate") << QStringList{"add", "ann", "--role", "viewer"} << QByteArray("a long password\n") << 1
                               << QByteArray("user ann exists already") << "ann:operator" << "";
    // Eleven ASCII characters fall one short of the minimum.
    QTest::newRow("short password") << QStringList{"add", "bob", "--role", "viewer"} << QByteArray("eleven char\n") << 2
                                    << QByteArray("at least 12 characters") << "ann:operator" << "";
    // The minimum counts characters, not bytes: twelve umlauts are 24 UTF-8 bytes and pass, eleven
    // are 22 and fail, though 22 bytes are more than 12.
    QTest::newRow("12 characters, 24 bytes") << QStringList{"add", "bob", "--role", "viewer"}
                                             << QString::fromUtf8("ÄÖÜäöüßÄÖÜäö\n").toUtf8() << 0 << QByteArray("added")
                                             << "ann:operator bob:viewer" << "user-add bob as viewer";
    QTest::newRow("11 characters, 22 bytes") << QStringList{"add", "bob", "--role", "viewer"}
                                             << QString::fromUtf8("ÄÖÜäöüßÄÖÜä\n").toUtf8() << 2
                                             << QByteArray("at least 12") << "ann:operator" << "";
    // Empty input, not even a line end, is a usage error.
    QTest::newRow("no password") << QStringList{"add", "bob", "--role", "viewer"} << QByteArray() << 2
                                 << QByteArray("no password on standard input") << "ann:operator" << "";
    QTest::newRow("unknown role") << QStringList{"add", "bob", "--role", "boss"} << QByteArray("a long password\n") << 2
                                  << QByteArray("unknown role boss") << "ann:operator" << "";
    QTest::newRow("no role") << QStringList{"add", "bob"} << QByteArray("a long password\n") << 2
                             << QByteArray("add needs --role") << "ann:operator" << "";
    // A tab inside the name is refused before anything is stored.
    QTest::newRow("name with a control character") << QStringList{"add", "bo\tb", "--role", "viewer"}
                                                   << QByteArray("a long password\n") << 2 << QByteArray("control")
                                                   << "ann:operator" << "";
    // passwd reads the new password from standard input as add does.
    QTest::newRow("passwd") << QStringList{"passwd", "ann"} << QByteArray("another long one\n") << 0
                            << QByteArray("password of ann changed") << "ann:operator" << "passwd ann";
    QTest::newRow("passwd, short") << QStringList{"passwd", "ann"} << QByteArray("tiny pw\n") << 2
                                   << QByteArray("at least 12") << "ann:operator" << "";
    QTest::newRow("passwd of nobody") << QStringList{"passwd", "bob"} << QByteArray("another long one\n") << 1
                                      << QByteArray("there is no user bob") << "ann:operator" << "";
    // role takes the new role as a word and reads no input.
    QTest::newRow("role") << QStringList{"role", "ann", "admin"} << QByteArray() << 0 << QByteArray("user ann is now admin")
                          << "ann:admin" << "user-role ann to admin";
    QTest::newRow("role, unknown") << QStringList{"role", "ann", "root"} << QByteArray() << 2
                                   << QByteArray("unknown role root") << "ann:operator" << "";
    QTest::newRow("role of nobody") << QStringList{"role", "bob", "viewer"} << QByteArray() << 1
                                    << QByteArray("there is no user bob") << "ann:operator" << "";
    // users is empty here since ann was the only user.
    QTest::newRow("remove") << QStringList{"remove", "ann"} << QByteArray() << 0 << QByteArray("user ann removed") << ""
                            << "user-remove ann";
    QTest::newRow("remove nobody") << QStringList{"remove", "bob"} << QByteArray() << 1
                                   << QByteArray("there is no user bob") << "ann:operator" << "";
    QTest::newRow("unknown action") << QStringList{"rename", "ann"} << QByteArray() << 2 << QByteArray("unknown action")
                                    << "ann:operator" << "";
    QTest::newRow("a word too many") << QStringList{"remove", "ann", "bob"} << QByteArray() << 2
                                     << QByteArray("takes no more words") << "ann:operator" << "";
}

void TestAccounts::userCommand()
{
    QFETCH(QStringList, words);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    QFETCH(QString, users);
    QFETCH(QString, audited);

    // A fresh folder per row holding a copy of ann's history, so the command always starts from
    // the same single user.
    QTemporaryDir dir;
    const QString path = historyIn(dir);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(QFile::copy(historyIn(m_annDir), path));
    // ann's record before the run, for the hash and creation-time checks below.
    const std::optional<StoredUser> before = userOf(path, "ann");
    QVERIFY(before);
    // The count before lets the check below require exactly one new entry, or none.
    const size_t audits = auditOf(path).size();

    const CommandRun run = runUserCommand(words, dir, input);
    QCOMPARE(run.status, status);
    // A success message is looked for on standard output, any refusal on standard error.
    const QByteArray shown = status == 0 ? run.out : run.err;
    QVERIFY2(shown.contains(said), shown.constData());
    if (status == 2)
        QVERIFY2(run.err.contains("usage: kelvor user"), run.err.constData());

    QStringList found;
    for (const StoredUser& user : usersOf(path))
        found.append(user.name + u':' + roleName(user.role));
    QCOMPARE(found.join(u' '), users);
    const std::vector<AuditEntry> audit = auditOf(path);
    QCOMPARE(audit.size(), audits + (audited.isEmpty() ? 0 : 1));
    if (!audited.isEmpty()) {
        QCOMPARE(audit.back().action + u' ' + audit.back().detail, audited);
        // An entry written by the command carries the sudo user as who did it, and no address.
        QCOMPARE(audit.back().user, kOperator);
        QCOMPARE(audit.back().address, QString());
    }

    // The password in force: the new one where it was changed, ann's own everywhere else.
    if (const std::optional<StoredUser> ann = userOf(path, "ann")) {
        // Only a passwd that worked changes the hash; a failed passwd, a role change or an add
        // must leave ann's hash as it was, and a removal skips this block.
        const bool changed = words.value(0) == u"passwd" && status == 0;
        QCOMPARE(ann->hash == before->hash, !changed);
        if (changed) {
            PasswordHasher hasher;
            // trimmed drops the LF the input line ends with; a default-made hasher checks the hash
            // the command wrote.
            QCOMPARE(hasher.verify(ann->hash, QString::fromUtf8(input).trimmed()), PasswordHasher::Check::Right);
            QCOMPARE(hasher.verify(ann->hash, kAnnPassword), PasswordHasher::Check::Wrong);
        }
        // A role or password change keeps the time ann was made.
        QCOMPARE(ann->createdMs, before->createdMs);
    }
    // A password never reaches the history's text, nor what the command says.
    if (input.size() > 1) {
        // Rows with no input are skipped; the secret is the input without its line end, looked for
        // in both outputs and in every audit entry.
        const QByteArray secret = input.trimmed();
        QVERIFY(!run.out.contains(secret) && !run.err.contains(secret));
        for (const AuditEntry& e : audit)
            QVERIFY(!e.detail.toUtf8().contains(secret) && !e.user.toUtf8().contains(secret));
    }
}

// On a terminal the password is asked for twice and never shown.
void TestAccounts::passwordOnATerminal_data()
{
    // again is what is typed at the second prompt.
    QTest::addColumn<QByteArray>("again");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");

    QTest::newRow("the same twice") << QByteArray("terminal secret\n") << 0 << QByteArray("user tty added as admin");
    QTest::newRow("two that differ") << QByteArray("terminal secreT\n") << 2 << QByteArray("the two passwords differ");
    // \x04 is Ctrl-D, which on a terminal in line mode ends the input, so the second prompt gets
    // nothing.
    QTest::newRow("the second missing") << QByteArray("\x04") << 2 << QByteArray("not typed again");
}

void TestAccounts::passwordOnATerminal()
{
    QFETCH(QByteArray, again);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    QTemporaryDir dir;
    const auto [exit, shown] = onTerminal({"add", "tty", "--role", "admin", "--data-dir", dir.path()},
                                          {{"New password for tty: ", "terminal secret\n"}, {"The same again: ", again}});
    QVERIFY2(exit == status, shown.constData());
    QVERIFY2(shown.contains(said), shown.constData());
    // "secre" is in both possible answers, so its absence means neither was echoed.
    QVERIFY2(!shown.contains("secre"), shown.constData()); // no echo
    // A refused add leaves no user, whether or not a history file was made.
    QCOMPARE(usersOf(historyIn(dir)).size(), size_t(status == 0 ? 1 : 0));
}

// list: CSV by default, an aligned table on asking; the last login is the audit's latest login
// since the user was made, none for a name made anew.
void TestAccounts::userListShowsTheLastLogin()
{
    QTemporaryDir dir;
    const QString path = historyIn(dir);
    QVERIFY(addUser(path, "ann", Role::Operator, kAnnPassword, 1000));
    // A comma and a space in the name make the CSV quote the field.
    QVERIFY(addUser(path, "bob, jr.", Role::Viewer, kAnnPassword, 1000));
    {
        HistoryStore store;
        QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
        AuditTrail trail(store);
        // Recorded out of time order: the last login is the latest login time, 7000, not the last
        // one recorded nor the logout at 9000; bob only failed, so his last login stays empty.
        trail.record({5000, "ann", "192.0.2.7", QString(audit::kLogin), "operator"});
        trail.record({9000, "ann", "192.0.2.7", QString(audit::kLogout), {}});
        trail.record({7000, "ann", "192.0.2.8", QString(audit::kLogin), "operator"});
        trail.record({8000, "bob, jr.", "192.0.2.8", QString(audit::kLoginFailed), "wrong password"});
        // Flushed so the command, a process of its own, reads the entries from the file.
        QVERIFY(store.flush());
    }
    // Local time at second precision, in the zone main fixes.
    const QByteArray created = isoTime(1000, IsoZone::Local, IsoPrecision::Seconds).toUtf8();
    const QByteArray login = isoTime(7000, IsoZone::Local, IsoPrecision::Seconds).toUtf8();
    const CommandRun csv = runUserCommand({"list"}, dir);
    QCOMPARE(csv.status, 0);
    // A CSV with LF line ends, the name with a comma quoted, and an empty last field for bob.
    QCOMPARE(csv.out, "name,role,created,last_login\nann,operator," + created + "," + login + "\n\"bob, jr.\",viewer,"
                          + created + ",\n");
    const CommandRun table = runUserCommand({"list", "--format", "table"}, dir);
    QCOMPARE(table.status, 0);
    const QList<QByteArray> lines = table.out.split('\n');
    // Header, two rows and the empty piece after the final LF.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith("NAME      ROLE      CREATED"));
    // Each value starts in its heading's column.
    QCOMPARE(lines[1].indexOf(created), lines[0].indexOf("CREATED"));
    QCOMPARE(lines[1].indexOf(login), lines[0].indexOf("LAST LOGIN"));

    // Removed and made again: the logins of the one before are not the new one's.
    QCOMPARE(runUserCommand({"remove", "ann"}, dir).status, 0);
    // The new ann is made by the command at the current time, later than the logins at 5000 and
    // 7000, so none of them counts for her.
    QCOMPARE(runUserCommand({"add", "ann", "--role", "viewer"}, dir, "a long password\n").status, 0);
    const std::optional<StoredUser> again = userOf(path, "ann");
    QVERIFY(again);
    QVERIFY(!again->lastLoginMs);
    // An unknown format is a usage error.
    QCOMPARE(runUserCommand({"list", "--format", "yaml"}, dir).status, 2);
}

void TestAccounts::passwordCheck_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("check");

    QTest::newRow("right") << true << kAnnPassword << int(PasswordHasher::Check::Right);
    QTest::newRow("wrong") << true << QStringLiteral("correct horse battery!") << int(PasswordHasher::Check::Wrong);
    QTest::newRow("wrong case") << true << QStringLiteral("Correct horse battery") << int(PasswordHasher::Check::Wrong);
    QTest::newRow("empty") << true << QString() << int(PasswordHasher::Check::Wrong);
    // With no stored hash verify answers Wrong, just as for a wrong password, so an unknown name
    // and a bad password look the same.
    QTest::newRow("unknown user, ann's password") << false << kAnnPassword << int(PasswordHasher::Check::Wrong);
    QTest::newRow("unknown user, empty password") << false << QString() << int(PasswordHasher::Check::Wrong);
}

void TestAccounts::passwordCheck()
{
    QFETCH(bool, known);
    QFETCH(QString, password);
    QFETCH(int, check);
    PasswordHasher hasher(2, 2000, PasswordHasher::least());
    const std::optional<QByteArray> hash = hasher.hash(kAnnPassword);
    QVERIFY(hash && hash->startsWith("$argon2id$"));
    QVERIFY(!hash->contains(kAnnPassword.toUtf8()));
    // nullopt stands for a user with no stored hash.
    QCOMPARE(int(hasher.verify(known ? hash : std::nullopt, password)), check);
}

// With every slot taken, a hash and a check are refused after the wait (none here), never
// computed beside them; a slot given back lets them through.
void TestAccounts::busyHasherRefusesAtOnce()
{
    // With no wait, a request learns at once that both slots are held.
    PasswordHasher hasher(2, 0, PasswordHasher::least());
    // The hash is made before any slot is taken, since hashing needs a slot too, as the refused
    // hash below shows.
    const std::optional<QByteArray> hash = hasher.hash(kAnnPassword);
    QVERIFY(hash);
    // first is not const so it can be reset later to give its slot back.
    std::optional<PasswordHasher::Slot> first = hasher.acquire();
    const std::optional<PasswordHasher::Slot> second = hasher.acquire();
    QVERIFY(first && second);
    QVERIFY(!hasher.acquire());
    // Busy, not Wrong: the password is not checked at all while no slot is free.
    QCOMPARE(hasher.verify(hash, kAnnPassword), PasswordHasher::Check::Busy);
    QVERIFY(!hasher.hash(kAnnPassword));

    AuditList audit;
    // The service makes its own hasher from these settings, so the slots held on the hasher above
    // do not touch it.
    AccountService service(audit.sink(), {[] { return qint64(0); }, 2, 0, PasswordHasher::least()});
    // ann with the hash made above and no last login.
    service.setUsers({{"ann", Role::Operator, *hash, 0, std::nullopt}});
    // A service's own hasher, with its own slots: taken by the test through it.
    std::optional<PasswordHasher::Slot> a = service.hasher().acquire();
    // Both of the service's slots are taken; b stays held to the end.
    std::optional<PasswordHasher::Slot> b = service.hasher().acquire();
    QCOMPARE(service.logIn("ann", kAnnPassword, "192.0.2.1").status, AccountService::LoginStatus::Busy);
    QVERIFY(audit.actions().isEmpty()); // not tried: neither failed nor counted
    // Freeing one slot of the standalone hasher lets its verify run, while the service's hasher
    // still has both slots taken.
    first.reset();
    QCOMPARE(hasher.verify(hash, kAnnPassword), PasswordHasher::Check::Right);
    a.reset();
    // One free slot of two is enough; b still holds the other.
    QCOMPARE(service.logIn("ann", kAnnPassword, "192.0.2.1").status, AccountService::LoginStatus::LoggedIn);
}

// Each step: "MINUTE USER ADDRESS WHAT". fail: allowed, then fails; ok: allowed, then logs in;
// refused: refused (and not counted).
void TestAccounts::throttle_data()
{
    QTest::addColumn<QStringList>("steps");

    // ann fails once a minute from minute 0 to 4, each time from a new address.
    const QStringList fiveOfAnn{"0 ann a1 fail", "1 ann a2 fail", "2 ann a3 fail", "3 ann a4 fail", "4 ann a5 fail"};
    // The fifth failure at minute 4 locks ann from any address until minute 19, 15 minutes later;
    // bob from a1 is let through, as a1 has only one failure.
    QTest::newRow("5 failures of a user, from 5 addresses")
        << fiveOfAnn + QStringList{"4.5 ann a6 refused", "4.5 bob a1 fail", "18.9 ann a7 refused", "19 ann a7 ok"};
    // Five failures from address x lock x for every name until minute 15; a different address, y,
    // is let through at minute 1.
    QTest::newRow("5 failures from an address, for 5 users")
        << QStringList{"0 u1 x fail", "0 u2 x fail", "0 u3 x fail", "0 u4 x fail", "0 u5 x fail", "1 u6 x refused",
                       "1 u1 y fail", "14.99 u7 x refused", "15 u7 x ok"};
    // Refusals at 5, 10 and 18 add nothing; at 19 the lock is over, and the fifth new failure at
    // 19.5 locks again, so 20 is refused.
    QTest::newRow("refused attempts do not count")
        << fiveOfAnn + QStringList{"5 ann a1 refused", "10 ann a1 refused", "18 ann a1 refused", "19 ann a1 fail",
                                   "19 ann a2 fail", "19 ann a3 fail", "19 ann a4 fail", "19.5 ann a5 fail",
                                   "20 ann a6 refused"};
    // At 15 the failure at 0 has dropped out, leaving 1, 2, 3 and 15; the one at 15.5 makes five
    // within the window and locks.
    QTest::newRow("failures older than the window do not add up")
        << QStringList{"0 ann a fail", "1 ann a fail", "2 ann a fail", "3 ann a fail", "15 ann a fail", "15.5 ann a fail",
                       "15.5 ann a refused"};
    // The login at 4 clears ann's four failures but not address a's; four more of ann's from b do
    // not lock her, yet bob's failure from a at 6 is a's fifth and locks a.
    QTest::newRow("a login forgets the user's failures, not the address's")
        << QStringList{"0 ann a fail", "1 ann a fail", "2 ann a fail", "3 ann a fail", "4 ann a ok", "5 ann b fail",
                       "5 ann b fail", "5 ann b fail", "5 ann b fail", "5 ann c ok", "6 bob a fail", "6 bob a refused"};
    // Four failures in the same minute still let the fifth try through, which here logs in.
    QTest::newRow("4 failures are not 5") << QStringList{"0 ann a fail", "0 ann a fail", "0 ann a fail", "0 ann a fail",
                                                         "0 ann a ok"};
}

// Each step first asks whether the attempt is refused, then records its outcome; a refused step
// records nothing.
void TestAccounts::throttle()
{
    QFETCH(QStringList, steps);
    TestClock clock;
    const qint64 start = clock.now;
    // The throttle reads the test's clock at each call.
    LoginThrottle throttle(clock.clock());
    for (const QString& step : steps) {
        const QStringList w = step.split(u' ');
        // Fractional minutes become milliseconds: 14.99 is 899,400 ms after the start.
        clock.now = start + qRound64(w[0].toDouble() * double(kMinute));
        const bool refused = throttle.refused(w[1], w[2]);
        QVERIFY2(refused == (w[3] == u"refused"), qPrintable(step));
        if (w[3] == u"fail")
            throttle.failed(w[1], w[2]);
        else if (w[3] == u"ok")
            throttle.succeeded(w[1]);
    }
}

// Each step: "HOUR WHAT SESSION" on sessions a, b (ann's) and c (bob's), all made at hour 0.
// find: looked up by a request (touches); peek: by an event stream (does not); gone: not found;
// end: ended; end-ann: ann's sessions ended.
void TestAccounts::sessions_data()
{
    QTest::addColumn<QStringList>("steps");

    // b is never touched and goes at 12 h; a found at 11.99 lasts until 23.99, found at 23.98
    // until 35.98, and so on; c, last found at 11.99, is gone at 23.99.
    QTest::newRow("12 h idle ends a session")
        << QStringList{"11.99 find a", "11.99 find c", "12 gone b", "23.98 find a", "23.99 gone c", "35.97 find a",
                       "47.97 gone a"};
    // Peeks at 6 and 11.99 leave a as made at 0, so it goes at 12; b found at 11 goes at 23
    // despite a peek at 22.
    QTest::newRow("an event stream does not keep it alive")
        << QStringList{"6 peek a", "11.99 peek a", "12 gone a", "11 find b", "22 peek b", "23 gone b"};
    QTest::newRow("ending one leaves the others") << QStringList{"1 end a", "1 gone a", "1 find b", "1 find c"};
    QTest::newRow("ending a user's") << QStringList{"1 end-ann", "1 gone a", "1 gone b", "1 find c"};
}

void TestAccounts::sessions()
{
    QFETCH(QStringList, steps);
    TestClock clock;
    const qint64 start = clock.now;
    SessionBook book(clock.clock());
    // All three are made at the start time, before the clock moves.
    std::map<QString, SessionBook::Created> made{{"a", book.create("ann", Role::Operator)},
                                                 {"b", book.create("ann", Role::Operator)},
                                                 {"c", book.create("bob", Role::Viewer)}};
    QCOMPARE(book.count(), 3);
    for (const auto& [name, created] : made) {
        QCOMPARE(created.id.size(), 64); // 256 bits in hex
        QCOMPARE(created.session.csrf.size(), 64);
        QVERIFY(created.id != created.session.csrf);
        QVERIFY(SessionBook::csrfMatches(created.session, created.session.csrf));
        // Each session is offered another's token: a gets b's, b and c get a's.
        QVERIFY(!SessionBook::csrfMatches(created.session, made.at(name == u"a" ? "b" : "a").session.csrf));
        QVERIFY(!SessionBook::csrfMatches(created.session, QByteArray()));
    }
    QVERIFY(made.at("a").id != made.at("b").id);
    // Nothing but a whole id finds a session.
    QVERIFY(!book.find(made.at("a").id.left(63)));
    QVERIFY(!book.find(made.at("a").id.toUpper()));
    QVERIFY(!book.find(made.at("a").session.csrf));

    for (const QString& step : steps) {
        const QStringList w = step.split(u' ');
        // Fractional hours: 11.99 is 43,164,000 ms after the start.
        clock.now = start + qRound64(w[0].toDouble() * double(kHour));
        // end-ann has no third word, so a's id is taken and left unused.
        const QByteArray& id = made.at(w.value(2, "a")).id;
        if (w[1] == u"find" || w[1] == u"peek") {
            const std::optional<Session> found =
                book.find(id, w[1] == u"find" ? SessionBook::Touch::Yes : SessionBook::Touch::No);
            QVERIFY2(found, qPrintable(step));
            QCOMPARE(found->user, w[2] == u"c" ? QStringLiteral("bob") : QStringLiteral("ann"));
            // The token found is the one made with the session, not a new one.
            QCOMPARE(found->csrf, made.at(w[2]).session.csrf);
        } else if (w[1] == u"gone") {
            QVERIFY2(!book.find(id), qPrintable(step));
        } else if (w[1] == u"end") {
            QVERIFY(book.end(id));
            // A second end of the same id finds nothing.
            QVERIFY(!book.end(id));
        } else if (w[1] == u"end-ann") {
            // Both of ann's sessions end; bob's c stays, as the next step checks.
            QCOMPARE(book.endUser("ann"), 2);
        }
    }
}

// A login makes a session and is audited with the address; a wrong password, an unknown user
// (whose name is not kept) and a logout are audited; nothing of a password or a session id is.
void TestAccounts::logInAndOutAreAudited()
{
    PasswordHasher hasher(2, 2000, PasswordHasher::least());
    const std::optional<QByteArray> hash = hasher.hash(kAnnPassword);
    QVERIFY(hash);
    TestClock clock;
    AuditList audit;
    // The service's throttle and sessions run on the test's clock.
    AccountService service(audit.sink(), {clock.clock(), 2, 2000, PasswordHasher::least()});
    // A service has no users until setUsers gives it some.
    QVERIFY(!service.hasUsers());
    service.setUsers({{"ann", Role::Operator, *hash, 0, std::nullopt}});
    QVERIFY(service.hasUsers());

    const QString typo = QStringLiteral("correct horse batteyr");
    QCOMPARE(service.logIn("ann", typo, "192.0.2.1").status, AccountService::LoginStatus::Wrong);
    // The password typed as the name: the failure is audited with an empty user, so the typed name
    // is not kept.
    QCOMPARE(service.logIn(kAnnPassword, kAnnPassword, "192.0.2.1").status, AccountService::LoginStatus::Wrong);
    const AccountService::Login in = service.logIn("ann", kAnnPassword, "192.0.2.1");
    QCOMPARE(in.status, AccountService::LoginStatus::LoggedIn);
    QCOMPARE(in.session.user, QStringLiteral("ann"));
    QCOMPARE(in.session.role, Role::Operator);
    // session() looks the id up again and gives back the token made at login.
    QCOMPARE(service.session(in.sessionId)->csrf, in.session.csrf);
    QVERIFY(service.logOut(in.sessionId, "192.0.2.1"));
    QVERIFY(!service.session(in.sessionId));
    // A second logout finds no session and adds no audit entry, as the single logout in the list
    // below shows.
    QVERIFY(!service.logOut(in.sessionId, "192.0.2.1"));

    QCOMPARE(audit.actions(), (QStringList{"login-failed ann", "login-failed ", "login ann", "logout ann"}));
    for (const AuditEntry& e : audit.entries) {
        QCOMPARE(e.address, QStringLiteral("192.0.2.1"));
        // The clock has not moved, so every entry carries its start time.
        QCOMPARE(e.timeMs, clock.now);
        for (const QString& secret : {kAnnPassword, typo, QString::fromLatin1(in.sessionId), QString::fromLatin1(in.session.csrf)})
            QVERIFY(!e.user.contains(secret) && !e.detail.contains(secret));
    }

    // The fifth failure locks ann: the right password is then refused untried, unaudited.
    for (int i = 0; i < LoginThrottle::kFailures; ++i)
        QCOMPARE(service.logIn("ann", typo, "192.0.2.2").status, AccountService::LoginStatus::Wrong);
    const qsizetype audited = audit.actions().size();
    QCOMPARE(service.logIn("ann", kAnnPassword, "192.0.2.3").status, AccountService::LoginStatus::TooMany);
    QCOMPARE(audit.actions().size(), audited);
    // Moving the clock by exactly the lock time lets the right password in.
    clock.now += LoginThrottle::kLockMs;
    QCOMPARE(service.logIn("ann", kAnnPassword, "192.0.2.3").status, AccountService::LoginStatus::LoggedIn);
}

// ann and bob are logged in to a service that watches the history; `kelvor user` changes one
// of them beside it: the next look ends the sessions of whoever changed, and only theirs.
void TestAccounts::changeByTheCommandEndsSessions_data()
{
    // annEnded says whether ann's session ends; annLogsIn whether her old password still works
    // afterwards.
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("annEnded");
    QTest::addColumn<bool>("annLogsIn");

    QTest::newRow("role") << QStringList{"role", "ann", "admin"} << QByteArray() << true << true;
    // The same role as before counts as no change, so ann stays logged in.
    QTest::newRow("same role") << QStringList{"role", "ann", "operator"} << QByteArray() << false << true;
    QTest::newRow("password") << QStringList{"passwd", "ann"} << QByteArray("a new long password\n") << true << false;
    QTest::newRow("removed") << QStringList{"remove", "ann"} << QByteArray() << true << false;
    QTest::newRow("another user added") << QStringList{"add", "cy", "--role", "admin"}
                                        << QByteArray("a new long password\n") << false << true;
}

void TestAccounts::changeByTheCommandEndsSessions()
{
    QFETCH(QStringList, words);
    QFETCH(QByteArray, input);
    QFETCH(bool, annEnded);
    QFETCH(bool, annLogsIn);

    QTemporaryDir dir;
    const QString path = historyIn(dir);
    QVERIFY(addUser(path, "ann", Role::Operator, kAnnPassword));
    QVERIFY(addUser(path, "bob", Role::Viewer, kAnnPassword));
    AuditList audit;
    AccountService service(audit.sink(), {systemMsClock(), 2, 2000, PasswordHasher::least()});
    UserWatch watch(path, service);
    QString error;
    // The first poll loads ann and bob into the service, which has no users before it.
    QVERIFY2(watch.poll(&error), qPrintable(error));
    const AccountService::Login ann = service.logIn("ann", kAnnPassword, "192.0.2.1");
    // bob has ann's password too; both log in before any change.
    const AccountService::Login bob = service.logIn("bob", kAnnPassword, "192.0.2.1");
    QCOMPARE(ann.status, AccountService::LoginStatus::LoggedIn);
    QCOMPARE(bob.status, AccountService::LoginStatus::LoggedIn);

    QVERIFY(watch.poll()); // nothing changed: nobody is logged out
    QVERIFY(service.session(ann.sessionId) && service.session(bob.sessionId));

    const CommandRun run = runUserCommand(words, dir, input);
    QVERIFY2(run.status == 0, run.err.constData());
    // This poll sees the command's write and ends the sessions of the changed user.
    QVERIFY(watch.poll());
    QCOMPARE(!service.session(ann.sessionId), annEnded);
    // No row changes bob, so his session outlives every row's change.
    QVERIFY(service.session(bob.sessionId));
    // ann tries her old password: refused after a password change or removal, let in otherwise.
    const AccountService::Login again = service.logIn("ann", kAnnPassword, "192.0.2.1");
    QCOMPARE(again.status == AccountService::LoginStatus::LoggedIn, annLogsIn);
    // After a role change ann logs in with the new role.
    if (words[0] == u"role" && annLogsIn)
        QCOMPARE(roleName(again.session.role), words[2]);
}

// Started, the watch reads the users on a thread of its own until it is stopped: a user added
// beside it can log in, and removed is logged out, without a poll by the caller.
void TestAccounts::watchOnItsOwnThread()
{
    QTemporaryDir dir;
    const QString path = historyIn(dir);
    // bob is stored before the watch starts, so hasUsers turns true once the watch's thread has
    // read the file.
    QVERIFY(addUser(path, "bob", Role::Viewer, kAnnPassword));
    AuditList audit;
    AccountService service(audit.sink(), {systemMsClock(), 2, 2000, PasswordHasher::least()});
    UserWatch watch(path, service);
    // From here the watch reads the history on its own thread; QTRY_VERIFY retries while
    // processing events until its default timeout.
    watch.start(10);
    QTRY_VERIFY(service.hasUsers());
    // ann is added while the watch runs; the login below is retried until the thread has read her.
    QVERIFY(addUser(path, "ann", Role::Operator, kAnnPassword));
    std::optional<AccountService::Login> ann;
    // ann is assigned at every try, so after the loop it holds the login that worked and its
    // session id.
    QTRY_VERIFY((ann = service.logIn("ann", kAnnPassword, "192.0.2.1"))->status == AccountService::LoginStatus::LoggedIn);
    UserChange removal;
    // The removal is stored directly, without the command, and no poll is made; only the watch's
    // thread can end ann's session.
    removal.kind = UserChange::Remove;
    removal.name = QStringLiteral("ann");
    QString error;
    QCOMPARE(storeUserChange(path, removal, &error), UserChangeResult::Done);
    QTRY_VERIFY(!service.session(ann->sessionId));
    watch.stop();
    watch.stop(); // twice is no fault
}

// Entries recorded from other threads while the store's thread runs its loop reach the file with
// a pass, in order, and only then leave memory; the store's reports go on beside them.
void TestAccounts::auditTrailWritesWithThePass()
{
    QTemporaryDir dir;
    const QString path = historyIn(dir);
    HistoryStore store;
    QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
    AuditTrail trail(store);
    // The spy counts passCommitted signals, of which at least one must come.
    QSignalSpy committed(&store, &HistoryStore::passCommitted);
    // Four threads record 50 entries each, using the loop index as both time and detail.
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&trail, t] {
            for (int i = 0; i < kEach; ++i)
                trail.record({qint64(i), QStringLiteral("user%1").arg(t), "192.0.2.1", QString(audit::kLogin), QString::number(i)});
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // A report added after the entries, to be written beside them.
    store.add(historyReport("U001", "P001", "10:00", 3, 0, 1000));
    QTRY_COMPARE(trail.waitingCount(), size_t(0));
    QVERIFY(!committed.isEmpty());
    const std::vector<AuditEntry> written = auditOf(path);
    QCOMPARE(written.size(), size_t(kThreads * kEach));
    std::map<QString, int> next;
    for (const AuditEntry& e : written) {
        // The map starts each user at 0, so every thread's details must read 0 to 49 in order; how
        // the threads interleave is not checked.
        QCOMPARE(e.detail.toInt(), next[e.user]++); // each thread's entries in its order
    }
    HistoryReader reader;
    QVERIFY(reader.open(path));
    // The report went in beside the audit entries.
    QCOMPARE(reader.reports({}).size(), size_t(1));
}

void TestAccounts::auditExport_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected"); // the rows after the header, or the error

    // t2 is one hour and half a second after t1; both are printed in local time with milliseconds,
    // as the export's rows show them.
    const QByteArray t1 = isoTime(1'767'225'600'000, IsoZone::Local, IsoPrecision::Milliseconds).toUtf8();
    const QByteArray t2 = isoTime(1'767'229'200'500, IsoZone::Local, IsoPrecision::Milliseconds).toUtf8();
    const QByteArray login = t1 + ",ann,192.0.2.1,login,operator\r\n";
    // The user holds a comma so it is quoted, the empty address leaves two commas, and the
    // detail's quotes are doubled inside its own quotes; rows end in CR LF.
    const QByteArray base = t2 + ",\"Ann, site\",,base-set,\"U001 P001: old base none, new base \"\"x\"\"\"\r\n";
    QTest::newRow("all") << QStringList{} << 0 << login + base;
    // --from between the two entries leaves only the base change; --to between them leaves only
    // the login.
    QTest::newRow("from") << QStringList{"--from", "2026-01-01T00:30Z"} << 0 << base;
    QTest::newRow("to") << QStringList{"--to", "2026-01-01T01:00Z"} << 0 << login;
    // --to at t1's own time leaves out the login made at t1, so the end is exclusive.
    QTest::newRow("to is exclusive") << QStringList{"--to", "2026-01-01T00:00Z"} << 0 << QByteArray();
    // --audit with a format, with --journal or with a collector is refused as a usage error.
    QTest::newRow("with --format") << QStringList{"--format", "wide"} << 2 << QByteArray("leave out --format");
    QTest::newRow("with --journal") << QStringList{"--journal"} << 2 << QByteArray("not both");
    QTest::newRow("with a borehole") << QStringList{"--collector", "U001"} << 2 << QByteArray("by time only");
}

void TestAccounts::auditExport()
{
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    const QString path = historyIn(dir);
    {
        HistoryStore store;
        QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
        AuditTrail trail(store);
        // The login goes through the trail and is flushed to the file; the base change below is
        // written straight to the file and shows up in the export as base-set.
        trail.record({1'767'225'600'000, "ann", "192.0.2.1", QString(audit::kLogin), "operator"});
        QVERIFY(store.flush());
    }
    QString error;
    // The base change's audit entry carries "Ann, site" as its user and its detail prefixed by
    // collector and channel, as the base row expects.
    QVERIFY2(storeBaseChange(path, {"U001", "P001", 1000, 1'767'229'200'500, "Ann, site", "old base none, new base \"x\"", {}},
                             &error),
             qPrintable(error));
    QBuffer out, err;
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    // runExport runs in this process, writes into the buffers and returns the exit status.
    QCOMPARE(runExport(QStringList{"--audit"} + options, path, out, err), status);
    if (status == 0)
        QCOMPARE(out.data(), "Time,User,Address,Action,Detail\r\n" + expected);
    else
        QVERIFY2(err.data().contains(expected), err.data().constData());
}

// A history of schema version 4 (before users and the audit) is brought forward by `kelvor
// user`: its reports and stored base are kept, and the reader of the old file found no users.
void TestAccounts::version4HistoryIsBroughtForward()
{
    QTemporaryDir dir;
    const QString path = historyIn(dir);
    {
        HistoryStore store;
        QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
        // The file is first written by the current code; dropping the user and audit tables and
        // setting user_version to 4 then makes it look like a version 4 history.
        store.add(historyReport("U001", "P001", "10:00", 3, 0, 1000));
        QVERIFY(store.flush());
    }
    QString error;
    QVERIFY2(storeBaseChange(path, {"U001", "P001", 1000, 2000, "Ann", "by hand", {}}, &error), qPrintable(error));
    {
        // A named connection, opened in a block so the database and query objects are gone before
        // removeDatabase, as Qt requires.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "v4");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("DROP TABLE user"));
        QVERIFY(q.exec("DROP TABLE audit"));
        QVERIFY(q.exec("PRAGMA user_version = 4"));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase("v4");
    {
        HistoryReader old;
        QVERIFY(old.open(path));
        // value_or with one element makes a nullopt fail the check, so the old file must give an
        // empty list rather than nothing.
        QCOMPARE(old.users().value_or(std::vector<StoredUser>(1)).size(), size_t(0));
        QCOMPARE(old.audit(0, 1LL << 62).value_or(std::vector<AuditEntry>(1)).size(), size_t(0));
    }
    // Running the command on the old file is what brings it forward.
    const CommandRun added = runUserCommand({"add", "ann", "--role", "admin"}, dir, kAnnPassword.toUtf8() + '\n');
    QVERIFY2(added.status == 0, added.err.constData());

    HistoryReader reader;
    QVERIFY(reader.open(path));
    // The report and the stored base survive the upgrade.
    QCOMPARE(reader.reports({}).size(), size_t(1));
    const std::optional<std::vector<StoredBase>> bases = reader.storedBases();
    QVERIFY(bases && bases->size() == 1 && bases->front().baseMs == 1000);
    const std::optional<std::vector<StoredUser>> users = reader.users();
    QVERIFY(users && users->size() == 1 && users->front().role == Role::Admin);
    const std::optional<std::vector<AuditEntry>> audit = reader.audit(0, 1LL << 62);
    // Only the add is audited: bringing the file forward writes no entry.
    QVERIFY(audit && audit->size() == 1 && audit->front().action == audit::kUserAdd);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "v5");
    db.setDatabaseName(path);
    QVERIFY(db.open());
    QSqlQuery version(db);
    QVERIFY(version.exec("PRAGMA user_version") && version.next());
    // user_version now holds the current schema version.
    QCOMPARE(version.value(0).toInt(), history::kSchemaVersion);
}

int main(int argc, char** argv)
{
    // The zone is fixed before tzset and the application, so local times printed here by isoTime
    // and by the child commands, which inherit the environment, match.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QCoreApplication app(argc, argv);
    TestAccounts test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_accounts.moc"

/*
 * Runs the `kelvor user` subcommand: it parses the action, name, role and format, checks them in
 * turn, and stops with the command line's answer at the first fault. A list reads the users
 * straight from the history file and prints them as CSV or as aligned columns. Every other action
 * checks whether the user exists, reads and hashes a password for add and passwd, and hands one
 * UserChange to storeUserChange, whose outcome picks the message and exit status. Password bytes
 * are zeroed with libsodium as soon as they have been compared or converted.
 */
#include "usercli.h"

#include "passwords.h"

#include "history/historycli.h"
#include "history/historyreader.h"
#include "history/users.h"
#include "platform/commandline.h"
#include "platform/csvfield.h"
#include "platform/isotime.h"

#include <QDateTime>
#include <QFileInfo>

#include <sodium.h>

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace kelvor::accounts {

namespace {

// Option names, used both to declare the options and to look up what was given.
const QString kRole = QStringLiteral("role");
const QString kFormat = QStringLiteral("format");

// Longer than any password typed or pasted; a line past it is refused rather than cut.
constexpr qsizetype kMaximumPasswordBytes = 1024;

void say(QIODevice& device, const QString& text)
{
    device.write(text.toUtf8());
}

// One line from fd, without its line end; nothing at the end of the input or on an error.
std::optional<QByteArray> readLine(int fd, bool* tooLong)
{
    QByteArray line;
    // any records whether a single byte was read, so an empty line ("\n" alone) gives an empty
    // array while the end of the input gives nothing.
    bool any = false;
    for (;;) {
        char c = 0;
        // Reads one byte at a time so nothing past the newline is taken from fd; a read
        // interrupted by a signal is retried, and 0 (end) or an error ends the line.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        // Keeps at most one byte more than the limit, which is enough to tell too long from
        // exactly at the limit; the rest of the line is still read and dropped, so the next read
        // starts on the next line.
        if (line.size() <= kMaximumPasswordBytes)
            line.append(c);
    }
    // A CRLF line end loses its \r: 1024 bytes and \r are stored as 1025, then chopped to 1024,
    // which is not too long.
    if (line.endsWith('\r'))
        line.chop(1);
    *tooLong = line.size() > kMaximumPasswordBytes;
    if (!any)
        return std::nullopt;
    return line;
}

// A line read from the terminal with its echo off, the terminal as it was afterwards.
std::optional<QByteArray> readHidden(int fd, QIODevice& err, const QString& prompt, bool* tooLong)
{
    // The echo goes before the prompt shows: what is typed at the prompt is never shown.
    termios saved {};
    // tcgetattr fails when fd is not a terminal; then nothing is hidden or restored.
    const bool hide = ::tcgetattr(fd, &saved) == 0;
    if (hide) {
        termios quiet = saved;
        // With ECHO off the typed characters are hidden, while ECHONL still echoes the Enter, so
        // the next output starts on a new line.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // The prompt goes to err, so out stays free for the command's own output.
    say(err, prompt);
    std::optional<QByteArray> line = readLine(fd, tooLong);
    // The terminal is restored whether or not a line was read; TCSADRAIN lets pending output
    // finish first.
    if (hide)
        ::tcsetattr(fd, TCSADRAIN, &saved);
    return line;
}

// Zeros the bytes in place with sodium_memzero, which is not dropped as a dead store; an empty
// array has nothing to clear.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
}

// The new password of a user, checked; nothing with the reason (exit 2) when none can be taken.
std::optional<QString> readNewPassword(int fd, const QString& name, QIODevice& err, QString* error)
{
    bool tooLong = false;
    std::optional<QByteArray> first;
    // On a terminal the password is asked twice and both answers must match; from a pipe or file a
    // single line is taken, so a script gives it once.
    if (::isatty(fd)) {
        first = readHidden(fd, err, QStringLiteral("New password for %1: ").arg(name), &tooLong);
        // A first answer that is missing or too long skips the second prompt; the checks below
        // report it.
        if (first && !tooLong) {
            bool againTooLong = false;
            std::optional<QByteArray> again = readHidden(fd, err, QStringLiteral("The same again: "), &againTooLong);
            // A missing second answer (end of input) counts as a mismatch, but the message tells
            // the two cases apart.
            const bool same = again && *again == *first;
            if (again)
                wipe(*again);
            if (!same) {
                wipe(*first);
                *error = again ? QStringLiteral("the two passwords differ") : QStringLiteral("the password was not typed again");
                return std::nullopt;
            }
        }
    } else {
        first = readLine(fd, &tooLong);
    }
    if (!first) {
        *error = QStringLiteral("no password on standard input (one line, or typed twice on a terminal)");
        return std::nullopt;
    }
    if (tooLong) {
        wipe(*first);
        *error = QStringLiteral("the password is longer than %1 bytes").arg(kMaximumPasswordBytes);
        return std::nullopt;
    }
    QString password = QString::fromUtf8(*first);
    wipe(*first);
    // Length is counted in code points, not UTF-16 units or bytes: twelve emoji pass, although
    // each takes two QChars and four bytes.
    if (password.toUcs4().size() < kMinimumPasswordLength) {
        *error = QStringLiteral("the password is too short: it needs at least %1 characters").arg(kMinimumPasswordLength);
        return std::nullopt;
    }
    return password;
}

// An absent time, such as a user who never logged in, becomes an empty cell.
QString timeText(std::optional<qint64> ms)
{
    return ms ? isoTime(*ms, IsoZone::Local, IsoPrecision::Seconds) : QString();
}

void writeList(const std::vector<StoredUser>& users, bool table, QIODevice& out)
{
    const QStringList header{QStringLiteral("name"), QStringLiteral("role"), QStringLiteral("created"),
                             QStringLiteral("last_login")};
    std::vector<QStringList> rows;
    for (const StoredUser& user : users)
        rows.push_back({user.name, roleName(user.role), timeText(user.createdMs), timeText(user.lastLoginMs)});
    // CSV: a fixed header, then one row per user, each field passed through csvField and separated
    // by commas.
    if (!table) {
        QByteArray text = "name,role,created,last_login\n";
        for (const QStringList& row : rows) {
            for (int i = 0; i < row.size(); ++i)
                text += (i ? "," : "") + csvField(row[i]);
            text += '\n';
        }
        out.write(text);
        return;
    }
    QStringList titles{QStringLiteral("NAME"), QStringLiteral("ROLE"), QStringLiteral("CREATED"), QStringLiteral("LAST LOGIN")};
    // Each column is as wide as its longest cell or title, in QChar units.
    std::vector<qsizetype> widths;
    for (const QString& title : titles)
        widths.push_back(title.size());
    for (const QStringList& row : rows) {
        for (int i = 0; i < row.size(); ++i)
            widths[size_t(i)] = std::max(widths[size_t(i)], row[i].size());
    }
    // Every cell but the last is padded to its column width plus two spaces, and trimmed() drops
    // the trailing blanks; names ann and bartholomew give a NAME column of width 11, padded to 13.
    auto line = [&](const QStringList& cells) {
        QString text;
        for (int i = 0; i < cells.size(); ++i)
            text += i + 1 < cells.size() ? cells[i].leftJustified(widths[size_t(i)] + 2) : cells[i];
        return text.trimmed() + u'\n';
    };
    QString text = line(titles);
    for (const QStringList& row : rows)
        text += line(row);
    say(out, text);
}

// The users of the history at path; an empty list when there is no history yet.
std::optional<std::vector<StoredUser>> readUsers(const QString& path, QString* error)
{
    // A history not created yet reads as having no users, so list prints only the header and add
    // finds no clash.
    if (!QFileInfo::exists(path))
        return std::vector<StoredUser>{};
    HistoryReader reader;
    std::optional<std::vector<StoredUser>> users;
    // When open() fails, users stays empty and the reader's error is reported.
    if (reader.open(path))
        users = reader.users();
    if (!users)
        *error = reader.error();
    return users;
}

} // namespace

// Checks run in this order: empty, more than 64 code points, any control or format character (per
// UTF-16 unit), then a blank at either end; the first fault found is returned.
std::optional<QString> userNameFault(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("a user name cannot be empty");
    if (name.toUcs4().size() > 64)
        return QStringLiteral("a user name has at most 64 characters");
    for (QChar c : name) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return QStringLiteral("a user name cannot hold control characters");
    }
    // front() and back() need a non-empty name, which the first check ensures.
    if (name.front().isSpace() || name.back().isSpace())
        return QStringLiteral("a user name cannot begin or end with a blank");
    return std::nullopt;
}

// Each command-line check sets result through line.fail(), so later checks run only while result
// is still Run, and the first fault is the one answered.
int runUser(const QStringList& args, const QString& defaultHistory, int passwordFd, QIODevice& out, QIODevice& err)
{
    CommandLine line(QStringLiteral("kelvor user"),
                     QStringLiteral("Adds, changes, removes and lists the users of the web view, in the history. A "
                                    "password is read from standard input: typed twice without echo on a terminal, "
                                    "one line from a pipe."));
    addHistoryOptions(line, true);
    line.add({
        {kRole, QStringLiteral("add: the new user's role (viewer, operator or admin)."), QStringLiteral("role")},
        {kFormat, QStringLiteral("list: csv (the default) or table (aligned columns)."), QStringLiteral("csv|table")},
    });
    line.addOperand(QStringLiteral("action"),
                    QStringLiteral("add NAME --role ROLE, passwd NAME, remove NAME, role NAME ROLE, or list."),
                    QStringLiteral("ACTION [NAME] [ROLE]"));
    line.setEpilogue(QStringLiteral("Roles: a viewer sees everything, an operator also acknowledges alarms and sets "
                                    "bases, an admin also reads the audit. A password has at least %1 characters. "
                                    "Every change is audited with the user who ran the command ($SUDO_USER, else the "
                                    "login name); a running station logs out a removed user, or one whose role or "
                                    "password changed, within a few seconds.")
                         .arg(kMinimumPasswordLength));
    CommandLine::Result result = line.parse(args);

    enum class Action { Add, Passwd, Remove, Role, List };
    Action action = Action::List;
    QString name;
    std::optional<Role> role;
    bool table = false;
    QString history;
    QString error;
    if (result == CommandLine::Result::Run) {
        const QStringList words = line.operands();
        const QString verb = words.value(0);
        // The number of words each verb needs, the verb included: list 1, role 3 (role NAME ROLE),
        // the others 2. For example, `role ann` has 2 of 3 and is told it needs a user name and a
        // role.
        const qsizetype wanted = verb == u"list" ? 1 : verb == u"role" ? 3 : 2;
        if (words.isEmpty())
            result = line.fail(QStringLiteral("name an action: add, passwd, remove, role or list"));
        else if (verb == u"add")
            action = Action::Add;
        else if (verb == u"passwd")
            action = Action::Passwd;
        else if (verb == u"remove")
            action = Action::Remove;
        else if (verb == u"role")
            action = Action::Role;
        else if (verb == u"list")
            action = Action::List;
        else
            result = line.fail(QStringLiteral("unknown action %1 (add, passwd, remove, role or list)").arg(verb));
        if (result == CommandLine::Result::Run && words.size() != wanted) {
            // Too few words names what is missing; too many quotes the words the verb takes, so
            // `remove ann bob` says remove takes no more words than "remove ann".
            result = line.fail(words.size() < wanted ? QStringLiteral("%1 needs %2").arg(verb, verb == u"role" ? QStringLiteral("a user name and a role") : QStringLiteral("a user name"))
                                                     : QStringLiteral("%1 takes no more words than %2").arg(verb, words.mid(0, wanted).join(u' ')));
        }
        if (result == CommandLine::Result::Run && action != Action::List) {
            // words[1] exists here, because every verb but list needs at least 2 words and the
            // count has already been checked.
            name = words[1];
            if (const std::optional<QString> fault = userNameFault(name))
                result = line.fail(*fault);
        }
        if (result == CommandLine::Result::Run) {
            // The role comes from the third word for role and from --role otherwise; the
            // assignment inside the condition stores the parsed role, so a word that does not
            // parse fails at once.
            const std::optional<QString> roleWord = action == Action::Role ? std::optional<QString>(words[2]) : line.given(kRole);
            if (roleWord && !(role = parseRole(*roleWord)))
                result = line.fail(QStringLiteral("unknown role %1 (viewer, operator or admin)").arg(*roleWord));
            else if (action == Action::Add && !role)
                result = line.fail(QStringLiteral("add needs --role viewer, operator or admin"));
            else if (action != Action::Add && line.isSet(kRole))
                result = line.fail(action == Action::Role ? QStringLiteral("role takes the role as its last word, not --role")
                                                          : QStringLiteral("--role belongs to add"));
        }
        if (result == CommandLine::Result::Run) {
            const QString format = line.given(kFormat).value_or(QStringLiteral("csv"));
            if (line.isSet(kFormat) && action != Action::List)
                result = line.fail(QStringLiteral("--format belongs to list"));
            else if (format != u"csv" && format != u"table")
                result = line.fail(QStringLiteral("unknown format %1 (csv or table)").arg(format));
            // table is set even after a failure, but it is used only when result is still Run.
            table = format == u"table";
        }
        if (result == CommandLine::Result::Run) {
            if (const std::optional<QString> path = historyPathOf(line, defaultHistory, &error))
                history = *path;
            else
                result = line.fail(error);
        }
    }
    // Any result but Run, such as help or a fault found above, ends here with the status answer()
    // gives.
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;
    // Faults found after the command line was accepted exit 1.
    auto failed = [&](const QString& reason) {
        say(err, QStringLiteral("kelvor user: %1\n").arg(reason));
        return 1;
    };

    const std::optional<std::vector<StoredUser>> users = readUsers(history, &error);
    if (!users)
        return failed(error);
    // list needs no further checks and writes nothing to the history.
    if (action == Action::List) {
        writeList(*users, table, out);
        return 0;
    }
    // Told before a password is asked for; the change itself checks again.
    const bool known = std::any_of(users->begin(), users->end(), [&](const StoredUser& u) { return u.name == name; });
    // This precheck spares the user from typing a password that would be refused; storeUserChange
    // still reports Exists or Unknown if another change came in between.
    if (action == Action::Add && known)
        return failed(QStringLiteral("user %1 exists already").arg(name));
    if (action != Action::Add && !known)
        return failed(QStringLiteral("there is no user %1").arg(name));

    UserChange change;
    change.name = name;
    // Time and operator of the change, for the audit.
    change.timeMs = QDateTime::currentMSecsSinceEpoch();
    change.by = commandLineOperator();
    // For passwd and remove no role is parsed, so Viewer goes into the change.
    change.role = role.value_or(Role::Viewer);
    switch (action) {
    case Action::Add: change.kind = UserChange::Add; break;
    case Action::Passwd: change.kind = UserChange::SetPassword; break;
    case Action::Remove: change.kind = UserChange::Remove; break;
    case Action::Role: change.kind = UserChange::SetRole; break;
    case Action::List: break;
    }
    // Only add and passwd take a password; it is read after every other check has passed, and a
    // refused password goes through line.refuse() rather than failed().
    if (action == Action::Add || action == Action::Passwd) {
        const std::optional<QString> password = readNewPassword(passwordFd, name, err, &error);
        if (!password)
            return line.refuse(err, error);
        PasswordHasher hasher;
        const std::optional<QByteArray> hash = hasher.hash(*password);
        // A failed hash exits 1 and nothing is stored.
        if (!hash)
            return failed(QStringLiteral("the password cannot be hashed (too little memory?)"));
        change.hash = *hash;
    }
    // The outcome of the write decides the exit: Done falls through to the message on out, and
    // every other outcome exits 1.
    switch (storeUserChange(history, change, &error)) {
    case UserChangeResult::Done: break;
    case UserChangeResult::Exists: return failed(QStringLiteral("user %1 exists already").arg(name));
    case UserChangeResult::Unknown: return failed(QStringLiteral("there is no user %1").arg(name));
    case UserChangeResult::Failed: return failed(error);
    }
    switch (action) {
    case Action::Add: say(out, QStringLiteral("user %1 added as %2\n").arg(name, roleName(change.role))); break;
    case Action::Passwd: say(out, QStringLiteral("password of %1 changed\n").arg(name)); break;
    case Action::Remove: say(out, QStringLiteral("user %1 removed\n").arg(name)); break;
    case Action::Role: say(out, QStringLiteral("user %1 is now %2\n").arg(name, roleName(change.role))); break;
    case Action::List: break;
    }
    return 0;
}

} // namespace kelvor::accounts

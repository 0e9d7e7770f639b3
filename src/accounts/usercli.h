#pragma once

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <optional>

namespace kelvor::accounts {

// `kelvor user add|passwd|remove|role|list`: the web view's users in the history, beside a
// running station (which sees a change within a few seconds). A password is read from
// passwordFd, standard input for the command: twice without echo from a terminal, one line
// from a pipe; never from the command line. Exit codes as the other subcommands: 0 done, 1
// failed (a user that exists or does not, a history that cannot be written), 2 bad words or
// a password refused.
int runUser(const QStringList& args, const QString& defaultHistory, int passwordFd, QIODevice& out, QIODevice& err);

// A password is at least this many characters long.
inline constexpr int kMinimumPasswordLength = 12;

// Why a user name cannot be used, or nothing: 1 to 64 characters, no control characters, no
// blank at either end.
std::optional<QString> userNameFault(const QString& name);

} // namespace kelvor::accounts

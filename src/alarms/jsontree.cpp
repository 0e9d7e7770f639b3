/*
 * Reads UTF-8 JSON text into a tree of Node values, and writes a QString back as a quoted JSON
 * string. parse() hands the bytes to a Parser, a recursive-descent reader whose cursor, line count
 * and first error are shared by all its steps. document() reads one value and then allows only
 * whitespace after it. value() looks at the first byte and passes control to object(), array(),
 * string(), number() or a true/false/null word, each of which moves the cursor past what it read.
 * Every failure goes through fail(), so the error reported is the first one met, with its line.
 */
#include "jsontree.h"

#include "platform/hexdigit.h"

#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvor::alarms::json {

// A linear search that returns the first member with that name. The parser refuses duplicate keys,
// so a parsed object has at most one match; nullptr when there is none.
const Node* Node::member(const QString& name) const
{
    for (const Member& m : members)
        if (m.name == name)
            return &m.value;
    return nullptr;
}

QString Node::typeName(Type type)
{
    // These words appear in messages about the file's contents; the empty string is reached only
    // for a value outside the enum.
    switch (type) {
    case Type::Null: return QStringLiteral("null");
    case Type::Bool: return QStringLiteral("true or false");
    case Type::Number: return QStringLiteral("a number");
    case Type::String: return QStringLiteral("a string");
    case Type::Array: return QStringLiteral("a list");
    case Type::Object: return QStringLiteral("an object");
    }
    return {};
}

namespace {

// value() refuses any value at depth 64, where the root is depth 0. An empty list may stand inside
// 63 others, but anything inside 64 nested lists or objects fails, which bounds how deep the
// recursion can go.
constexpr int kMaxDepth = 64;

class Parser {
public:
    explicit Parser(const QByteArray& text)
        : m_p(text.constData())
        , m_end(text.constData() + text.size())
    {
        // A UTF-8 byte-order mark is skipped only here, at the very start of the text.
        if (m_end - m_p >= 3 && QByteArrayView(m_p, 3) == QByteArrayView("\xEF\xBB\xBF"))
            m_p += 3;
    }

    std::optional<Node> document()
    {
        // A root that fails has already recorded its error, so nothing is added to it.
        std::optional<Node> root = value(0);
        if (!root)
            return std::nullopt;
        skipSpace();
        if (m_p != m_end)
            return fail(QStringLiteral("text after the end of the document"));
        return root;
    }

    ParseError error() const { return m_error; }

private:
    // Only the first reason is kept; later failures met while returning up the recursion leave it
    // unchanged. The return type lets callers write `return fail(...)`.
    std::nullopt_t fail(const QString& reason)
    {
        if (m_error.reason.isEmpty())
            m_error = {m_line, reason};
        return std::nullopt;
    }

    // Only the four JSON whitespace bytes are skipped, and each newline counts towards m_line,
    // which every error reports.
    void skipSpace()
    {
        for (; m_p != m_end; ++m_p) {
            if (*m_p == '\n')
                ++m_line;
            else if (*m_p != ' ' && *m_p != '\t' && *m_p != '\r')
                return;
        }
    }

    // Only the bytes of the word are matched; text stuck to it, as in "truex", is caught by the
    // caller as a missing comma or as text after the document.
    bool literal(const char* word)
    {
        const qsizetype n = qsizetype(std::strlen(word));
        if (m_end - m_p < n || QByteArrayView(m_p, n) != QByteArrayView(word, n))
            return false;
        m_p += n;
        return true;
    }

    std::optional<Node> value(int depth)
    {
        skipSpace();
        if (m_p == m_end)
            return fail(QStringLiteral("the document ends where a value should stand"));
        if (depth >= kMaxDepth)
            return fail(QStringLiteral("nested too deeply"));
        Node node;
        // A node's line is the line of its first byte, after the whitespace before it.
        node.line = m_line;
        switch (*m_p) {
        case '{': return object(std::move(node), depth);
        case '[': return array(std::move(node), depth);
        case '"': {
            std::optional<QString> s = string();
            if (!s)
                return std::nullopt;
            node.type = Node::Type::String;
            node.string = std::move(*s);
            return node;
        }
        case 't':
        case 'f':
            // "true" is tried first and sets t; otherwise "false" is tried, and the boolean is
            // whichever of the two matched.
            if (const bool t = literal("true"); t || literal("false")) {
                node.type = Node::Type::Bool;
                node.boolean = t;
                return node;
            }
            break;
        case 'n':
            if (literal("null"))
                return node;
            break;
        default:
            if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9'))
                return number(std::move(node));
        }
        // Both an unmatched word such as "nul" and any byte that cannot start a value end up here.
        return fail(QStringLiteral("a value was expected (a number, a string in double quotes, true, false, "
                                   "null, a list or an object)"));
    }

    std::optional<Node> object(Node node, int depth)
    {
        node.type = Node::Type::Object;
        // value() has already seen this '{'.
        ++m_p; // {
        skipSpace();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            return node;
        }
        for (;;) {
            skipSpace();
            if (m_p == m_end || *m_p != '"')
                return fail(QStringLiteral("a key in double quotes was expected"));
            // Strings cannot span lines, so this is the line the key stands on, and the error for
            // a repeated key names that line.
            const int keyLine = m_line;
            std::optional<QString> key = string();
            if (!key)
                return std::nullopt;
            // Each key is compared with every earlier key of the object.
            if (node.member(*key)) {
                m_line = keyLine;
                return fail(QStringLiteral("the key \"%1\" stands twice in one object").arg(*key));
            }
            skipSpace();
            if (m_p == m_end || *m_p != ':')
                return fail(QStringLiteral("\":\" was expected after the key \"%1\"").arg(*key));
            ++m_p;
            std::optional<Node> v = value(depth + 1);
            if (!v)
                return std::nullopt;
            node.members.push_back({std::move(*key), std::move(*v)});
            skipSpace();
            // After a ',' the loop requires a key again, so a trailing comma as in {"a":1,} fails
            // with "a key in double quotes was expected".
            if (m_p != m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p != m_end && *m_p == '}') {
                ++m_p;
                return node;
            }
            return fail(QStringLiteral("\",\" or \"}\" was expected"));
        }
    }

    std::optional<Node> array(Node node, int depth)
    {
        node.type = Node::Type::Array;
        ++m_p; // [
        skipSpace();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return node;
        }
        for (;;) {
            // For [1,] this call meets ']' and fails with "a value was expected".
            std::optional<Node> v = value(depth + 1);
            if (!v)
                return std::nullopt;
            node.items.push_back(std::move(*v));
            skipSpace();
            if (m_p != m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p != m_end && *m_p == ']') {
                ++m_p;
                return node;
            }
            return fail(QStringLiteral("\",\" or \"]\" was expected"));
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Reads the JSON number grammar: an optional minus, an integer part, an optional fraction and
    // an optional exponent. "+1" never reaches this point, and "-" or "1." fails for want of a
    // digit.
    std::optional<Node> number(Node node)
    {
        const char* start = m_p;
        if (*m_p == '-')
            ++m_p;
        auto digits = [this] {
            const char* from = m_p;
            while (m_p != m_end && isDigit(*m_p))
                ++m_p;
            return m_p != from;
        };
        const char* intStart = m_p;
        if (!digits())
            return fail(QStringLiteral("a digit was expected"));
        // Only the integer part is checked, so "0.5" and "0" pass while "01" fails.
        if (*intStart == '0' && m_p - intStart > 1)
            return fail(QStringLiteral("a number may not start with 0"));
        if (m_p != m_end && *m_p == '.') {
            ++m_p;
            if (!digits())
                return fail(QStringLiteral("a digit was expected after the decimal point"));
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (!digits())
                return fail(QStringLiteral("a digit was expected in the exponent"));
        }
        bool ok = false;
        // QByteArray::toDouble reads with a decimal point whatever the locale.
        node.number = QByteArray(start, m_p - start).toDouble(&ok);
        // A value too large for a double, such as 1e400, gives a non-finite or failed result and
        // is refused.
        if (!ok || !std::isfinite(node.number))
            return fail(QStringLiteral("the number is out of range"));
        node.type = Node::Type::Number;
        return node;
    }

    // Reads exactly four hex digits and moves the cursor only on success; for example "00e9" gives
    // 0xE9.
    std::optional<char16_t> hex4()
    {
        if (m_end - m_p < 4)
            return std::nullopt;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexDigitValue(m_p[i]);
            if (h < 0)
                return std::nullopt;
            v = v * 16 + h;
        }
        m_p += 4;
        return char16_t(v);
    }

    // The bytes between the quotes are UTF-8; escapes are turned into their characters.
    std::optional<QString> string()
    {
        ++m_p; // "
        QString out;
        // Each run of bytes between escapes is decoded on its own, at once: most strings are a
        // single run of ASCII. A U+FEFF at the start of a run is a character, not a mark.
        auto take = [&out](const char* from, const char* to) -> bool {
            const QByteArrayView run(from, to - from);
            if (run.isEmpty())
                return true;
            // Runs end only at a backslash or a quote, both ASCII, so no UTF-8 sequence is ever
            // split between two runs. This is why a stateless decoder for each run is enough.
            if (std::all_of(run.begin(), run.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
                out += QLatin1StringView(run.data(), run.size());
                return true;
            }
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
            const QString part = utf8.decode(run);
            // Invalid UTF-8 is refused instead of being replaced.
            if (utf8.hasError())
                return false;
            out += part;
            return true;
        };
        const char* run = m_p;
        for (;;) {
            if (m_p == m_end)
                return fail(QStringLiteral("a string is not closed"));
            const char c = *m_p;
            if (c == '"')
                break;
            // A raw byte below 0x20 must be escaped; this also keeps a string on one line, which
            // keeps m_line accurate.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail(QStringLiteral("a string runs over a line end or holds a control character"));
            if (c != '\\') {
                ++m_p;
                continue;
            }
            // The run before the escape is appended first, so the characters stay in order.
            if (!take(run, m_p))
                return fail(QStringLiteral("the text is not UTF-8"));
            ++m_p; // the backslash
            if (m_p == m_end)
                return fail(QStringLiteral("a string is not closed"));
            const char e = *m_p++;
            switch (e) {
            case '"': out += u'"'; break;
            case '\\': out += u'\\'; break;
            case '/': out += u'/'; break;
            case 'b': out += u'\b'; break;
            case 'f': out += u'\f'; break;
            case 'n': out += u'\n'; break;
            case 'r': out += u'\r'; break;
            case 't': out += u'\t'; break;
            case 'u': {
                const std::optional<char16_t> unit = hex4();
                if (!unit)
                    return fail(QStringLiteral("\\u must be followed by four hexadecimal digits"));
                if (QChar::isHighSurrogate(*unit)) {
                    std::optional<char16_t> low;
                    if (m_end - m_p >= 2 && m_p[0] == '\\' && m_p[1] == 'u') {
                        m_p += 2;
                        low = hex4();
                    }
                    if (!low || !QChar::isLowSurrogate(*low))
                        return fail(QStringLiteral("a \\u escape gives half a character"));
                    out += QChar(*unit);
                    out += QChar(*low);
                } else if (QChar::isLowSurrogate(*unit)) {
                    return fail(QStringLiteral("a \\u escape gives half a character"));
                } else {
                    out += QChar(*unit);
                }
                break;
            }
            default: return fail(QStringLiteral("unknown escape \\%1").arg(QLatin1Char(e)));
            }
            // The next run starts just after the escape.
            run = m_p;
        }
        // The last run, up to the closing quote, is decoded before the quote is passed.
        if (!take(run, m_p))
            return fail(QStringLiteral("the text is not UTF-8"));
        ++m_p; // "
        return out;
    }

    const char* m_p;
    const char* m_end;
    int m_line = 1;
    ParseError m_error;
};

} // namespace

std::optional<Node> parse(const QByteArray& text, ParseError* error)
{
    Parser parser(text);
    std::optional<Node> root = parser.document();
    // *error is written only on failure; on success it is left as it was.
    if (!root && error)
        *error = parser.error();
    return root;
}

QByteArray quoted(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size() + 2);
    escaped += u'"';
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Only quote and backslash take a backslash before themselves; non-ASCII characters are
        // kept as they are and encoded by toUtf8(), so parse() reads the result back to the same
        // text.
        if (u == u'"' || u == u'\\') {
            escaped += u'\\';
            escaped += c;
        } else if (u == u'\n') {
            escaped += QStringLiteral("\\n");
        } else if (u == u'\r') {
            escaped += QStringLiteral("\\r");
        } else if (u == u'\t') {
            escaped += QStringLiteral("\\t");
        } else if (u < 0x20 || u == 0x7F) {
            escaped += QStringLiteral("\\u") + QString::number(u, 16).rightJustified(4, u'0');
        } else {
            escaped += c;
        }
    }
    escaped += u'"';
    return escaped.toUtf8();
}

} // namespace kelvor::alarms::json

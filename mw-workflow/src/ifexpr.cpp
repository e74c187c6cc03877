// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_workflow/ifexpr.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "mw_core/utf8.hpp"

namespace mw_compute::ifexpr {

namespace {

constexpr int kMaxDepth = 64;

// Length of the UTF-8 sequence at `i` when it is a Unicode white-space character, else 0.
size_t white_space_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
    if (b < 0x80) return 0;
    auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (b == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;  // U+0085, U+00A0
    if (b == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;     // U+1680
    if (b == 0xe2 && byte(1) == 0x80) {
        unsigned c = byte(2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;
    }
    if (b == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
    if (b == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Start of the UTF-8 sequence that ends just before `end`.
size_t char_start_before(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }

std::optional<double> read_decimal(std::string_view run) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
    return value;
}

class Parser {
public:
    explicit Parser(std::vector<Tok> tokens) : tokens_(std::move(tokens)) {}

    std::optional<Expr> parse_all() {
        auto e = parse_or();
        if (!e || pos_ != tokens_.size()) return std::nullopt;
        return e;
    }

private:
    // Keeps the nesting count of one rule for the length of its call.
    struct Level {
        explicit Level(Parser& p) : p(p) { ok = ++p.depth_ <= kMaxDepth; }
        ~Level() { --p.depth_; }
        Parser& p;
        bool ok;
    };

    const Tok* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
    bool next_is(TokKind k) const { return peek() && peek()->kind == k; }

    std::optional<Tok> bump() {
        if (pos_ >= tokens_.size()) return std::nullopt;
        return tokens_[pos_++];
    }

    // One left-nesting binary rule: operands from `operand`, operators from `ops`.
    template <typename Operand, size_t N>
    std::optional<Expr> binary_rule(Operand operand, const std::pair<TokKind, ExprKind> (&ops)[N]) {
        Level level(*this);
        if (!level.ok) return std::nullopt;
        auto left = (this->*operand)();
        if (!left) return std::nullopt;
        for (;;) {
            const Tok* t = peek();
            if (!t) return left;
            const std::pair<TokKind, ExprKind>* op = nullptr;
            for (const auto& o : ops)
                if (o.first == t->kind) op = &o;
            if (!op) return left;
            ++pos_;
            auto right = (this->*operand)();
            if (!right) return std::nullopt;
            left = Expr::binary(op->second, std::move(*left), std::move(*right));
        }
    }

    std::optional<Expr> parse_or() {
        static constexpr std::pair<TokKind, ExprKind> ops[] = {{TokKind::Or, ExprKind::Or}};
        return binary_rule(&Parser::parse_and, ops);
    }
    std::optional<Expr> parse_and() {
        static constexpr std::pair<TokKind, ExprKind> ops[] = {{TokKind::And, ExprKind::And}};
        return binary_rule(&Parser::parse_equality, ops);
    }
    std::optional<Expr> parse_equality() {
        static constexpr std::pair<TokKind, ExprKind> ops[] = {{TokKind::Eq, ExprKind::Eq},
                                                               {TokKind::NotEq, ExprKind::NotEq}};
        return binary_rule(&Parser::parse_relational, ops);
    }
    std::optional<Expr> parse_relational() {
        static constexpr std::pair<TokKind, ExprKind> ops[] = {{TokKind::Less, ExprKind::Less},
                                                               {TokKind::Greater, ExprKind::Greater},
                                                               {TokKind::LessEq, ExprKind::LessEq},
                                                               {TokKind::GreaterEq, ExprKind::GreaterEq}};
        return binary_rule(&Parser::parse_unary, ops);
    }

    std::optional<Expr> parse_unary() {
        Level level(*this);
        if (!level.ok) return std::nullopt;
        if (next_is(TokKind::Not)) {
            ++pos_;
            auto operand = parse_unary();
            if (!operand) return std::nullopt;
            return Expr::unary_not(std::move(*operand));
        }
        Level primary(*this);
        if (!primary.ok) return std::nullopt;
        return parse_primary();
    }

    std::optional<Expr> parse_primary() {
        auto t = bump();
        if (!t) return std::nullopt;
        switch (t->kind) {
        case TokKind::Str: return Expr::string(std::move(t->text));
        case TokKind::Num: return Expr::number(t->num);
        case TokKind::LParen: {
            auto inner = parse_or();
            if (!inner || !bump_is(TokKind::RParen)) return std::nullopt;
            return inner;
        }
        case TokKind::Ident: break;
        default: return std::nullopt;
        }
        if (t->text == "true") return Expr::boolean_of(true);
        if (t->text == "false") return Expr::boolean_of(false);
        if (t->text == "null") return Expr::null();
        if (next_is(TokKind::LParen)) {
            ++pos_;
            std::vector<Expr> args;
            if (bump_is(TokKind::RParen)) return Expr::call(std::move(t->text), std::move(args));
            for (;;) {
                auto arg = parse_or();
                if (!arg) return std::nullopt;
                args.push_back(std::move(*arg));
                auto sep = bump();
                if (!sep) return std::nullopt;
                if (sep->kind == TokKind::RParen) break;
                if (sep->kind != TokKind::Comma) return std::nullopt;
            }
            return Expr::call(std::move(t->text), std::move(args));
        }
        std::vector<std::string> names{std::move(t->text)};
        while (next_is(TokKind::Dot)) {
            ++pos_;
            auto name = bump();
            if (!name || name->kind != TokKind::Ident) return std::nullopt;
            names.push_back(std::move(name->text));
        }
        return Expr::deref(std::move(names));
    }

    bool bump_is(TokKind k) {
        if (!next_is(k)) return false;
        ++pos_;
        return true;
    }

    std::vector<Tok> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;
};

// The shortest digits that read back as `n`, written out in plain decimal (zeros padded, no
// exponent), as the scientific form of to_chars gives them.
std::string shortest_fixed(double n) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific);
    if (ec != std::errc()) return {};
    std::string_view sci(buf, static_cast<size_t>(ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    // The point sits after digit number exp + 1.
    int point = exp + 1;
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

// The quoted string that starts at `i`, with its escapes read (and a doubled quote in single
// quotes), and where it ends; nothing when it is not closed.
std::optional<std::pair<std::string, size_t>> read_quoted(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
    const char c = s[i];
    std::string text;
    size_t j = i + 1;
    bool closed = false;
    while (j < s.size()) {
        char d = s[j];
        if (d == '\\') {
            if (j + 1 >= s.size()) break;
            char e = s[j + 1];
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            j += 2;
        } else if (d == c) {
            if (c == '\'' && at(j + 1) == '\'') {
                text += '\'';
                j += 2;
            } else {
                closed = true;
                ++j;
                break;
            }
        } else {
            text += d;
            ++j;
        }
    }
    if (!closed) return std::nullopt;
    return std::pair{std::move(text), j};
}

}  // namespace

bool Tok::operator==(const Tok& other) const {
    if (kind != other.kind) return false;
    if (kind == TokKind::Ident || kind == TokKind::Str) return text == other.text;
    if (kind == TokKind::Num) return num == other.num;
    return true;
}

std::optional<std::vector<Tok>> tokenize(std::string_view s) {
    if (!mw_core::utf8::is_valid(s)) return std::nullopt;
    std::vector<Tok> out;
    auto simple = [&](TokKind k) { out.push_back(Tok{k, {}, 0}); };
    auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
    size_t i = 0;
    while (i < s.size()) {
        if (size_t ws = white_space_at(s, i)) {
            i += ws;
            continue;
        }
        char c = s[i];
        char next = at(i + 1);
        switch (c) {
        case '!':
            if (next == '=') simple(TokKind::NotEq), i += 2;
            else simple(TokKind::Not), ++i;
            continue;
        case '"':
        case '\'': {
            auto quoted = read_quoted(s, i);
            if (!quoted) return std::nullopt;
            out.push_back(Tok{TokKind::Str, std::move(quoted->first), 0});
            i = quoted->second;
            continue;
        }
        case '&':
        case '|':
        case '=':
            if (next != c) return std::nullopt;
            simple(c == '&' ? TokKind::And : c == '|' ? TokKind::Or : TokKind::Eq);
            i += 2;
            continue;
        case '(': simple(TokKind::LParen), ++i; continue;
        case ')': simple(TokKind::RParen), ++i; continue;
        case ',': simple(TokKind::Comma), ++i; continue;
        case '.': simple(TokKind::Dot), ++i; continue;
        case '<':
        case '>': {
            bool eq = next == '=';
            simple(c == '<' ? (eq ? TokKind::LessEq : TokKind::Less) : (eq ? TokKind::GreaterEq : TokKind::Greater));
            i += eq ? 2 : 1;
            continue;
        }
        default: break;
        }
        if (is_ascii_digit(c)) {
            size_t j = i;
            size_t dots = 0;
            while (j < s.size() && (is_ascii_digit(s[j]) || s[j] == '.')) dots += s[j++] == '.';
            if (dots > 1) return std::nullopt;
            auto value = read_decimal(s.substr(i, j - i));
            if (!value) return std::nullopt;
            out.push_back(Tok{TokKind::Num, {}, *value});
            i = j;
            continue;
        }
        if (is_ascii_letter(c) || c == '_') {
            size_t j = i;
            while (j < s.size() && is_ident_char(s[j])) ++j;
            out.push_back(Tok{TokKind::Ident, std::string(s.substr(i, j - i)), 0});
            i = j;
            continue;
        }
        return std::nullopt;
    }
    return out;
}

Expr Expr::null() { return Expr{}; }
Expr Expr::boolean_of(bool b) {
    Expr e;
    e.kind = ExprKind::Bool;
    e.boolean = b;
    return e;
}
Expr Expr::number(double n) {
    Expr e;
    e.kind = ExprKind::Num;
    e.num = n;
    return e;
}
Expr Expr::string(std::string s) {
    Expr e;
    e.kind = ExprKind::Str;
    e.text = std::move(s);
    return e;
}
Expr Expr::deref(std::vector<std::string> names) {
    Expr e;
    e.kind = ExprKind::Deref;
    e.names = std::move(names);
    return e;
}
Expr Expr::call(std::string name, std::vector<Expr> args) {
    Expr e;
    e.kind = ExprKind::Call;
    e.text = std::move(name);
    e.args = std::move(args);
    return e;
}
Expr Expr::unary_not(Expr operand) {
    Expr e;
    e.kind = ExprKind::Not;
    e.args.push_back(std::move(operand));
    return e;
}
Expr Expr::binary(ExprKind kind, Expr left, Expr right) {
    Expr e;
    e.kind = kind;
    e.args.push_back(std::move(left));
    e.args.push_back(std::move(right));
    return e;
}

bool Expr::is_literal() const {
    return kind == ExprKind::Null || kind == ExprKind::Bool || kind == ExprKind::Num || kind == ExprKind::Str;
}
bool Expr::is_comparison() const { return kind >= ExprKind::Eq && kind <= ExprKind::GreaterEq; }
bool Expr::is_logical() const { return kind == ExprKind::And || kind == ExprKind::Or; }

std::string Val::stringify() const {
    switch (kind) {
    case Kind::Null: return {};
    case Kind::Bool: return boolean ? "true" : "false";
    case Kind::Str: return str;
    case Kind::Num: break;
    }
    if (std::isnan(num)) return "NaN";
    if (std::isinf(num)) return num > 0 ? "inf" : "-inf";
    if (std::fabs(num) < 1e15 && std::trunc(num) == num) {
        char buf[24];
        int len = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(num));
        return std::string(buf, static_cast<size_t>(len));
    }
    return shortest_fixed(num);
}

bool Val::truthy() const {
    switch (kind) {
    case Kind::Null: return false;
    case Kind::Bool: return boolean;
    case Kind::Num: return num != 0;
    case Kind::Str: return !str.empty();
    }
    return false;
}

std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t ws = white_space_at(s, begin);
        if (!ws) break;
        begin += ws;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = char_start_before(s, end);
        if (white_space_at(s, start) != end - start) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view unwrap(std::string_view text) {
    auto t = trim(text);
    if (t.size() >= 5 && t.starts_with("${{") && t.ends_with("}}")) return trim(t.substr(3, t.size() - 5));
    return t;
}

std::optional<Expr> parse_expr(std::string_view text) {
    auto t = trim(text);
    if (t.empty()) return std::nullopt;
    auto tokens = tokenize(t);
    if (!tokens) return std::nullopt;
    return Parser(std::move(*tokens)).parse_all();
}

bool is_valid(std::string_view text) {
    auto t = unwrap(text);
    return !t.empty() && parse_expr(t).has_value();
}

std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "''";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string serialize_atom(const Expr& operand, ExprKind parent) {
    bool parent_cmp = parent >= ExprKind::Eq && parent <= ExprKind::GreaterEq;
    bool wrap = operand.is_logical() ||
                (operand.is_comparison() && (parent == ExprKind::Not || parent_cmp));
    return wrap ? "(" + serialize(operand) + ")" : serialize(operand);
}

std::string serialize(const Expr& e) {
    auto bin = [&](const char* op) {
        return serialize_atom(e.args[0], e.kind) + op + serialize_atom(e.args[1], e.kind);
    };
    switch (e.kind) {
    case ExprKind::Null: return "null";
    case ExprKind::Bool: return e.boolean ? "true" : "false";
    case ExprKind::Num: return Val::of(e.num).stringify();
    case ExprKind::Str: return quote_literal(e.text);
    case ExprKind::Deref: {
        std::string out;
        for (const auto& n : e.names) out += (out.empty() ? "" : ".") + n;
        return out;
    }
    case ExprKind::Call: {
        std::string out = e.text + "(";
        for (size_t i = 0; i < e.args.size(); ++i) out += (i ? ", " : "") + serialize(e.args[i]);
        return out + ")";
    }
    case ExprKind::Not: return "!" + serialize_atom(e.args[0], e.kind);
    case ExprKind::And: return bin(" && ");
    case ExprKind::Or: return bin(" || ");
    case ExprKind::Eq: return bin(" == ");
    case ExprKind::NotEq: return bin(" != ");
    case ExprKind::Less: return bin(" < ");
    case ExprKind::Greater: return bin(" > ");
    case ExprKind::LessEq: return bin(" <= ");
    case ExprKind::GreaterEq: return bin(" >= ");
    }
    return {};
}

}  // namespace mw_compute::ifexpr
#pragma GCC diagnostic pop

/*
 * Turns argv into a tree of ArgMatches, or into the text and status with which the process must
 * end. `parse` walks the tokens from left to right and hands each to `long_option`,
 * `short_options` or `store_value`; a subcommand name makes it recurse on the rest of argv, so a
 * command's own options must stand before that name. The helpers return a ParseExit to stop and
 * nullopt to go on, so the first problem met is the one reported. The set `seen` holds the ids one
 * command was given; the repeat check, the required check and the defaults depend on it.
 */
#include "cli/arg_parser.hpp"

#include <algorithm>
#include <optional>

#include "cli/help_text.hpp"
#include "basics/text.hpp"

namespace velmora::cli {

namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Jaro-Winkler similarity in [0, 1]; names scoring above the threshold are
// offered as "a similar ... exists" tips.
double jaro_winkler(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Equal characters match only when their positions differ by at most `window`: lengths 6 and 4
    // give 6 / 2 - 1 = 2. The test on the next line keeps a length of 1 from wrapping below zero.
    size_t window = std::max(a.size(), b.size()) / 2;
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> a_match(a.size()), b_match(b.size());
    size_t matches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        size_t lo = i > window ? i - window : 0;
        size_t hi = std::min(b.size(), i + window + 1);
        for (size_t j = lo; j < hi; ++j) {
            // A character of `b` is used up by its first match, so "aa" against "a" counts one
            // match, not two.
            if (b_match[j] || a[i] != b[j]) continue;
            a_match[i] = b_match[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    size_t transpositions = 0;
    // Pairs the k-th matched character of `a` with the k-th matched one of `b`. Both sides have
    // the same number of matches, so the inner search for the next one in `b` needs no bounds
    // check.
    for (size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_match[i]) continue;
        while (!b_match[j]) ++j;
        // Two swapped letters count twice here, which is why the formula below halves the number.
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    double m = static_cast<double>(matches);
    // "limti" against "limit" has 5 matches and 2 misplaced characters: (1 + 1 + (5 - 1) / 5) / 3
    // = 0.933. The common prefix "lim" then adds 3 * 0.1 * 0.067, giving about 0.953.
    double jaro = (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
    size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    // The prefix counts up to 4 characters, so the bonus closes at most 0.4 of the gap to 1 and
    // the result stays within [0, 1].
    return jaro + prefix * 0.1 * (1.0 - jaro);
}

// The comparison is strict: a score of exactly 0.85 gives no tip, and of two equal scores the
// earlier candidate wins.
std::optional<std::string> most_similar(std::string_view typed, const std::vector<std::string>& candidates) {
    constexpr double kThreshold = 0.85;
    std::optional<std::string> best;
    double best_score = kThreshold;
    for (const auto& c : candidates) {
        double score = jaro_winkler(typed, c);
        if (score > best_score) {
            best_score = score;
            best = c;
        }
    }
    return best;
}

// Malformed bytes shown as U+FFFD, for echoing a rejected value.
std::string lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        // Tries pieces of 1 to 4 bytes, 4 being the longest UTF-8 sequence, and keeps the first
        // that is valid by itself.
        size_t j = i + 1;
        while (j <= bytes.size() && j - i <= 4 && !is_valid_utf8(bytes.substr(i, j - i))) ++j;
        if (j <= bytes.size() && j - i <= 4) {
            out.append(bytes.substr(i, j - i));
            i = j;
        } else {
            // Moves on by one byte only, so a good character right after a bad byte is still
            // found. A three-byte character cut after two bytes gives two marks.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// Why a value is not an unsigned number of the given bits, or nothing.
std::optional<std::string> unsigned_number_problem(std::string_view value, unsigned bits) {
    std::string_view digits = value;
    // A single leading plus is left out of the digit check. A minus is not, so "-1" is reported as
    // an invalid digit.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    // Tests `value`, not `digits`, so that an empty value and a lone "+" get different messages.
    if (value.empty()) return "cannot parse integer from empty string";
    if (digits.empty()) return "invalid digit found in string";
    for (char c : digits) {
        if (c < '0' || c > '9') return "invalid digit found in string";
    }
    auto n = parse_decimal_u64(value);
    // After the digit check a failed parse is reported as a size problem. For 32 bits the last
    // accepted number is 4294967295.
    if (!n || (bits == 32 && *n > 0xffffffffull)) return "number too large to fit in target type";
    return std::nullopt;
}

// A lone "-" is an ordinary token, so `--output -` takes it as the value. "--" does count as an
// option here, so it is not taken as a value.
bool looks_like_option(std::string_view token) { return token.size() > 1 && token[0] == '-'; }

// No option name begins with a digit, so "-1" after a numeric option is its
// (wrong) value: the user is told it is invalid, not that it is missing.
bool looks_like_negative_number(std::string_view token) {
    return token.size() > 1 && token[0] == '-' && token[1] >= '0' && token[1] <= '9';
}

// Lets `take_option` accept "-5" as the value of a numeric option, which `store_value` then
// refuses with a message about the number.
bool takes_number(const ArgSpec& arg) { return arg.kind == ValueKind::U32 || arg.kind == ValueKind::U64; }

class Parser {
public:
    explicit Parser(const std::vector<std::string>& argv) : argv_(argv) {}

    // Parses the command whose name was argv[start - 1]; its own tokens begin at start.
    std::optional<ParseExit> parse(const CommandSpec& cmd, const std::string& path, size_t start,
                                   ArgMatches& m) {
        m.name = cmd.name;
        if (cmd.pass_through) return parse_pass_through(cmd, path, start, m);

        // Made anew for each command level, so a parent and its subcommand may use the same id
        // without a clash.
        std::set<std::string> seen;
        size_t next_positional = 0;
        bool only_positionals = false;
        for (size_t i = start; i < argv_.size(); ++i) {
            const std::string& tok = argv_[i];
            // The first "--" is dropped and ends option parsing; a second one is then a positional
            // value like any other.
            if (!only_positionals && tok == "--") {
                only_positionals = true;
                continue;
            }
            // Must come before the short test, because `looks_like_option` is also true for
            // "--name".
            if (!only_positionals && tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
                // `i` goes by reference: when the option takes the next token as its value, the
                // index moves past it and this loop does not read that token again.
                if (auto exit = long_option(cmd, path, i, seen, m)) return exit;
                continue;
            }
            if (!only_positionals && looks_like_option(tok)) {
                if (auto exit = short_options(cmd, path, i, seen, m)) return exit;
                continue;
            }
            // A positional token: a subcommand name where the command has
            // subcommands, otherwise the next positional argument.
            if (!cmd.subcommands.empty() && !only_positionals) {
                // "help" is matched before the declared names and before the required check, so it
                // works without the command's required arguments.
                if (tok == "help") return help_subcommand(cmd, path, i + 1);
                auto sub = std::find_if(cmd.subcommands.begin(), cmd.subcommands.end(),
                                        [&](const CommandSpec& s) { return s.name == tok; });
                if (sub != cmd.subcommands.end()) {
                    // The parent is checked and given its defaults before the descent, because the
                    // loop does not come back to it. A missing parent argument is thus reported
                    // ahead of errors in the subcommand.
                    if (auto exit = check_required(cmd, path, seen)) return exit;
                    apply_defaults(cmd, seen, m);
                    m.subcommand = std::make_shared<ArgMatches>();
                    // The rest of argv belongs to the subcommand. The path grows with each level,
                    // for example "velmora get" to "velmora get runs", and is what usage texts
                    // show.
                    return parse(*sub, path + " " + sub->name, i + 1, *m.subcommand);
                }
                // The message below repeats the token as it is, so malformed bytes get the fixed
                // text instead.
                if (!is_valid_utf8(tok)) return usage_error(cmd, path, kInvalidUtf8);
                std::vector<std::string> names;
                for (const auto& s : cmd.subcommands) names.push_back(s.name);
                // "help" is not in the tree, so it is added by hand; "hlep" scores 0.925 against
                // it and gets the tip.
                names.emplace_back("help");
                std::string tip;
                if (auto similar = most_similar(tok, names)) tip = "a similar subcommand exists: '" + *similar + "'";
                return usage_error(cmd, path, "unrecognized subcommand '" + tok + "'", tip);
            }
            // After "--" a command with subcommands also comes here, so `velmora -- get` treats
            // "get" as a positional argument and not as a subcommand.
            const ArgSpec* positional = nth_positional(cmd, next_positional);
            if (positional == nullptr) {
                if (!is_valid_utf8(tok)) return usage_error(cmd, path, kInvalidUtf8);
                return usage_error(cmd, path, "unexpected argument '" + tok + "' found");
            }
            ++next_positional;
            if (auto exit = store_value(cmd, path, *positional, tok, seen, m)) return exit;
        }
        if (auto exit = check_required(cmd, path, seen)) return exit;
        if (cmd.subcommand_required) {
            // With no tokens at all the user gets the whole help, still as an error with status 2.
            // If something was given, such as a lone "--", the short message below is used.
            if (start >= argv_.size()) return ParseExit{2, help_text(cmd, path), true};
            std::string message = "'" + path + "' requires a subcommand but one was not provided\n  [subcommands: ";
            for (const auto& s : cmd.subcommands) message += s.name + ", ";
            message += "help]";
            return usage_error(cmd, path, message);
        }
        apply_defaults(cmd, seen, m);
        return std::nullopt;
    }

private:
    std::optional<ParseExit> parse_pass_through(const CommandSpec& cmd, const std::string& path, size_t start,
                                                ArgMatches& m) {
        // Only the first token is tested; a later `--help` stays in `raw` for the handler.
        if (start < argv_.size() && (argv_[start] == "-h" || argv_[start] == "--help")) {
            return ParseExit{0, help_text(cmd, path), false};
        }
        m.raw.assign(argv_.begin() + static_cast<std::ptrdiff_t>(start), argv_.end());
        return std::nullopt;
    }

    std::optional<ParseExit> long_option(const CommandSpec& cmd, const std::string& path, size_t& i,
                                         std::set<std::string>& seen, ArgMatches& m) {
        const std::string& tok = argv_[i];
        std::string_view body = std::string_view(tok).substr(2);
        // Splits at the first '=': `--project=a=b` gives the value "a=b", and `--project=` gives
        // an empty value, which differs from none.
        size_t eq = body.find('=');
        std::string name(body.substr(0, eq));
        std::optional<std::string> inline_value;
        if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
        // Only the name is checked here, since the value may belong to a Path option, which may
        // hold other bytes.
        if (!is_valid_utf8(name)) return usage_error(cmd, path, kInvalidUtf8);

        // Help and version end the parse before the required check, so `velmora reporter --help`
        // works without `--run-dir`. With a value attached, as in `--help=x`, they are looked up
        // like other names.
        if (!inline_value && name == "help") return ParseExit{0, help_text(cmd, path, true), false};
        if (!inline_value && name == "version" && !cmd.version.empty()) return version_exit(cmd);

        // The test for an empty long name matters for a token such as `--=x`: its name is empty
        // and would otherwise match the first positional.
        auto arg = std::find_if(cmd.args.begin(), cmd.args.end(), [&](const ArgSpec& a) {
            return !a.long_name.empty() && a.long_name == name;
        });
        if (arg == cmd.args.end()) {
            // The name is valid by now, but the part after '=' may not be, and the message shows
            // the whole token.
            if (!is_valid_utf8(tok)) return usage_error(cmd, path, kInvalidUtf8);
            std::vector<std::string> names;
            for (const auto& a : cmd.args) {
                if (!a.long_name.empty()) names.push_back(a.long_name);
            }
            names.emplace_back("help");
            if (!cmd.version.empty()) names.emplace_back("version");
            std::string tip;
            if (auto similar = most_similar(name, names)) tip = "a similar argument exists: '--" + *similar + "'";
            return usage_error(cmd, path, "unexpected argument '" + tok + "' found", tip);
        }
        return take_option(cmd, path, *arg, inline_value, i, seen, m);
    }

    std::optional<ParseExit> short_options(const CommandSpec& cmd, const std::string& path, size_t& i,
                                           std::set<std::string>& seen, ArgMatches& m) {
        const std::string tok = argv_[i];
        // Flags can share one dash; the first letter that takes a value ends the walk, because the
        // rest of the token is that value.
        for (size_t j = 1; j < tok.size(); ++j) {
            char c = tok[j];
            // `-h` gives the short help, while `--help` asks `help_text` for the long one.
            if (c == 'h') return ParseExit{0, help_text(cmd, path), false};
            if (c == 'V' && !cmd.version.empty()) return version_exit(cmd);
            auto arg = std::find_if(cmd.args.begin(), cmd.args.end(),
                                    [&](const ArgSpec& a) { return a.short_name != 0 && a.short_name == c; });
            if (arg == cmd.args.end()) {
                if (!is_valid_utf8(tok)) return usage_error(cmd, path, kInvalidUtf8);
                return usage_error(cmd, path, std::string("unexpected argument '-") + c + "' found");
            }
            if (arg->kind == ValueKind::Flag) {
                if (auto exit = take_option(cmd, path, *arg, std::nullopt, i, seen, m)) return exit;
                continue;
            }
            // The rest of the token is the value: -dPATH or -d=PATH.
            std::string rest = tok.substr(j + 1);
            // Drops one '=' only: `-d=/tmp` and `-d/tmp` both give "/tmp", and `-d==x` gives "=x".
            if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
            std::optional<std::string> attached;
            // Tests the token and not `rest`, so `-d=` supplies an empty value while a bare `-d`
            // goes on to the next token.
            if (j + 1 < tok.size()) attached = rest;
            return take_option(cmd, path, *arg, attached, i, seen, m);
        }
        return std::nullopt;
    }

    // One occurrence of an option: its value comes attached or as the next token.
    std::optional<ParseExit> take_option(const CommandSpec& cmd, const std::string& path, const ArgSpec& arg,
                                         const std::optional<std::string>& attached, size_t& i,
                                         std::set<std::string>& seen, ArgMatches& m) {
        // An option marked `multiple` may come again, and `store_value` appends to its list.
        if (seen.count(arg.id) && !arg.multiple) {
            return usage_error(cmd, path, "the argument '" + arg_display(arg) + "' cannot be used multiple times");
        }
        if (arg.kind == ValueKind::Flag) {
            // Only the long form can get here, as in `--once=true`; `short_options` passes no
            // value for a flag.
            if (attached) {
                return usage_error(cmd, path, "unexpected value '" + lossy(*attached) + "' for '" +
                                                  arg_display(arg) + "' found; no more were expected");
            }
            seen.insert(arg.id);
            m.flags.insert(arg.id);
            return std::nullopt;
        }
        std::string value;
        if (attached) {
            value = *attached;
        } else if (i + 1 < argv_.size() && (!looks_like_option(argv_[i + 1]) ||
                                            (takes_number(arg) && looks_like_negative_number(argv_[i + 1])))) {
            // A next token that looks like an option is not taken, so `--output --limit 5` reports
            // a missing value. A value that begins with a dash has to be attached, as in
            // `--output=-x`.
            value = argv_[++i];
        } else {
            return usage_error(cmd, path, "a value is required for '" + arg_display(arg) + "' but none was supplied");
        }
        return store_value(cmd, path, arg, value, seen, m);
    }

    std::optional<ParseExit> store_value(const CommandSpec& cmd, const std::string& path, const ArgSpec& arg,
                                         const std::string& value, std::set<std::string>& seen, ArgMatches& m) {
        // A closed list decides alone, by exact match including case. Without one, a Path value
        // passes through no check and keeps its bytes.
        if (!arg.possible_values.empty()) {
            auto hit = std::find(arg.possible_values.begin(), arg.possible_values.end(), value);
            if (hit == arg.possible_values.end()) {
                std::string message = "invalid value '" + lossy(value) + "' for '" + arg_display(arg) +
                                      "'\n  [possible values: ";
                for (size_t k = 0; k < arg.possible_values.size(); ++k) {
                    if (k) message += ", ";
                    message += arg.possible_values[k];
                }
                message += "]";
                return usage_error(cmd, path, message);
            }
        } else if (arg.kind == ValueKind::Text && !is_valid_utf8(value)) {
            return usage_error(cmd, path, kInvalidUtf8);
        } else if (arg.kind == ValueKind::U32 || arg.kind == ValueKind::U64) {
            if (auto problem = unsigned_number_problem(value, arg.kind == ValueKind::U32 ? 32 : 64)) {
                return usage_error(cmd, path,
                                   "invalid value '" + lossy(value) + "' for '" + arg_display(arg) + "': " + *problem);
            }
        }
        seen.insert(arg.id);
        if (arg.multiple) {
            // Pieces gather across occurrences: `--runs a,b --runs c` gives a, b and c.
            auto& pieces = m.lists[arg.id];
            size_t from = 0;
            for (;;) {
                size_t comma = value.find(',', from);
                // Empty pieces are kept: "a,,b" gives three pieces, "a," gives two, and an empty
                // value gives one.
                pieces.push_back(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            return std::nullopt;
        }
        m.values[arg.id] = value;
        return std::nullopt;
    }

    // Follows the names after "help" down the tree without parsing options: `velmora help get
    // runs` shows the long help of `velmora get runs`.
    std::optional<ParseExit> help_subcommand(const CommandSpec& cmd, const std::string& path, size_t start) {
        const CommandSpec* current = &cmd;
        std::string current_path = path;
        for (size_t i = start; i < argv_.size(); ++i) {
            const std::string& name = argv_[i];
            if (name == "help" && !current->subcommands.empty()) break;  // "help help": this command's help
            // Uses `path`, where "help" was typed, and not `current_path`: this is the help of the
            // help command itself.
            if (name == "-h" || name == "--help") return ParseExit{0, help_command_help(path), false};
            auto sub = std::find_if(current->subcommands.begin(), current->subcommands.end(),
                                    [&](const CommandSpec& s) { return s.name == name; });
            if (sub == current->subcommands.end()) {
                if (!is_valid_utf8(name)) return usage_error(*current, current_path, kInvalidUtf8);
                return usage_error(*current, current_path, "unrecognized subcommand '" + name + "'");
            }
            current = &*sub;
            current_path += " " + sub->name;
        }
        return ParseExit{0, help_text(*current, current_path, true), false};
    }

    std::optional<ParseExit> check_required(const CommandSpec& cmd, const std::string& path,
                                            const std::set<std::string>& seen) {
        std::string missing;
        // Gathers all missing arguments in declaration order, so one message names them together.
        // It reads `seen`, so a default does not satisfy a required argument.
        for (const auto& a : cmd.args) {
            if (a.required && !seen.count(a.id)) missing += "\n  " + arg_display(a);
        }
        if (missing.empty()) return std::nullopt;
        return usage_error(cmd, path, "the following required arguments were not provided:" + missing);
    }

    static void apply_defaults(const CommandSpec& cmd, const std::set<std::string>& seen, ArgMatches& m) {
        for (const auto& a : cmd.args) {
            // The default goes in as text without passing through `store_value`, so nothing checks
            // it. Afterwards `has` is true for it as for a given value.
            if (a.default_value && !seen.count(a.id)) m.values[a.id] = *a.default_value;
        }
    }

    static const ArgSpec* nth_positional(const CommandSpec& cmd, size_t n) {
        for (const auto& a : cmd.args) {
            // `n` counts down on positionals only, because `&&` skips the decrement for options.
            // With run_id, metric and `--format` declared, 1 finds metric and 2 finds nothing.
            if (a.positional() && n-- == 0) return &a;
        }
        return nullptr;
    }

    ParseExit version_exit(const CommandSpec& cmd) const {
        return ParseExit{0, cmd.name + " " + cmd.version + "\n", false};
    }

    static ParseExit usage_error(const CommandSpec& cmd, const std::string& path, std::string_view message,
                                 std::string_view tip = {}) {
        return ParseExit{2, usage_error_text(cmd, path, message, tip), true};
    }

    // Borrowed: the vector must outlive the parser and stay unchanged while it runs.
    const std::vector<std::string>& argv_;
};

std::string program_name(const CommandSpec& root, const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return root.name;
    std::string_view invoked = argv[0];
    size_t slash = invoked.rfind('/');
    if (slash != std::string_view::npos) invoked.remove_prefix(slash + 1);
    // "/usr/bin/velmora" gives "velmora"; a name that ends in a slash leaves nothing, so the
    // declared name is used.
    return invoked.empty() ? root.name : lossy(invoked);
}

}  // namespace

ParseOutcome parse_args(const CommandSpec& root, const std::vector<std::string>& argv) {
    ArgMatches matches;
    Parser parser(argv);
    // Starts at 1 because argv[0] is the invocation name, which here only begins the path shown in
    // texts.
    if (auto exit = parser.parse(root, program_name(root, argv), 1, matches)) return *exit;
    return matches;
}

}  // namespace velmora::cli

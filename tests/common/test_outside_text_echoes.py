"""Every echo of a service's text in a message goes through the one bounded
quote (quoted_outside_text): at most 64 KiB of it, its credentials taken
out, the rest counted. This scans the sources for the forms that put a
reply's text into a message, a log line or a file without it:

- redact_outside_text, which takes credentials out but bounds nothing, used
  for anything but curl's own words (at most CURL_ERROR_SIZE bytes);
- the text of an exception thrown while JSON from outside was parsed (a
  number out of range quotes the whole number) put into an error as it is;
- a reply's body or text (`.body`, `.text()`) inside a format, an error or
  a log call."""
import os
import re

import velmora_proc

SRC = os.path.join(velmora_proc.SOURCE_DIR, "src")

# The quotes, and the readers of a parse failure that keep to its fixed
# words (they drop or quote what it read).
QUOTING = ("quoted_outside_text(", "quoted_body(", "quoted_text(", "json_parse_error_text(",
           "parse_failure_text(")
# Parses of outside JSON whose exceptions quote what they read.
OUTSIDE_PARSES = ("parse_capped_json(",)
MESSAGE_CALL = re.compile(r"\b(Error::msg|fmt::format|log::\w+|write_text|fputs|print_line|write_line)\s*\(")
REPLY_TEXT = re.compile(r"\b(r|res|resp|response|reply|page)(\.|->)(body\b(?!_)|text\(\))")


def sources():
    for root, _, files in os.walk(SRC):
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    yield os.path.relpath(path, SRC), f.read()


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def block_at(text, open_brace):
    """The text between the brace at `open_brace` and its match."""
    depth = 0
    for i in range(open_brace, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[open_brace + 1:i], i
    return text[open_brace + 1:], len(text)


def unbounded_redactions(name, text):
    found = []
    for m in re.finditer(r"redact_outside_text\(", text):
        if name.startswith("secrets/secret_redaction."):
            continue
        # curl's words, bounded by its error buffer.
        if name == "net/http_client.cpp" and re.match(r"redact_outside_text\(\s*redact_credentials_in_text\(\s*"
                                                        r"error_buffer", text[m.start():]):
            continue
        found.append("%s: %s" % (name, text[m.start():m.start() + 80]))
    return found


def parse_failures_echoed(name, text):
    found = []
    for m in re.finditer(r"\btry\s*\{", text):
        body, end = block_at(text, m.end() - 1)
        if not any(p in body for p in OUTSIDE_PARSES):
            continue
        rest = text[end + 1:]
        while True:
            c = re.match(r"\s*catch\s*\(\s*const\s+([\w:]+)\s*&\s*(\w+)\s*\)\s*\{", rest)
            if not c:
                break
            handler, handler_end = block_at(rest, c.end() - 1)
            kind, var = c.group(1), c.group(2)
            for w in re.finditer(r"\b%s\.what\(\)" % re.escape(var), handler):
                before = handler[:w.start()]
                statement = before[max(before.rfind(";"), before.rfind("{")) + 1:]
                if kind.endswith("JsonNestedTooDeep") or before.rstrip().endswith(QUOTING):
                    continue
                if not MESSAGE_CALL.search(statement):
                    continue
                found.append("%s: catch (%s) puts %s.what() into a message" % (name, kind, var))
            rest = rest[handler_end + 1:]
    return found


def reply_text_in_messages(name, text):
    found = []
    for m in MESSAGE_CALL.finditer(text):
        statement = text[m.start():text.find(";", m.start())]
        for t in REPLY_TEXT.finditer(statement):
            if not statement[:t.start()].rstrip().endswith(QUOTING):
                found.append("%s: %s" % (name, " ".join(statement.split())[:120]))
    return found


def test_no_reply_text_reaches_a_message_unquoted():
    found = []
    for name, text in sources():
        code = without_comments(text)
        found += unbounded_redactions(name, code)
        found += parse_failures_echoed(name, code)
        found += reply_text_in_messages(name, code)
    assert found == []


def test_the_scan_finds_each_form():
    # The forms it looks for, as they stood before every echo was bounded.
    assert unbounded_redactions("watch/convex_runs.cpp", "cause = Error::msg(redact_outside_text(cause.display()));")
    assert parse_failures_echoed("json/json_read.cpp", """
        try { return parse_capped_json(text); }
        catch (const nlohmann::json::parse_error& e) { return Error::msg(json_parse_error_text(e, source)); }
        catch (const std::exception& e) { return Error::msg(e.what()); }""")
    assert reply_text_in_messages("x.cpp", 'return Error::msg(fmt::format("API error {}", resp.body));')
    assert reply_text_in_messages("x.cpp", 'log::warn(kLog, "reply: {}", r->text());')
    # And passes them once quoted.
    assert not parse_failures_echoed("json/json_read.cpp", """
        try { return parse_capped_json(text); }
        catch (const std::exception& e) { return Error::msg(quoted_outside_text(e.what())); }""")
    assert not reply_text_in_messages("x.cpp", 'return Error::msg(fmt::format("API error {}", quoted_body(resp.body)));')

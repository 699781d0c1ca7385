"""The forms in which a service that quotes a request may hand a credential
back (as it is, percent-encoded with upper- or lower-case hex, in base64,
JSON-escaped), the error text of such a service, and the check that none of
them reached a text the program wrote."""
import base64
import re
import urllib.parse


def json_escaped(text):
    """`text` as a JSON serializer that escapes all it may writes it: "\\/"
    for "/", "\\u00xx" for every other character but letters and digits."""
    out = []
    for c in text:
        if c == "/":
            out.append("\\/")
        elif c.isascii() and c.isalnum():
            out.append(c)
        else:
            code = ord(c)
            if code > 0xFFFF:
                code -= 0x10000
                out.append("\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
            else:
                out.append("\\u%04x" % code)
    return "".join(out)


def json_string_escaped(text):
    """`text` as a JSON serializer that escapes "/" writes it in a string."""
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("/", "\\/")


def forms(secret):
    """name -> the credential in that form."""
    upper = urllib.parse.quote(secret, safe="")
    return {
        "raw": secret,
        "url": upper,
        "url lower-case": re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), upper),
        "base64": base64.b64encode(secret.encode()).decode(),
        "json": json_escaped(secret),
        # A query parameter percent-encoded once more ("%252B" for "+").
        "url twice": urllib.parse.quote(upper, safe=""),
        # A JSON text inside a JSON string ("\\\\\\/" for "/").
        "json in json": json_string_escaped(json_string_escaped(secret)),
    }


def echo_text(secrets):
    """A service's error text that quotes each credential in each form."""
    quoted = []
    for s in secrets:
        f = forms(s)
        quoted.append('raw=%s url=%s lower=%s b64=%s json="%s" url2=%s json2="%s"' %
                      (f["raw"], f["url"], f["url lower-case"], f["base64"], f["json"], f["url twice"],
                       f["json in json"]))
    return "invalid credentials: " + "; ".join(quoted)


def leaks(texts, secrets):
    """(where, form name) of each form of each credential found in one of
    `texts` ({where: text or bytes}); a text is also read with its doubled
    backslashes undone, as a JSON string or a quoted error report doubles
    them, and then with its escaped slashes undone too."""
    found = []
    for where, text in texts.items():
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        undoubled = text.replace("\\\\", "\\")
        readings = (text, undoubled, undoubled.replace("\\/", "/"))
        for s in secrets:
            for name, form in forms(s).items():
                if any(form in r for r in readings):
                    found.append((where, name))
    return found

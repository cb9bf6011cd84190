"""What a patch keeps of its conversations with a web server: the response
header fields (every response of a redirect chain, each after its status,
and getresponseheader for the last one), the cookie jar across transfers
and in its file, and credentials from a .netrc file."""
import shlex
import urllib.parse

import pytest

from xfer_e2e import dump, errors, lines_of, new_object, out, reports


def set_headers(fault_server, *fields, code=None, host=None):
    """The fault server's URL that answers with these header fields."""
    query = [("h", f) for f in fields] + ([("code", str(code))] if code else [])
    url = fault_server.url("set-headers") + "?" + urllib.parse.urlencode(query)
    return url.replace("127.0.0.1", host) if host else url


def responses(result):
    """The dump outlet's httpstatus and responseheader reports, in order, as
    [(status, [(name, value), ...]), ...]."""
    out = []
    for text in dump(result):
        words = shlex.split(text)
        if words[0] == "httpstatus":
            out.append((int(words[1]), []))
        elif words[0] == "responseheader" and out:
            out[-1][1].append((words[1], words[2]))
    return out


def test_response_headers_of_a_redirect_chain_each_after_its_status(norv, fault_server, out):
    final = set_headers(fault_server, "ETag: \"v1\"", "X-Note: two words  and more", "Set-Cookie: a=1",
                        "Set-Cookie: b=2")
    first = set_headers(fault_server, "Location: " + final, "X-Hop: 1", code=302)
    r = norv(new_object(defaultdir=out, responseheaders=1), f"x download {first} f.json", "wait x download")
    assert reports(r) == [(1, str(out / "f.json"))], r
    chain = responses(r)
    assert [status for status, _ in chain] == [302, 200], r
    hop, last = dict(chain[0][1]), chain[1][1]
    assert hop["Location"] == final and hop["X-Hop"] == "1"
    fields = dict(last)
    assert fields["ETag"] == '"v1"'
    # A value with blanks is one symbol; fields of one name come joined.
    assert fields["X-Note"] == "two words  and more"
    assert fields["Set-Cookie"] == "a=1, b=2"
    assert fields["Content-Length"] == str((out / "f.json").stat().st_size)
    # Every field is reported before the completion report.
    lines = dump(r)
    assert max(i for i, t in enumerate(lines) if t.startswith("responseheader")) < \
        next(i for i, t in enumerate(lines) if t.startswith("download"))


def test_without_responseheaders_only_the_final_status_is_reported(norv, fault_server, out):
    first = set_headers(fault_server, "Location: " + set_headers(fault_server, "X-A: 1"), code=302)
    r = norv(new_object(defaultdir=out), f"x download {first} f.json", "wait x download")
    assert dump(r) == ["httpstatus 200", f"download 1 {out / 'f.json'}"], r


def test_getresponseheader_answers_for_the_last_response(norv, fault_server, out):
    url = set_headers(fault_server, "Location-Hint: /next page", "X-Empty:")
    r = norv(new_object(defaultdir=out), "x getresponseheader ETag", f"x download {url} matrix", "wait x download",
             "x getresponseheader location-hint", "x getresponseheader X-EMPTY", "x getresponseheader X-Missing",
             f"x download {fault_server.url('status/404')} matrix", "wait x download",
             "x getresponseheader Location-Hint", "x getresponseheader Content-Type",
             "x download http://127.0.0.1:1/refused matrix", "wait x download", "x getresponseheader Content-Type")
    got = [t for t in dump(r) if t.startswith("responseheader")]
    assert got == ['responseheader ETag ""', 'responseheader location-hint "/next page"',
                   'responseheader X-EMPTY ""', 'responseheader X-Missing ""',
                   'responseheader Location-Hint ""', "responseheader Content-Type text/plain",
                   'responseheader Content-Type ""'], r
    r = norv(new_object(), "x getresponseheader")
    assert errors(r) == ["trell.xfer: getresponseheader needs a field name"], r

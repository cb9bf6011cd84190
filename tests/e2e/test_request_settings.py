"""What a patch sets for its requests beyond the URL, seen by the server:
the User-Agent, header fields of its own and their removal, the refusal of
fields that could split a request; the per-object timeout against a server
that never answers; and the notice of a download or upload that arrives
while a transfer runs."""
import json
import socket

import pytest

from xfer_e2e import errors, lines_of, new_object, out, reports, word


def seen_headers(fault_server, norv, out, *setup, **attrs):
    """The request's header fields as the fault server logged them
    (lower-case names), after the setup lines."""
    r = norv(new_object(defaultdir=out, **attrs), *setup, f"x download {fault_server.url('headers')} seen.json",
             "wait x download")
    assert reports(r) == [(1, str(out / "seen.json"))], r
    return json.loads((out / "seen.json").read_text())["headers"], r


@pytest.mark.parametrize("attrs, expected", [
    ({}, "trell.xfer/0.1"),
    ({"useragent": "patch-bot/2 (tests)"}, "patch-bot/2 (tests)"),
    ({"useragent": ""}, None),
])
def test_user_agent(norv, fault_server, out, attrs, expected):
    headers, _ = seen_headers(fault_server, norv, out, **attrs)
    assert headers.get("user-agent") == expected


def test_header_fields_are_sent_replaced_and_cleared(norv, fault_server, out):
    headers, _ = seen_headers(fault_server, norv, out, "x header X-Api-Key one", "x header Accept text/plain, */*",
                              "x header x-api-key two", "x header X-Count 5")
    assert headers["x-api-key"] == "two"
    assert headers["accept"] == "text/plain, */*"
    assert headers["x-count"] == "5"
    # A field of the object's own wins over its useragent.
    headers, _ = seen_headers(fault_server, norv, out, "x header User-Agent mine")
    assert headers["user-agent"] == "mine"
    headers, _ = seen_headers(fault_server, norv, out, "x header X-Api-Key one", "x clearheaders")
    assert "x-api-key" not in headers


@pytest.mark.parametrize("line, error", [
    ("x header X-Split " + word("a\rInjected: 1"), "trell.xfer: header X-Split refused: CR, LF and NUL are not allowed in a value"),
    ("x header X-Split " + word("a\nInjected: 1"), "trell.xfer: header X-Split refused: CR, LF and NUL are not allowed in a value"),
    ("x header Bad:Name v", "trell.xfer: header refused: a field name holds only letters, digits and !#$%&'*+-.^_`|~"),
    ("x header " + word("Bad Name") + " v", "trell.xfer: header refused: a field name holds only letters, digits and !#$%&'*+-.^_`|~"),
    ("x header X-Alone", "trell.xfer: header needs a field name and a value"),
    ("x useragent " + word("ua\r\nInjected: 1"), "trell.xfer: useragent refused: CR, LF and NUL are not allowed in it"),
])
def test_fields_that_could_split_a_request_are_refused(norv, fault_server, out, line, error):
    headers, r = seen_headers(fault_server, norv, out, line)
    assert errors(r) == [error], r
    assert "injected" not in headers and "bad" not in headers and "x-alone" not in headers
    assert headers.get("user-agent") == "trell.xfer/0.1"


@pytest.fixture
def silent_server():
    """A loopback port that accepts connections and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    yield s.getsockname()[1]
    s.close()


@pytest.mark.parametrize("scheme", ["http", "ftp"])
def test_timeout_of_the_object_against_a_silent_server(norv, silent_server, out, scheme):
    # Without the object's timeout the stall would take the default 60 s
    # and the wait would run out.
    r = norv(new_object(defaultdir=out, timeout=1), f"x download {scheme}://127.0.0.1:{silent_server}/f.bin",
             "wait x download 15")
    assert reports(r) == [(0, str(out / "f.bin"))], r
    assert errors(r) == ["trell.xfer: error -1001"], r


def test_a_stall_after_data_ends_at_the_timeout(norv, fault_server, out):
    r = norv(new_object(defaultdir=out, timeout=1.5), f"x download {word(fault_server.url('stall?after=5000&hold=30'))} s.bin",
             "wait x download 15")
    assert reports(r) == [(0, str(out / "s.bin"))], r
    assert errors(r) == ["trell.xfer: error -1001"], r


def test_a_transfer_asked_for_while_one_runs_is_ignored_with_a_notice(norv, fault_server, tmp_path, out):
    (tmp_path / "up.bin").write_bytes(b"data")
    slow = fault_server.url("drip?bytes=20&delay=50&chunk=1")
    r = norv(new_object(defaultdir=out), f"x download {word(slow)} slow.bin", "x download http://127.0.0.1:1/other.bin",
             "x upload up.bin ftp://127.0.0.1:1/", "x download", "wait x download")
    assert lines_of(r, "post") == [
        "trell.xfer: busy: a transfer is running; http://127.0.0.1:1/other.bin ignored",
        "trell.xfer: busy: a transfer is running; up.bin ignored",
        "trell.xfer: busy: a transfer is running; download ignored",
    ], r
    assert reports(r) == [(1, str(out / "slow.bin"))], r
    assert errors(r) == [], r

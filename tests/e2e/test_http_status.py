"""The HTTP status of every response on the dump outlet, and a status of
400 or more as a failure that keeps an older file or the matrix's text,
unless errorbody keeps the error body as the download's data."""
import pytest

from xfer_e2e import dump, errors, lines_of, listing, matrix_rows, new_object, out, reports


def statuses(result):
    return [int(t.split()[1]) for t in dump(result) if t.startswith("httpstatus ")]


@pytest.mark.parametrize("path, status", [("status/404", 404), ("status/500", 500)])
def test_an_error_status_over_an_existing_file_keeps_it(norv, fault_server, out, path, status):
    (out / "page.txt").write_bytes(b"the older file\n")
    r = norv(new_object(defaultdir=out), f"x download {fault_server.url(path)} page.txt", "wait x download")
    assert reports(r) == [(0, str(out / "page.txt"))], r
    assert errors(r) == [f"trell.xfer: error {status}"], r
    reason = {404: "Not Found", 500: "Internal Server Error"}[status]
    assert lines_of(r, "post") == [f"trell.xfer: 127.0.0.1 answered HTTP {status} {reason} for /{path} (errorbody 1 "
                                   "keeps such a body as the data)"], r
    assert statuses(r) == [status], r
    # The status comes before the report.
    assert dump(r).index(f"httpstatus {status}") < dump(r).index(f"download 0 {out / 'page.txt'}"), r
    assert (out / "page.txt").read_bytes() == b"the older file\n"
    assert listing(out) == ["page.txt"]


@pytest.mark.parametrize("existing", [False, True])
def test_errorbody_saves_the_error_page_with_success(norv, fault_server, out, existing):
    if existing:
        (out / "page.txt").write_bytes(b"the older file, longer than the page\n")
    r = norv(new_object(defaultdir=out, errorbody=1), f"x download {fault_server.url('status/404')} page.txt",
             "wait x download")
    assert reports(r) == [(1, str(out / "page.txt"))], r
    assert errors(r) == [], r
    assert statuses(r) == [404], r
    assert (out / "page.txt").read_bytes() == b"status 404\n"


def test_an_error_status_into_the_matrix_keeps_its_last_text(norv, fault_server):
    r = norv(new_object(), f"x download {fault_server.url('crlf-text?lines=2')} matrix", "wait x download",
             f"x download {fault_server.url('status/404')} matrix", "wait x download", "print x")
    assert reports(r) == [(1, "matrix"), (0, "matrix")], r
    assert statuses(r) == [200, 404], r
    assert matrix_rows(r) == [b"line 1", b"line 2"], r


def test_a_new_name_is_not_left_behind(norv, http_server, out):
    r = norv(new_object(defaultdir=out), f"x download {http_server.url('dl/no-such-file.txt')}", "wait x download")
    assert reports(r) == [(0, str(out / "no-such-file.txt"))], r
    assert statuses(r) == [404], r
    assert listing(out) == []


def test_every_response_of_an_authenticated_download_is_reported(norv, fault_server, out):
    r = norv(new_object(defaultdir=out, username=fault_server.user, password=fault_server.password),
             f"x download {fault_server.url('digest/md5')} ok.txt", "wait x download")
    assert reports(r) == [(1, str(out / "ok.txt"))], r
    assert statuses(r) == [401, 200], r


def test_other_kinds_send_no_status(norv, ftp_server, server_root, out):
    (server_root / "status-ftp.txt").write_bytes(b"ftp data\n")
    r = norv(new_object(defaultdir=out), f"x download {ftp_server.url('status-ftp.txt')}", "wait x download")
    assert reports(r) == [(1, str(out / "status-ftp.txt"))], r
    assert statuses(r) == [], r
